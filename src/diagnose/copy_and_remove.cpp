#include "diagnose/copy_and_remove.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <new>
#include <string_view>

#include "afcwalk/afc_walk.h"
#include "bridge/console.h"
#include "bridge/host_files.h"
#include "bridge/listener.h"
#include "bridge/printable.h"
#include "diagnose/host_output.h"

namespace tw {
namespace {

constexpr size_t kMessageSize = 1000;
constexpr uint32_t kChunkSize = 65536;
constexpr int kPercentEvery = 50;
constexpr std::string_view kSyncedSuffix = ".synced";
constexpr char kCopyServiceName[] = "com.apple.crashreportcopymobile";
constexpr std::string_view kTemporaryEnding = kTemporarySuffix;

// One walk's paths, buffers and callbacks. They live on the heap, once per walk: a level's frame
// holds only a few lengths, so the deepest tree that the path limit allows is walked on a small
// thread stack.
struct Walk {
  explicit Walk(const CopyAndRemove& request)
      : afc(request.afc),
        env(request.env),
        listener(request.listener),
        messageMethod(request.messageMethod),
        percentMethod(request.percentMethod),
        events(request.events),
        depth(request.depth),
        device(request.deviceDirectory, kTransferPathLimit, PathBuffer::Join::UnlessTrailingSlash),
        host(request.hostDirectory, kTransferPathLimit, PathBuffer::Join::UnlessTrailingSlash),
        hostRoot(host.length()),
        hostTree(request.hostDirectory) {}
  Walk(const Walk&) = delete;
  Walk& operator=(const Walk&) = delete;

