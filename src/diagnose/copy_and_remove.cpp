#include "diagnose/copy_and_remove.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "bridge/console.h"
#include "bridge/handles.h"
#include "bridge/listener.h"

namespace tw {
namespace {

constexpr size_t kPathSize = 512;  // a path and its NUL
constexpr size_t kMessageSize = 1000;
constexpr uint32_t kChunkSize = 65536;
constexpr int kPercentEvery = 50;
constexpr char kSyncedSuffix[] = ".synced";
constexpr size_t kSyncedLength = sizeof kSyncedSuffix - 1;

using AfcListPtr = Owned<char**, afc_dictionary_free>;

// One walk's buffers and callbacks. They live on the heap, once per walk: a level's frame holds
// only a few lengths, so the deepest tree that the path limit allows is walked on a small thread
// stack. Each level's paths are prefixes of the shared path buffers; a level writes its entries'
// names after its own prefix, and a subdirectory's walk writes after that.
struct Walk {
  afc_client_t afc = nullptr;
  JNIEnv* env = nullptr;
  jobject listener = nullptr;
  jmethodID messageMethod = nullptr;
  jmethodID percentMethod = nullptr;
  int depth = 0;
  // A callback returned with an exception pending: no further callback or device request.
  bool stopped = false;
  char devicePath[kPathSize];
  char hostPath[kPathSize];
  char message[kMessageSize];
  char chunk[kChunkSize];
};

// What the attribute list says of one entry.
struct EntryFacts {
  int64_t reportedSize = 0;
  uint16_t fileType = 0;
  bool isDirectory() const { return (fileType & 0xF000) == 0x4000; }
  bool isRegularFile() const { return (fileType & 0xF000) == 0x8000; }
};

struct FileType {
  const char* name;
  uint16_t value;
};
constexpr FileType kFileTypes[] = {
    {"S_IFREG", 0x8000}, {"S_IFDIR", 0x4000}, {"S_IFLNK", 0xA000},  {"S_IFBLK", 0x6000},
    {"S_IFCHR", 0x2000}, {"S_IFIFO", 0x1000}, {"S_IFSOCK", 0xC000},
};

void printFlushed(const char* format, const char* text) {
  std::printf(format, text);
  flushConsole();
}

bool endsWith(const char* text, size_t length, const char* suffix, size_t suffixLength) {
  return length >= suffixLength &&
         std::memcmp(text + length - suffixLength, suffix, suffixLength) == 0;
}

// The length of the entry's host-side name: the name less a ".synced" ending. Only a name that
// ends in ".synced" loses it, so that two device names never become one host name by a cut in
// the middle ("a.syncedX" and "a.syncedY" would both be "a.").
size_t hostNameLength(const char* name, size_t length) {
  return endsWith(name, length, kSyncedSuffix, kSyncedLength) ? length - kSyncedLength : length;
}

bool isDotName(const char* name, size_t length) {
  return (length == 1 && name[0] == '.') || (length == 2 && name[0] == '.' && name[1] == '.');
}

// Whether the listing also holds name[0, length) itself: then an entry that loses its ".synced"
// on the host would land on that entry's copy.
bool listsName(char** listing, const char* name, size_t length) {
  for (char** entry = listing; *entry; ++entry) {
    if (std::strlen(*entry) == length && std::memcmp(*entry, name, length) == 0) return true;
  }
  return false;
}

// Appends "/" to the directory held in path[0, length) unless it ends in one; the base length,
// or 0 when no entry name would fit after it.
size_t levelBase(char* path, size_t length) {
  if (length == 0 || path[length - 1] != '/') {
    if (length + 1 >= kPathSize) return 0;
    path[length++] = '/';
    path[length] = '\0';
  }
  return length + 1 < kPathSize ? length : 0;
}

// Writes name[0, length) after base; false when the path and its NUL would not fit.
bool writeEntryPath(char* path, size_t base, const char* name, size_t length) {
  if (base + length >= kPathSize) return false;
  std::memcpy(path + base, name, length);
  path[base + length] = '\0';
  return true;
}

// Sends the formatted message; false when it was not sent: it would not fit its buffer (the entry
// is then passed over), or the callback threw or its text could not be made (the walk stops).
bool sendMessage(Walk& walk, const char* format, const char* name, double megabytes = 0) {
  const int length = std::snprintf(walk.message, kMessageSize, format, name, megabytes);
  if (length < 0 || size_t(length) >= kMessageSize) {
    printFlushed("Message about '%s' too long to send. Skipping...\n", name);
    return false;
  }
  if (callWithText(walk.env, walk.listener, walk.messageMethod, walk.message)) return true;
  walk.stopped = true;
  return false;
}

// Reads the entry's attribute pairs; a symbolic link is removed as soon as its "LinkTarget" is
// read. A lone last key has no value and is ignored.
void readFacts(Walk& walk, char** list, EntryFacts& facts) {
  for (size_t i = 0; list[i] && list[i + 1]; i += 2) {
    const char* key = list[i];
    const char* value = list[i + 1];
    if (std::strcmp(key, "st_size") == 0) {
      facts.reportedSize = std::strtoll(value, nullptr, 10);
    } else if (std::strcmp(key, "st_ifmt") == 0) {
      for (const FileType& type : kFileTypes) {
        if (std::strcmp(value, type.name) == 0) facts.fileType = type.value;
      }
    } else if (std::strcmp(key, "LinkTarget") == 0) {
      printFlushed("Link: %s\n", walk.hostPath);
      if (file_exists(walk.hostPath)) std::remove(walk.hostPath);
      afc_remove_path(walk.afc, walk.devicePath);
    }
  }
}

// An open device file, closed once: explicitly before the host file's close, or on the way out.
class DeviceFile {
 public:
  DeviceFile(afc_client_t afc, uint64_t handle) : afc_(afc), handle_(handle) {}
  ~DeviceFile() { close(); }
  DeviceFile(const DeviceFile&) = delete;
  DeviceFile& operator=(const DeviceFile&) = delete;
  uint64_t handle() const { return handle_; }
  void close() {
    if (afc_) afc_file_close(afc_, handle_);
    afc_ = nullptr;
  }

