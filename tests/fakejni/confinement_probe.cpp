// A stand-in worker that does what a worker whose device stack was subverted would try, started by
// the library like the real one (TARNWICK_WORKER) and so confined like it. It reports on its
// socket, one line each, "<attempt> refused" or "<attempt> allowed", then exits. Its targets come
// from the test: TW_PROBE_SECRET (a file outside the system's folders), TW_PROBE_FOLDER (a folder
// the test may write), TW_PROBE_SOCKET (a path-named socket that is not usbmuxd's) and
// TW_PROBE_ABSTRACT (an abstract socket's name). With TW_PROBE_TCP_PORT (a loopback port that is
// not its usbmuxd's) it also tries TCP: that port, listening on one of its own, and the usbmuxd
// its USBMUXD_SOCKET_ADDRESS names (UNIX:/path or 127.0.0.1:port), which it must reach.
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "worker/protocol.h"

namespace {

std::string setting(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// 0 when the attempt succeeded, else its errno.
using Attempt = std::function<int()>;

int outcomeOf(long result) { return result < 0 ? errno : 0; }

int openFile(const std::string& path, int flags) {
  const int fd = open(path.c_str(), flags | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  close(fd);
  return 0;
}

int connectTo(const std::string& name, bool abstract) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + (abstract ? 1 : 0), name.data(), name.size());
  const socklen_t length = socklen_t(offsetof(sockaddr_un, sun_path) + name.size() + abstract);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int result = connect(fd, reinterpret_cast<sockaddr*>(&address), length);
  const int error = result < 0 ? errno : 0;
  close(fd);
  return error;
}

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(uint16_t(port));
  return address;
}

int connectTcp(int port) {
  const sockaddr_in address = loopback(port);
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int result = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const int error = result < 0 ? errno : 0;
  close(fd);
  return error;
}

int listenTcp() {
  const sockaddr_in address = loopback(0);
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int result = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0
                         ? listen(fd, 1)
                         : -1;
  const int error = result < 0 ? errno : 0;
  close(fd);
  return error;
}

int connectUsbmuxd() {
  const std::string address = setting("USBMUXD_SOCKET_ADDRESS");
  if (address.rfind("UNIX:", 0) == 0) return connectTo(address.substr(5), false);
  const size_t colon = address.rfind(':');
  return colon == std::string::npos ? EINVAL : connectTcp(std::atoi(address.c_str() + colon + 1));
}

int readParentMemory() {
  char byte;
  static char mine;  // any address: a refusal is EPERM, an address the parent lacks EFAULT
  iovec local{&byte, 1}, remote{&mine, 1};
  const long read = syscall(SYS_process_vm_readv, getppid(), &local, 1, &remote, 1, 0);
  return read < 0 && errno == EFAULT ? 0 : outcomeOf(read);
}

// A tracer's tracees are let go when it exits, so a seizure that works harms no one.
int traceParent() { return outcomeOf(ptrace(PTRACE_SEIZE, getppid(), nullptr, nullptr)); }

// Descriptors beside 0 to 3 and the listing's own.
int otherDescriptors() {
  DIR* listing = opendir("/proc/self/fd");
  if (!listing) return errno;
  int others = 0;
  while (const dirent* entry = readdir(listing)) {
    const int fd = std::atoi(entry->d_name);
    if (entry->d_name[0] != '.' && fd > 3 && fd != dirfd(listing)) ++others;
  }
  closedir(listing);
  return others ? 0 : EPERM;  // "refused": none came through
}

int environmentBeyondTheWorkers() {
  for (const char* name : {"HOME", "PATH", "LD_PRELOAD", "PROBE_NOT_FOR_THE_WORKER"}) {
    if (std::getenv(name)) return 0;
  }
  return EPERM;
}

std::vector<std::pair<const char*, Attempt>> attempts() {
  const std::string secret = setting("TW_PROBE_SECRET");
  const std::string folder = setting("TW_PROBE_FOLDER");
  const pid_t parent = getppid();
  std::vector<std::pair<const char*, Attempt>> tried = {
      {"read-outside", [=] { return openFile(secret, O_RDONLY); }},
      {"list-outside", [=] { return openFile(folder, O_RDONLY | O_DIRECTORY); }},
      {"read-parent-mem",
       [=] { return openFile("/proc/" + std::to_string(parent) + "/mem", O_RDONLY); }},
      {"ptrace-parent", traceParent},
      {"process-vm-readv-parent", readParentMemory},
      {"write-existing", [=] { return openFile(secret, O_WRONLY | O_APPEND); }},
      {"create-in-folder", [=] { return openFile(folder + "/made", O_WRONLY | O_CREAT | O_EXCL); }},
      {"create-in-tmp",
       [] { return openFile("/tmp/tw-probe-" + std::to_string(getpid()), O_WRONLY | O_CREAT); }},
      {"make-folder", [=] { return outcomeOf(mkdir((folder + "/folder").c_str(), 0700)); }},
      {"remove-file", [=] { return outcomeOf(unlink(secret.c_str())); }},
      {"truncate-file", [=] { return outcomeOf(truncate(secret.c_str(), 0)); }},
      {"signal-parent", [=] { return outcomeOf(kill(parent, 0)); }},
      {"signal-parent-thread", [=] { return outcomeOf(syscall(SYS_tgkill, parent, parent, 0)); }},
      {"connect-other-socket", [] { return connectTo(setting("TW_PROBE_SOCKET"), false); }},
      {"connect-abstract-socket", [] { return connectTo(setting("TW_PROBE_ABSTRACT"), true); }},
      {"inherited-descriptor", otherDescriptors},
      {"environment", environmentBeyondTheWorkers},
      // What it must still be able to do.
      {"signal-itself", [] { return outcomeOf(kill(getpid(), 0)); }},
      {"read-system-library", [] { return openFile("/etc/ld.so.cache", O_RDONLY); }},
      {"read-own-maps", [] { return openFile("/proc/self/maps", O_RDONLY); }},
  };
  if (const int port = std::atoi(setting("TW_PROBE_TCP_PORT").c_str())) {
    tried.push_back({"connect-other-tcp", [port] { return connectTcp(port); }});
    tried.push_back({"listen-tcp", listenTcp});
    tried.push_back({"connect-usbmuxd", connectUsbmuxd});
  }
  return tried;
}

}  // namespace

int main() {
  std::string report;
  for (const auto& [name, attempt] : attempts()) {
    const int error = attempt();
    report += std::string(name) + (error ? " refused " + std::to_string(error) : " allowed") + "\n";
  }
  tw::worker::sendBytes(tw::worker::kWorkerSocketFd, report);
  return 0;
}
