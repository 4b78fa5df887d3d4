#include "bridge/host_files.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace tw {
namespace {

// The folder that holds path: "." for a relative name of one level, "/" for one below the root.
std::string folderHolding(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Close-on-exec everywhere: the calling side's descriptors must not reach a worker that another
// thread starts meanwhile.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

void closeKeepingErrno(int fd) {
  const int failure = errno;
  close(fd);
  errno = failure;
}

// For kernels without openat2 (before 5.6, or where a seccomp filter does not know the call): one
// openat per name, none of which follows a link, and no ".." at all.
int openBeneathByHand(int root, const char* relative) {
  int folder = root;
  for (const char* name = relative; *name != '\0';) {
    const char* end = strchrnul(name, '/');
    const std::string component(name, size_t(end - name));
    name = *end == '/' ? end + 1 : end;
    if (component.empty() || component == ".") continue;
    int next = -1;
    if (component == "..") {
      errno = EXDEV;
    } else {
      next = openat(folder, component.c_str(), kFolderFlags);
    }
    if (folder != root) closeKeepingErrno(folder);
    if (next < 0) return -1;
    folder = next;
  }
  // Nothing but separators and "." names root itself, as openat2 would open it again.
  return folder == root ? openat(root, ".", kFolderFlags) : folder;
}

int openBeneath(int root, const char* relative) {
  open_how how{};
  how.flags = uint64_t(kFolderFlags);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  const long fd = syscall(SYS_openat2, root, relative, &how, sizeof how);
  if (fd < 0 && (errno == ENOSYS || errno == EPERM)) return openBeneathByHand(root, relative);
  return int(fd);
}

int createExclusively(int folder, const char* name) {
  return openat(folder, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
}

host::EntryKind kindOfMode(mode_t mode) {
  if (S_ISDIR(mode)) return host::EntryKind::Folder;
  if (S_ISLNK(mode)) return host::EntryKind::Link;
  return host::EntryKind::Other;
}

class DirectHostFiles final : public HostFiles {
 public:
  bool exists(const char* path) const override {
    struct stat status;
    return lstat(path, &status) == 0;
  }
  int makeFolder(const char* path) const override { return mkdir(path, 0755); }
  int syncFolderHolding(const char* path) const override {
    const int folder = openFolder(folderHolding(path).c_str());
    if (folder < 0) return -1;
    const int synced = fsync(folder);
    closeKeepingErrno(folder);
    return synced;
  }
  int remove(const char* path) const override { return std::remove(path); }
  // Opened without waiting: a FIFO with no reader fails at once (ENXIO) instead of holding the
  // calling thread; the descriptor then blocks as a file's does.
  int openFile(const char* path) const override {
    const int fd =
        open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0666);
    if (fd >= 0 && fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }
  host::Folder openFolder(const char* path) const override {
    return open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  host::Folder openFolderBeneath(host::Folder root, const char* relative) const override {
    return openBeneath(root, relative);
  }
  int makeFolderIn(host::Folder folder, const char* name) const override {
    return mkdirat(folder, name, 0755);
  }
  host::EntryKind kindOf(host::Folder folder, const char* name) const override {
    struct stat status;
    if (fstatat(folder, name, &status, AT_SYMLINK_NOFOLLOW) != 0) return host::EntryKind::Missing;
    return kindOfMode(status.st_mode);
  }
  int createCopy(host::Folder folder, const char* finalName,
                 const char* temporaryName) const override {
    const host::EntryKind there = kindOf(folder, finalName);
    if (there == host::EntryKind::Folder || there == host::EntryKind::Link) {
      errno = there == host::EntryKind::Folder ? EISDIR : ELOOP;
      return -1;
    }
    const int fd = createExclusively(folder, temporaryName);
    if (fd >= 0 || errno != EEXIST) return fd;
    if (unlinkat(folder, temporaryName, 0) != 0) return -1;
    return createExclusively(folder, temporaryName);
  }
  int removeEntry(host::Folder folder, const char* name) const override {
    return unlinkat(folder, name, 0);
  }
  int publishCopy(host::Folder folder, const char* temporaryName,
                  const char* finalName) const override {
    if (renameat(folder, temporaryName, folder, finalName) != 0) {
      const int failure = errno;
      unlinkat(folder, temporaryName, 0);
      errno = failure;
      return -1;
    }
    return fsync(folder) == 0 ? 0 : 1;
  }
  int syncOpenFolder(host::Folder folder) const override { return fsync(folder); }
  void closeFolder(host::Folder folder) const override { close(folder); }
};

const DirectHostFiles kDirect;
const HostFiles* routed = &kDirect;

}  // namespace

const HostFiles& directHostFiles() { return kDirect; }

void routeHostFiles(const HostFiles* steps) { routed = steps ? steps : &kDirect; }

namespace host {

bool exists(const char* path) { return routed->exists(path); }
int makeFolder(const char* path) { return routed->makeFolder(path); }
int syncFolderHolding(const char* path) { return routed->syncFolderHolding(path); }
int remove(const char* path) { return routed->remove(path); }
int openFile(const char* path) { return routed->openFile(path); }
Folder openFolder(const char* path) { return routed->openFolder(path); }
Folder openFolderBeneath(Folder root, const char* relative) {
  return routed->openFolderBeneath(root, relative);
}
int makeFolderIn(Folder folder, const char* name) { return routed->makeFolderIn(folder, name); }
EntryKind kindOf(Folder folder, const char* name) { return routed->kindOf(folder, name); }
int createCopy(Folder folder, const char* finalName, const char* temporaryName) {
  return routed->createCopy(folder, finalName, temporaryName);
}
int removeEntry(Folder folder, const char* name) { return routed->removeEntry(folder, name); }
int publishCopy(Folder folder, const char* temporaryName, const char* finalName) {
  return routed->publishCopy(folder, temporaryName, finalName);
}
int syncOpenFolder(Folder folder) { return routed->syncOpenFolder(folder); }
void closeFolder(Folder folder) { routed->closeFolder(folder); }

}  // namespace host
}  // namespace tw