 private:
  afc_client_t afc_;
  uint64_t handle_;
};

struct HostFileCloser {
  void operator()(FILE* file) const { std::fclose(file); }
};
using HostFilePtr = std::unique_ptr<FILE, HostFileCloser>;

enum class Copy { Complete, Incomplete, Stopped };

// Reads the device file chunk by chunk into the host file, with a percentage every 50 chunks.
Copy copyChunks(Walk& walk, const DeviceFile& device, FILE* host, int64_t reportedSize,
                uint64_t* total) {
  uint32_t got = 0;
  for (int chunk = 0;; ++chunk) {
    const afc_error_t read = afc_file_read(walk.afc, device.handle(), walk.chunk, kChunkSize, &got);
    if (read != AFC_E_SUCCESS) return Copy::Incomplete;
    if (got == 0) return Copy::Complete;
    const size_t written = std::fwrite(walk.chunk, 1, got, host);
    *total += written;
    if (written != got) return Copy::Incomplete;  // later bytes would land after a gap
    // A size of 0 has no percentage: the division would give infinity.
    if (chunk % kPercentEvery == 1 && reportedSize > 0 &&
        !callWithDouble(walk.env, walk.listener, walk.percentMethod,
                        double(*total) * 100.0 / double(reportedSize))) {
      return Copy::Stopped;
    }
  }
}

// Written out to the disk, so that the device's copy is removed only after the host's is lasting.
bool closeHostFile(HostFilePtr host) {
  const bool synced = std::fflush(host.get()) == 0 && fsync(fileno(host.get())) == 0;
  return std::fclose(host.release()) == 0 && synced;
}

// Copies the entry at the walk's current paths; true when the copy is whole and the device file
// was asked to be removed. The "Copying" message has gone out.
bool copyFile(Walk& walk, int64_t reportedSize) {
  uint64_t handle = 0;
  const afc_error_t opened = afc_file_open(walk.afc, walk.devicePath, AFC_FOPEN_RDONLY, &handle);
  if (opened == AFC_E_OBJECT_NOT_FOUND) return false;  // gone since it was listed
  if (opened != AFC_E_SUCCESS) {
    std::printf("Unable to open device file '%s' (%d). Skipping...\n", walk.devicePath, opened);
    flushConsole();
    return false;
  }
  DeviceFile device(walk.afc, handle);
  HostFilePtr host(std::fopen(walk.hostPath, "wb"));
  if (!host) {
    printFlushed("Unable to open local file '%s'. Skipping...\n", walk.hostPath);
    return false;
  }
  uint64_t total = 0;
  const Copy copy = copyChunks(walk, device, host.get(), reportedSize, &total);
  device.close();
  const bool closed = closeHostFile(std::move(host));
  if (copy == Copy::Stopped) {
    walk.stopped = true;
    unlink(walk.hostPath);
    return false;
  }
  // The whole 64-bit size is compared: a 32-bit check would take 4 GiB + N for N.
  if (copy != Copy::Complete || !closed || reportedSize < 0 || total != uint64_t(reportedSize)) {
    std::printf("File size mismatch. Skipping...\n");
    flushConsole();
    unlink(walk.hostPath);
    return false;
  }
  afc_remove_path(walk.afc, walk.devicePath);
  return true;
}

int walkDirectory(Walk& walk, size_t deviceLength, size_t hostLength);

// Decides one entry whose paths are written; the number of files copied for it.
int handleEntry(Walk& walk, const char* name, size_t deviceLength, size_t hostLength) {
  char** rawList = nullptr;
  afc_get_file_info(walk.afc, walk.devicePath, &rawList);
  AfcListPtr list(rawList);
  if (!list) {
    printFlushed("Failed to read information for '%s'. Skipping...\n", walk.devicePath);
    return 0;
  }
  EntryFacts facts;
  readFacts(walk, list.get(), facts);
  list.reset();  // read: freed before the entry's case is decided

  if (std::strstr(name, "IN_PROGRESS")) {
    sendMessage(walk, "Skipping UNFINISHED file %s", name);
    return 0;
  }
  if (facts.isDirectory()) {
    mkdir(walk.hostPath, 0755);  // one that is there already is used as it is
    ++walk.depth;
    const int copied = walkDirectory(walk, deviceLength, hostLength);
    --walk.depth;
    if (walk.stopped) return copied;
    walk.devicePath[deviceLength] = '\0';  // the subdirectory's walk wrote after it
    walk.hostPath[hostLength] = '\0';
    afc_remove_path(walk.afc, walk.devicePath);
    return copied;
  }
  if (!facts.isRegularFile()) return 0;
  if (!std::strstr(name, "sysdiagnose")) {
    sendMessage(walk, "Skipping file %s", name);
    return 0;
  }
  if (!sendMessage(walk, "Copying %s (size %.2fMB) ...", name,
                   double(facts.reportedSize) / 1048576.0)) {
    return 0;
  }
  return copyFile(walk, facts.reportedSize) ? 1 : 0;
}

// Walks the directory held in the walk's device path buffer (its host counterpart in the host
// path buffer), both NUL-terminated at the given lengths.
int walkDirectory(Walk& walk, size_t deviceLength, size_t hostLength) {
  char** rawListing = nullptr;
  if (afc_read_directory(walk.afc, walk.devicePath, &rawListing) != AFC_E_SUCCESS) {
    printFlushed("WARNING: No device device directory '%s'\n", walk.devicePath);
    afc_dictionary_free(rawListing);  // the stack leaves it null on failure
    return 0;
  }
  AfcListPtr listing(rawListing);
  const size_t deviceBase = levelBase(walk.devicePath, deviceLength);
  const size_t hostBase = levelBase(walk.hostPath, hostLength);
  int copied = 0;
  for (size_t i = 0; listing && listing.get()[i] && !walk.stopped; ++i) {
    const char* name = listing.get()[i];
    const size_t length = std::strlen(name);
    if (isDotName(name, length) || std::strchr(name, '/')) continue;
    const size_t hostLengthOfName = hostNameLength(name, length);
    if (isDotName(name, hostLengthOfName) || hostLengthOfName == 0) {
      printFlushed("Skipping '%s': its name on the host would be empty, '.' or '..'\n", name);
      continue;
    }
    if (hostLengthOfName != length && listsName(listing.get(), name, hostLengthOfName)) {
      printFlushed("Skipping '%s': a file of its name without \".synced\" is beside it\n", name);
      continue;
    }
    if (deviceBase == 0 || hostBase == 0 ||
        !writeEntryPath(walk.devicePath, deviceBase, name, length) ||
        !writeEntryPath(walk.hostPath, hostBase, name, hostLengthOfName)) {
      printFlushed("Skipping '%s': its path would be longer than 511 bytes\n", name);
      continue;
    }
    copied += handleEntry(walk, name, deviceBase + length, hostBase + hostLengthOfName);
  }
  return copied;
}

}  // namespace

int file_exists(const char* path) {
  struct stat status;
  return lstat(path, &status) == 0 ? 1 : 0;
}

int afc_client_copy_and_remove_crash_reports(afc_client_t afc, const char* device_directory,
                                             const char* host_directory, int depth, JNIEnv* env,
                                             jobject listener, jmethodID message_method,
                                             jmethodID percent_method) {
  if (!afc) {
    std::printf("ERROR: AFC is null\n");
    flushConsole();
    return 0;
  }
  std::unique_ptr<Walk> walk(new (std::nothrow) Walk);
  if (!walk) {
    std::printf("ERROR: Out of memory for the transfer buffer\n");
    flushConsole();
    return 0;
  }
  const size_t deviceLength = std::strlen(device_directory);
  const size_t hostLength = std::strlen(host_directory);
  if (deviceLength >= kPathSize || hostLength >= kPathSize) {
    printFlushed("ERROR: Directory '%s' is too long to walk\n",
                 deviceLength >= kPathSize ? device_directory : host_directory);
    return 0;
  }
  std::memcpy(walk->devicePath, device_directory, deviceLength + 1);
  std::memcpy(walk->hostPath, host_directory, hostLength + 1);
  walk->afc = afc;
  walk->env = env;
  walk->listener = listener;
  walk->messageMethod = message_method;
  walk->percentMethod = percent_method;
  walk->depth = depth;
  return walkDirectory(*walk, deviceLength, hostLength);
}

}  // namespace tw
