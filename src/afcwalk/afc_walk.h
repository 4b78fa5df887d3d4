// What the walks over an AFC file service share (the three media walks, and the diagnostic
// transfer over the crash report copy service): the one-step open with its message, the attribute
// list and its reading rule (directory mark and own size), the directory listing, and the child
// path formed from parent, "/" and entry name without normalising.
//
//   DevicePath path("/");
//   PathFacts facts;
//   if (!readPathFacts(afc, path.text(), &facts)) return 0;  // the skipping line was printed
//   AfcListPtr entries = listDirectory(afc, path.text(), &status);
#pragma once

#include <libimobiledevice/afc.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "bridge/handles.h"

namespace tw {

using AfcPtr = Owned<afc_client_t, afc_client_free>;
inline void freeAfcList(char** list) { afc_dictionary_free(list); }
// Attribute lists and directory listings.
using AfcListPtr = Owned<char**, freeAfcList>;

// afc_client_start_service with this library's label; prints
// "ERROR: Could not connect to afc, error code %d" when the service does not start.
AfcPtr openAfc(idevice_t device);
// The same service started through an open lockdown session (a device session's), with the same
// line when it does not start.
AfcPtr openAfcOn(idevice_t device, lockdownd_client_t lockdown);

inline constexpr char kAfcService[] = "com.apple.afc";

// An AFC status as the call's failure: a path that is not there (AFC_E_OBJECT_NOT_FOUND), a
// connection to the device that broke (AFC_E_MUX_ERROR: the device went away), or the service's
// refusal of the request.
void noteAfcFailure(const char* step, int status, const char* path,
                    const char* service = kAfcService);

// Opens a walk's file service once the walk's arguments checked out: a device session's, say.
// An empty client after its line when it did not open.
using AfcOpener = AfcPtr (*)(void* context);

// The attribute list of one path; empty after "Failed to read information for '%s'. Skipping..."
// (no flush: the caller flushes if its walk does) when no list came back.
AfcListPtr readAttributes(afc_client_t afc, const char* path);

// Calls visit(key, value) for each whole pair of an attribute list, in order. A list with an odd
// number of strings ends at its last whole pair: the lone key is never read past.
template <typename Visit>
void forEachAttribute(char** list, Visit visit) {
  for (char** pair = list; pair[0] && pair[1]; pair += 2) visit(pair[0], pair[1]);
}

struct PathFacts {
  bool directory = false;
  int64_t size = 0;
};

// False when no attribute list came back (readAttributes' line was printed).
bool readPathFacts(afc_client_t afc, const char* path, PathFacts* facts);

// The listing of a directory, "." and ".." included; empty when the service sent none. *status is
// the service's answer, held as an integer: a device may send any value, and one outside
// afc_error_t's enumerators must not be stored in that type. readDirectory prints nothing;
// listDirectory prints "ERROR: Could not read device directory '%s' %d" on failure (the caller
// flushes).
AfcListPtr readDirectory(afc_client_t afc, const char* path, int* status);
AfcListPtr listDirectory(afc_client_t afc, const char* path, int* status);

// Sizes come from the device, so their sum wraps instead of overflowing into undefined behaviour.
inline int64_t addSizes(int64_t total, int64_t size) {
  return static_cast<int64_t>(static_cast<uint64_t>(total) + static_cast<uint64_t>(size));
}

inline bool isDotEntry(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Whether a listed name names an entry inside the directory listed. A device that lists
// "../KEEP" or "sub/../../KEEP" would have the walk reach outside the path it was given, so the
// walks that change things (removal, transfer) pass such names over as they pass over "." and "..".
// childNameLength gives such a name's length, from the one scan that looks for the "/", or -1.
inline ptrdiff_t childNameLength(const char* name) {
  if (isDotEntry(name)) return -1;
  const char* end = strchrnul(name, '/');
  return *end == '\0' ? end - name : -1;
}
inline bool namesChild(const char* name) { return childNameLength(name) >= 0; }

// The path of a walk's current level in one heap buffer that all levels share: a child's path
// extends its parent's in place and leave() restores the parent's. The device paths of every walk
// are such buffers, and so is the transfer's host path beside its device path. Deep trees thus cost
// no stack for paths (a walk can run on a small Java thread stack), and a child path never exceeds
// maxLength bytes: enter() refuses one that would. The media walks join parent and name with "/"
// always (a parent "/" gives "//name"); the transfer adds it only where the parent does not end
// in one.
class PathBuffer {
 public:
  static constexpr size_t kMaxChildPath = 1023;
  enum class Join { Always, UnlessTrailingSlash };

  explicit PathBuffer(const char* start, size_t maxLength = kMaxChildPath,
                      Join join = Join::Always);
  ~PathBuffer();
  PathBuffer(const PathBuffer&) = delete;
  PathBuffer& operator=(const PathBuffer&) = delete;

  // False when the host had no memory for the buffer (a console line says so).
  explicit operator bool() const { return text_ != nullptr; }
  const char* text() const { return text_; }
  size_t length() const { return length_; }
  size_t maxLength() const { return maxLength_; }

  // Appends the separator and name; false (path unchanged) when the child path would not fit.
  // Inline: a walk enters every path of the tree.
  bool enter(const char* name, size_t* parentLength) {
    return enter(name, std::strlen(name), parentLength);
  }
  bool enter(const char* name, size_t nameLength, size_t* parentLength) {
    const size_t separator = needsSeparator() ? 1 : 0;
    if (length_ + separator > maxLength_ || nameLength > maxLength_ - length_ - separator) {
      return false;
    }
    *parentLength = length_;
    if (separator) text_[length_] = '/';
    std::memcpy(text_ + length_ + separator, name, nameLength);
    length_ += separator + nameLength;
    text_[length_] = '\0';
    return true;
  }
  void leave(size_t parentLength) {
    text_[parentLength] = '\0';
    length_ = parentLength;
  }
  // Whether enter() puts a "/" between the current path and a name.
  bool needsSeparator() const {
    return join_ == Join::Always || length_ == 0 || text_[length_ - 1] != '/';
  }

 private:
  char* text_ = nullptr;
  size_t length_ = 0;
  size_t maxLength_;
  Join join_;
};

// A walk's path on the device.
using DevicePath = PathBuffer;

// For a child path that would not fit: "Skipping '<child path>': the path would be longer than
// %zu bytes" (the size walks and the transfer), or the removal walk's ERROR line.
void printTooLong(const PathBuffer& parent, std::string_view name, bool removal);

}  // namespace tw