  afc_client_t afc;
  JNIEnv* env;
  jobject listener;
  jmethodID messageMethod;
  jmethodID percentMethod;
  const ArchiveEvents* events;
  int depth;
  // A callback returned with an exception pending: no further callback or device request.
  bool stopped = false;
  DevicePath device;
  PathBuffer host;
  size_t hostRoot;  // the length of the output folder's path, where host begins
  // The level being walked, numbered in the order the levels begin.
  unsigned level = 0;
  unsigned levels = 0;
  HostTree hostTree;
  char temporaryName[NAME_MAX + 1];
  char megabytes[32];
  char message[kMessageSize];
  char chunk[kChunkSize];
};

// What the attribute list says of one entry.
struct EntryFacts {
  int64_t reportedSize = 0;
  uint16_t fileType = 0;
  bool linkTarget = false;
  bool isDirectory() const { return (fileType & 0xF000) == 0x4000; }
  bool isRegularFile() const { return (fileType & 0xF000) == 0x8000; }
  // Devices send "LinkTarget" with the type "S_IFLNK"; a "LinkTarget" beside another type does
  // not make the entry a link, so a regular file that carries one is never removed uncopied.
  bool isLink() const { return linkTarget && fileType == 0xA000; }
};

struct FileType {
  const char* name;
  uint16_t value;
};
// The most frequent first: archives and their folders.
constexpr FileType kFileTypes[] = {
    {"S_IFREG", 0x8000}, {"S_IFDIR", 0x4000}, {"S_IFLNK", 0xA000},  {"S_IFBLK", 0x6000},
    {"S_IFCHR", 0x2000}, {"S_IFIFO", 0x1000}, {"S_IFSOCK", 0xC000},
};

// Every such line quotes a device name or a path built from one.
void printFlushed(const char* format, const char* text) {
  consolePrintf(format, Printable(text).get());
  flushConsole();
}

bool endsWith(std::string_view text, std::string_view ending) {
  return text.size() >= ending.size() && text.substr(text.size() - ending.size()) == ending;
}

// The entry's host-side name: the name less a ".synced" ending. Only a name that ends in
// ".synced" loses it, so that two device names never become one host name by a cut in the
// middle ("a.syncedX" and "a.syncedY" would both be "a.").
std::string_view hostName(std::string_view name) {
  return endsWith(name, kSyncedSuffix) ? name.substr(0, name.size() - kSyncedSuffix.size()) : name;
}

bool isDotName(std::string_view name) { return name == "." || name == ".."; }

// Whether the listing also holds name itself: then an entry that loses its ".synced" on the host
// would land on that entry's copy.
bool listsName(char** listing, std::string_view name) {
  for (char** entry = listing; *entry; ++entry) {
    if (*entry == name) return true;
  }
  return false;
}

// Sends the message joined from parts; false when it was not sent: it would not fit its buffer
// (the entry is then passed over), or the callback threw or its text could not be made (the walk
// stops).
bool sendMessage(Walk& walk, std::initializer_list<std::string_view> parts, const char* name) {
  size_t length = 0;
  for (std::string_view part : parts) {
    if (part.size() >= kMessageSize - length) {
      printFlushed("Message about '%s' too long to send. Skipping...\n", name);
      return false;
    }
    std::memcpy(walk.message + length, part.data(), part.size());
    length += part.size();
  }
  walk.message[length] = '\0';
  if (callWithText(walk.env, walk.listener, walk.messageMethod, walk.message)) return true;
  walk.stopped = true;
  return false;
}

// The typed API's events of the archive at hand; false when the callback threw (the walk
// stops). Without events, nothing is called.
bool archiveStarted(Walk& walk, const char* name, int64_t size) {
  if (!walk.events) return true;
  walk.stopped =
      !callWithTextAndSizes(walk.env, walk.listener, walk.events->started, name, size, 0);
  return !walk.stopped;
}

bool archiveProgress(Walk& walk, const char* name, uint64_t copied, int64_t size) {
  if (!walk.events) return true;
  walk.stopped = !callWithTextAndSizes(walk.env, walk.listener, walk.events->progress, name,
                                       int64_t(copied), size);
  return !walk.stopped;
}

void archiveSaved(Walk& walk, const char* name, uint64_t size) {
  if (!walk.events) return;
  walk.stopped = !callWithTextsAndSize(walk.env, walk.listener, walk.events->saved, name,
                                       walk.host.text(), int64_t(size));
}

void archiveSkipped(Walk& walk, const char* name, const char* reason) {
  if (!walk.events || walk.stopped) return;
  walk.stopped = !callWithTexts(walk.env, walk.listener, walk.events->skipped, name, reason);
}

EntryFacts readFacts(char** list) {
  EntryFacts facts;
  forEachAttribute(list, [&facts](const char* key, const char* value) {
    if (std::strcmp(key, "st_size") == 0) {
      facts.reportedSize = std::strtoll(value, nullptr, 10);
    } else if (std::strcmp(key, "st_ifmt") == 0) {
      for (const FileType& type : kFileTypes) {
        if (std::strcmp(value, type.name) == 0) {
          facts.fileType = type.value;
          break;
        }
      }
    } else if (std::strcmp(key, "LinkTarget") == 0) {
      facts.linkTarget = true;
    }
  });
  return facts;
}

// A link goes from the device. Whatever has its name on the host stays: it is the user's, and a
// device must not be able to delete a host file by naming it.
void removeLink(Walk& walk) {
  printFlushed("Link: %s\n", walk.host.text());
  afc_remove_path(walk.afc, walk.device.text());
}

// The host folder of the entry at hand, whose path ends at hostParent: its path below the output
// folder, resolved beneath it.
host::Folder levelFolder(Walk& walk, size_t hostParent) {
  size_t start = walk.hostRoot;
  if (hostParent > start && walk.host.text()[start] == '/') ++start;  // the separator enter() added
  const std::string_view relative(walk.host.text() + start,
                                  hostParent - std::min(hostParent, start));
  return walk.hostTree.levelFolder(walk.level, relative);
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

// The host name of the entry at hand: the end of its host path.
const char* finalName(const Walk& walk, size_t hostNameLength) {
  return walk.host.text() + walk.host.length() - hostNameLength;
}

// Writes all of size bytes unless the disk refuses; the number written.
size_t writeAll(int fd, const char* data, size_t size) {
  size_t written = 0;
  while (written < size) {
    const ssize_t wrote = write(fd, data + written, size - written);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) break;
    written += size_t(wrote);
  }
  return written;
}

enum class Copy { Complete, Incomplete, Stopped };

// Reads the device file chunk by chunk into the host file, with a percentage every 50 chunks.
// *writeFailure: the errno of a write the disk refused, else 0.
Copy copyChunks(Walk& walk, const char* name, const DeviceFile& device, int host,
                int64_t reportedSize, uint64_t* total, int* writeFailure) {
  *writeFailure = 0;
  uint32_t got = 0;
  for (int chunk = 0;; ++chunk) {
    const int read = afc_file_read(walk.afc, device.handle(), walk.chunk, kChunkSize, &got);
    if (read != AFC_E_SUCCESS) return Copy::Incomplete;
    if (got == 0) return Copy::Complete;
    errno = 0;
    const size_t written = writeAll(host, walk.chunk, got);
    *total += written;
    if (written != got) {  // later bytes would land after a gap
      *writeFailure = errno;
      return Copy::Incomplete;
    }
    // A size of 0 has no percentage: the division would give infinity.
    if (chunk % kPercentEvery == 1 && reportedSize > 0 &&
        (!callWithDouble(walk.env, walk.listener, walk.percentMethod,
                         double(*total) * 100.0 / double(reportedSize)) ||
         !archiveProgress(walk, name, *total, reportedSize))) {
      return Copy::Stopped;
    }
  }
}

// For a host file or folder whose name may not survive a crash of the host: what it holds stays
// on the device.
void printNotDurable(const char* path, int failure) {
  consolePrintf("Unable to sync the folder that holds '%s' (%s). Skipping...\n",
                Printable(path).get(), std::strerror(failure));
  flushConsole();
}

// Copies the entry at the walk's current paths; true when the copy is whole under its final name
// and on the disk, and the device file was asked to be removed. The "Copying" message has gone
// out.
bool copyFile(Walk& walk, const char* name, int64_t reportedSize, size_t hostParent,
              size_t hostNameLength) {
  uint64_t handle = 0;
  const int opened = afc_file_open(walk.afc, walk.device.text(), AFC_FOPEN_RDONLY, &handle);
  if (opened == AFC_E_OBJECT_NOT_FOUND) {  // gone since it was listed
    archiveSkipped(walk, name, "gone from the device");
    return false;
  }
  if (opened != AFC_E_SUCCESS) {
    consolePrintf("Unable to open device file '%s' (%d). Skipping...\n",
                  Printable(walk.device.text()).get(), opened);
    flushConsole();
    archiveSkipped(walk, name, "unreadable on the device");
    return false;
  }
  DeviceFile device(walk.afc, handle);
  HostCopy host;
  if (!host.create(levelFolder(walk, hostParent), finalName(walk, hostNameLength), hostNameLength,
                   walk.temporaryName)) {
    printFlushed("Unable to open local file '%s'. Skipping...\n", walk.host.text());
    archiveSkipped(walk, name, "its host file cannot be made");
    return false;
  }
  uint64_t total = 0;
  int writeFailure = 0;
  const Copy copy = copyChunks(walk, name, device, host.fd(), reportedSize, &total, &writeFailure);
  device.close();
  const bool closed = host.syncAndClose();
  if (copy == Copy::Stopped) {
    walk.stopped = true;
    host.discard();
    return false;
  }
  // The whole 64-bit size is compared: a 32-bit check would take 4 GiB + N for N.
  if (copy != Copy::Complete || !closed || reportedSize < 0 || total != uint64_t(reportedSize)) {
    consolePrintf("File size mismatch. Skipping...\n");
    flushConsole();
    host.discard();
    archiveSkipped(walk, name,
                   writeFailure == ENOSPC ? "no space left on device" : "copied short of its size");
    return false;
  }
  bool renamed = false;
  if (const int failure = host.publish(&renamed)) {
    if (renamed) {
      printNotDurable(walk.host.text(), failure);
    } else {
      consolePrintf("Unable to rename the copy to local file '%s' (%s). Skipping...\n",
                    Printable(walk.host.text()).get(), std::strerror(failure));
      flushConsole();
    }
    archiveSkipped(walk, name, renamed ? "its host file may not last" : "its copy cannot be named");
    return false;
  }
  archiveSaved(walk, name, total);
  const int removed = afc_remove_path(walk.afc, walk.device.text());
  if (removed != AFC_E_SUCCESS) {
    consolePrintf("Copied '%s', but could not remove it from the device (%d)\n",
                  Printable(walk.device.text()).get(), removed);
    flushConsole();
  }
  return true;
}

int walkDirectory(Walk& walk);

// A subdirectory is mirrored, walked and then asked to be removed. One that this walk creates
// goes to the disk with its parent first: the copies inside it are durable only if it is. A host
// entry of its name that is no folder (a link, a file) is the user's: the walk passes the
// subdirectory over, and what it holds stays on the device.
int walkSubdirectory(Walk& walk, size_t hostParent, size_t hostNameLength) {
  int failure = 0;
  switch (walk.hostTree.makeSubfolder(levelFolder(walk, hostParent),
                                      finalName(walk, hostNameLength), &failure)) {
    case Subfolder::NotDurable:
      printNotDurable(walk.host.text(), failure);
      return 0;
    case Subfolder::NotAFolder:
      printFlushed("Skipping '%s': it is not a folder on the host\n", walk.host.text());
      return 0;
    case Subfolder::Made:
    case Subfolder::There:
    case Subfolder::Unusable:  // each copy inside says so
      break;
  }
  ++walk.depth;
  const int copied = walkDirectory(walk);
  --walk.depth;
  if (!walk.stopped) afc_remove_path(walk.afc, walk.device.text());
  return copied;
}

// A regular file: copied when its name says it is a finished archive. Kept out of the walk's
// recursion (its message parts and buffers would widen every level's frame).
__attribute__((noinline)) int handleFile(Walk& walk, const char* name, int64_t reportedSize,
                                         size_t hostParent, size_t hostNameLength) {
  if (!std::strstr(name, "sysdiagnose")) {
    if (sendMessage(walk, {"Skipping file ", name}, name)) {
      archiveSkipped(walk, name, "not a diagnostic archive");
    }
    return 0;
  }
  if (endsWith(std::string_view(walk.host.text(), walk.host.length()), kTemporaryEnding)) {
    consolePrintf("Skipping '%s': a name ending in \"%s\" is a temporary copy's\n",
                  Printable(name).get(), kTemporarySuffix);
    flushConsole();
    return 0;
  }
  const size_t megabytes = formatMegabytes(reportedSize, walk.megabytes);
  if (!sendMessage(
          walk,
          {"Copying ", name, " (size ", std::string_view(walk.megabytes, megabytes), "MB) ..."},
          name)) {
    return 0;
  }
  if (!archiveStarted(walk, name, reportedSize)) return 0;
  return copyFile(walk, name, reportedSize, hostParent, hostNameLength) ? 1 : 0;
}

// Decides one entry whose paths are entered; the number of files copied for it.
int handleEntry(Walk& walk, const char* name, size_t hostParent, size_t hostNameLength) {
  EntryFacts facts;
  {
    AfcListPtr list = readAttributes(walk.afc, walk.device.text());
    if (!list) {
      flushConsole();
      return 0;
    }
    facts = readFacts(list.get());
  }  // read: freed before the entry's case is decided
  if (facts.isLink()) removeLink(walk);

  if (std::strstr(name, "IN_PROGRESS")) {
    if (sendMessage(walk, {"Skipping UNFINISHED file ", name}, name)) {
      archiveSkipped(walk, name, "unfinished");
    }
    return 0;
  }
  if (facts.isDirectory()) return walkSubdirectory(walk, hostParent, hostNameLength);
  if (!facts.isRegularFile()) return 0;
  return handleFile(walk, name, facts.reportedSize, hostParent, hostNameLength);
}

// An entry of the listing: its names checked, its paths entered, then decided.
int visitEntry(Walk& walk, char** listing, const char* name) {
  if (!namesChild(name)) return 0;
  const std::string_view onHost = hostName(name);
  if (onHost.empty() || isDotName(onHost)) {
    printFlushed("Skipping '%s': its name on the host would be empty, '.' or '..'\n", name);
    return 0;
  }
  if (onHost.size() != std::strlen(name) && listsName(listing, onHost)) {
    printFlushed("Skipping '%s': a file of its name without \".synced\" is beside it\n", name);
    return 0;
  }
  size_t deviceParent = 0;
  size_t hostParent = 0;
  if (!walk.device.enter(name, &deviceParent)) {
    printTooLong(walk.device, name, false);
    flushConsole();
    return 0;
  }
  if (!walk.host.enter(onHost.data(), onHost.size(), &hostParent)) {
    walk.device.leave(deviceParent);
    printTooLong(walk.host, onHost, false);
    flushConsole();
    return 0;
  }
  const int copied = handleEntry(walk, name, hostParent, onHost.size());
  walk.host.leave(hostParent);
  walk.device.leave(deviceParent);
  return copied;
}

// Walks the directory held in the walk's device path (its host counterpart in the host path).
int walkDirectory(Walk& walk) {
  int status = AFC_E_SUCCESS;
  AfcListPtr listing = readDirectory(walk.afc, walk.device.text(), &status);
  if (status != AFC_E_SUCCESS) {
    printFlushed("WARNING: No device device directory '%s'\n", walk.device.text());
    noteAfcFailure("afc_read_directory", status, walk.device.text(), kCopyServiceName);
    return 0;
  }
  const unsigned level = ++walk.levels;
  int copied = 0;
  for (char** entry = listing.get(); entry && *entry && !walk.stopped; ++entry) {
    walk.level = level;  // a subdirectory's walk had its own
    copied += visitEntry(walk, listing.get(), *entry);
  }
  return copied;
}

}  // namespace

int file_exists(const char* path) { return host::exists(path) ? 1 : 0; }

int afc_client_copy_and_remove_crash_reports(const CopyAndRemove& request) {
  if (!request.afc) {
    consolePrintf("ERROR: AFC is null\n");
    flushConsole();
    return 0;
  }
  std::unique_ptr<Walk> walk(new (std::nothrow) Walk(request));
  if (!walk || !walk->device || !walk->host) {
    consolePrintf("ERROR: Out of memory for the transfer buffer\n");
    flushConsole();
    return 0;
  }
  return walkDirectory(*walk);
}

size_t formatMegabytes(int64_t bytes, char* text) {
  // Below 2^53 bytes / 2^20 is exact in a double, so printf's rounding of it to hundredths is the
  // integer rounding of bytes * 100 / 2^20, a remainder of exactly one half going to the even
  // neighbour (the default rounding mode).
  if (bytes < 0 || bytes >= (int64_t(1) << 53)) {
    return size_t(std::snprintf(text, 32, "%.2f", double(bytes) / 1048576.0));
  }
  const uint64_t scaled = uint64_t(bytes) * 100;
  uint64_t hundredths = scaled >> 20;
  const uint64_t rest = scaled & 0xFFFFF;
  if (rest > 0x80000 || (rest == 0x80000 && (hundredths & 1))) ++hundredths;
  char reversed[24];
  size_t digits = 0;
  for (uint64_t whole = hundredths / 100; digits == 0 || whole > 0; whole /= 10) {
    reversed[digits++] = char('0' + whole % 10);
  }
  size_t length = 0;
  while (digits > 0) text[length++] = reversed[--digits];
  text[length++] = '.';
  text[length++] = char('0' + hundredths % 100 / 10);
  text[length++] = char('0' + hundredths % 10);
  text[length] = '\0';
  return length;
}

}  // namespace tw
