#include "afc_paths.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace devicesim {
namespace {

struct FdGuard {
  int fd;
  ~FdGuard() {
    if (fd >= 0) close(fd);
  }
};

// The component walk by hand, one openat per name, for kernels without openat2: a path through a
// link fails, a link at the end is opened itself.
int open_beneath_by_hand(int root_fd, const std::string& relative) {
  int fd = dup(root_fd);
  size_t start = 0;
  while (fd >= 0 && start < relative.size()) {
    size_t end = relative.find('/', start);
    if (end == std::string::npos) end = relative.size();
    const std::string name = relative.substr(start, end - start);
    const int next = openat(fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    close(fd);
    fd = next;
    start = end + 1;
    if (fd < 0 || start >= relative.size()) break;
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISDIR(info.st_mode)) {
      close(fd);
      fd = -1;
    }
  }
  return fd;
}

}  // namespace

std::string canonical_afc_path(const std::string& client_path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= client_path.size()) {
    size_t end = client_path.find('/', start);
    if (end == std::string::npos) end = client_path.size();
    const std::string part = client_path.substr(start, end - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string path;
  for (const std::string& part : parts) path += "/" + part;
  return path.empty() ? "/" : path;
}

std::string child_path(const std::string& parent, const std::string& name) {
  return parent == "/" ? "/" + name : parent + "/" + name;
}

bool at_or_below(const std::string& path, const std::string& top) {
  if (top == "/") return true;
  return path.compare(0, top.size(), top) == 0 &&
         (path.size() == top.size() || path[top.size()] == '/');
}

ConfinedRoot::ConfinedRoot(const std::string& directory) {
  if (!directory.empty()) fd_ = open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

ConfinedRoot::~ConfinedRoot() {
  if (fd_ >= 0) close(fd_);
}

bool ConfinedRoot::stat_beneath(const std::string& path, struct stat* info) const {
  if (fd_ < 0) return false;
  const std::string relative = path.substr(1);  // canonical: "/" then names
  // The kernel resolves beneath the root and refuses every link on the way, in one call and in
  // time linear in the depth (deep trees stay fast); a link at the end is opened itself.
  open_how how{};
  how.flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  FdGuard entry{static_cast<int>(
      syscall(SYS_openat2, fd_, relative.empty() ? "." : relative.c_str(), &how, sizeof how))};
  // ENOSYS on old kernels, EPERM where a container's seccomp filter does not know the call.
  if (entry.fd < 0 && (errno == ENOSYS || errno == EPERM)) {
    entry.fd = open_beneath_by_hand(fd_, relative);
  }
  return entry.fd >= 0 && fstat(entry.fd, info) == 0;
}

}  // namespace devicesim
