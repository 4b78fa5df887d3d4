// What the three walks over the AFC file service share: the one-step open with its message, the
// attribute reading rule (directory mark and own size), the directory listing, and the child path
// formed from parent, "/" and entry name without normalising.
//
//   DevicePath path("/");
//   PathFacts facts;
//   if (!readPathFacts(afc, path.text(), &facts)) return 0;  // the skipping line was printed
//   AfcListPtr entries = listDirectory(afc, path.text(), &listed);
#pragma once

#include <libimobiledevice/afc.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "bridge/handles.h"

namespace tw {

using AfcPtr = Owned<afc_client_t, afc_client_free>;
inline void freeAfcList(char** list) { afc_dictionary_free(list); }
// Attribute lists and directory listings.
using AfcListPtr = Owned<char**, freeAfcList>;

// afc_client_start_service with this library's label; prints
// "ERROR: Could not connect to afc, error code %d" when the service does not start.
AfcPtr openAfc(idevice_t device);

struct PathFacts {
  bool directory = false;
  int64_t size = 0;
};

// False when no attribute list came back, after "Failed to read information for '%s'.
// Skipping..." (no flush). A list with an odd number of strings ends at its last whole pair: the
// lone key is never read past.
bool readPathFacts(afc_client_t afc, const char* path, PathFacts* facts);

// The listing of a directory, "." and ".." included; empty (with *result 0) when the service sent
// none. On failure prints "ERROR: Could not read device directory '%s' %d" (the caller flushes).
AfcListPtr listDirectory(afc_client_t afc, const char* path, afc_error_t* result);

// Sizes come from the device, so their sum wraps instead of overflowing into undefined behaviour.
inline int64_t addSizes(int64_t total, int64_t size) {
  return static_cast<int64_t>(static_cast<uint64_t>(total) + static_cast<uint64_t>(size));
}

inline bool isDotEntry(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// The path of the walk's current level in one heap buffer that all levels share: a child's path
// extends its parent's in place and leave() restores the parent's. Deep trees thus cost no stack
// for paths (a walk can run on a small Java thread stack), and a child path never exceeds
// kMaxChildPath bytes: enter() refuses one that would.
class DevicePath {
 public:
  static constexpr size_t kMaxChildPath = 1023;

  explicit DevicePath(const char* start);
  ~DevicePath();
  DevicePath(const DevicePath&) = delete;
  DevicePath& operator=(const DevicePath&) = delete;

  // False when the host had no memory for the buffer (a console line says so).
  explicit operator bool() const { return text_ != nullptr; }
  const char* text() const { return text_; }

  // Appends "/" and name; false (path unchanged) when the child path would not fit. Inline: a
  // walk enters every path of the tree.
  bool enter(const char* name, size_t* parentLength) {
    const size_t nameLength = std::strlen(name);
    if (length_ >= kMaxChildPath || nameLength > kMaxChildPath - length_ - 1) return false;
    *parentLength = length_;
    text_[length_] = '/';
    std::memcpy(text_ + length_ + 1, name, nameLength + 1);
    length_ += 1 + nameLength;
    return true;
  }
  void leave(size_t parentLength) {
    text_[parentLength] = '\0';
    length_ = parentLength;
  }

 private:
  char* text_ = nullptr;
  size_t length_ = 0;
};

// For a child path that would not fit: "Skipping '%s/%s': the path would be longer than 1023
// bytes" (size walks), or the removal walk's ERROR line.
void printTooLong(const char* parent, const char* name, bool removal);

}  // namespace tw
