#include "worker/process.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "worker/confinement.h"
#include "worker/fork_server.h"
#include "worker/protocol.h"

extern char** environ;

namespace tw::worker {
namespace {

constexpr const char kWorkerName[] = "tarnwick/tarnwick-worker";

std::string folderOfThisLibrary() {
  Dl_info info{};
  if (!dladdr(reinterpret_cast<void*>(&workerProgram), &info) || !info.dli_fname) return ".";
  std::string file = info.dli_fname;
  const size_t slash = file.rfind('/');
  return slash == std::string::npos ? "." : file.substr(0, slash);
}

// What the worker may read of the caller's environment: usbmuxd's address, the locale, the
// temporary folder, our own settings and the tests' and benchmarks' (TW_*), and the sanitizers'.
// Nothing else: no HOME, no PATH (the worker looks up no program), no LD_PRELOAD.
bool passedToWorker(const char* entry) {
  static const char* const kNames[] = {
      "USBMUXD_SOCKET_ADDRESS=", "LANG=",          "TMPDIR=",
      "ASAN_OPTIONS=",           "UBSAN_OPTIONS=", "LSAN_OPTIONS="};
  static const char* const kPrefixes[] = {"LC_", "TARNWICK_", "TW_"};
  for (const char* name : kNames) {
    if (std::strncmp(entry, name, std::strlen(name)) == 0) return true;
  }
  for (const char* prefix : kPrefixes) {
    if (std::strncmp(entry, prefix, std::strlen(prefix)) == 0 && std::strchr(entry, '=')) {
      return true;
    }
  }
  return false;
}

constexpr char kAddressName[] = "USBMUXD_SOCKET_ADDRESS=";

// The call's host, as the worker's environment names it: "" keeps the caller's own setting.
std::string addressEntry(const std::string& usbmuxdAddress) {
  return usbmuxdAddress.empty() ? std::string() : kAddressName + usbmuxdAddress;
}

// addressEntry, when not empty, replaces the caller's USBMUXD_SOCKET_ADDRESS; it must outlive the
// vector.
std::vector<char*> workerEnvironment(const std::string& addressEntry) {
  std::vector<char*> kept;
  for (char** entry = environ; *entry; ++entry) {
    const bool replaced =
        !addressEntry.empty() && std::strncmp(*entry, kAddressName, sizeof kAddressName - 1) == 0;
    if (!replaced && passedToWorker(*entry)) kept.push_back(*entry);
  }
  if (!addressEntry.empty()) kept.push_back(const_cast<char*>(addressEntry.c_str()));
  kept.push_back(nullptr);
  return kept;
}

// The child puts its own descriptors on 0 and 3; what it keeps until then sits above them.
int clearOfTargets(int fd) {
  if (fd < 0 || fd > kWorkerSocketFd) return fd;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, kWorkerSocketFd + 1);
  close(fd);
  return moved;
}

// The library's own worker, opened once: the file checked is the file run. Anyone else able to
// write it could run code outside the confinement's reach before it begins.
bool openOwnWorker(const std::string& program, WorkerFile* file, std::string* error) {
  const int fd = clearOfTargets(open(program.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd < 0) {
    *error = std::strerror(errno);
    return false;
  }
  struct stat status {};
  if (fstat(fd, &status) != 0) {
    *error = std::strerror(errno);
  } else if (!S_ISREG(status.st_mode)) {
    *error = "it is not a regular file";
  } else if (status.st_uid != 0 && status.st_uid != geteuid()) {
    *error = "it is owned by another user (uid " + std::to_string(status.st_uid) + ")";
  } else if (status.st_mode & (S_IWGRP | S_IWOTH)) {
    *error = "it is writable by its group or others";
  } else {
    file->descriptor = fd;
    return true;
  }
  close(fd);
  return false;
}

// The library's own worker, opened and checked once for the process: later calls run the file that
// was checked, whatever the path names by then. A failed check is tried again at the next call.
bool ownWorker(const std::string& program, WorkerFile* file, std::string* error) {
  static std::mutex lock;
  static std::string openedPath;
  static int opened = -1;
  std::lock_guard<std::mutex> held(lock);
  if (opened < 0 || openedPath != program) {
    WorkerFile fresh;
    if (!openOwnWorker(program, &fresh, error)) return false;
    if (opened >= 0) close(opened);
    opened = fresh.descriptor;
    openedPath = program;
  }
  file->descriptor = opened;
  return true;
}

// A stand-in named by TARNWICK_WORKER (a test's, a benchmark's valgrind wrapper, often a script)
// runs by its path; the library's own worker from its descriptor.
bool workerFile(const std::string& program, WorkerFile* file, std::string* error) {
  file->path = program;
  const char* named = std::getenv("TARNWICK_WORKER");
  file->standIn = named && *named && program == named;
  return file->standIn || ownWorker(program, file, error);
}

// Everything the child reads, made before the clone: between the clone and the exec it shares
// the parent's memory and makes raw system calls only.
struct Child {
  const char* path;
  int program;  // the library's own worker's descriptor, or -1: a stand-in runs by its path
  char* const* argv;
  char* const* envp;
  int socket;
  int input;   // /dev/null, for standard input and output
  int report;  // the write end of the pipe that tells the parent why the child did not exec
  bool tiedToThread;
  Confinement* confinement;  // null: the benchmark's unconfined start
};

enum class Stage : int { Descriptors = 1, Confinement, Exec };

// A kernel sigaction: the child changes its signals with the raw system call.
struct KernelSignalAction {
  __sighandler_t handler;
  unsigned long flags;
  void* restorer;
  uint64_t mask;
};
constexpr size_t kKernelSignalSetSize = sizeof(uint64_t);
constexpr int kLastSignal = 64;

// As posix_spawn does: none of the caller's handlers may run in the child, which shares its
// memory; signals the caller ignores stay ignored. SIGPIPE and SIGXFSZ are ignored, so that a
// closed device socket or a file-size limit fails a write instead of killing the worker.
TW_CHILD_CODE void resetSignals() {
  for (int signal = 1; signal <= kLastSignal; ++signal) {
    if (signal == SIGKILL || signal == SIGSTOP) continue;
    KernelSignalAction current{};
    if (syscall(SYS_rt_sigaction, signal, nullptr, &current, kKernelSignalSetSize) != 0) continue;
    const bool ignored = signal == SIGPIPE || signal == SIGXFSZ;
    if (!ignored && (current.handler == SIG_DFL || current.handler == SIG_IGN)) continue;
    KernelSignalAction chosen{};
    chosen.handler = ignored ? SIG_IGN : SIG_DFL;
    syscall(SYS_rt_sigaction, signal, &chosen, nullptr, kKernelSignalSetSize);
  }
}

TW_CHILD_CODE [[noreturn]] void failInChild(const Child& child, Stage stage, int error) {
  const int report[2] = {int(stage), error ? error : EPERM};
  syscall(SYS_write, child.report, report, sizeof report);
  syscall(SYS_exit_group, 127);
  __builtin_unreachable();
}

TW_CHILD_CODE int childErrno() { return errno; }

TW_CHILD_CODE int runChild(void* argument) {
  const Child& child = *static_cast<const Child*>(argument);
  resetSignals();
  // A call's worker goes with the thread that waits for it; a session's watches the process.
  if (child.tiedToThread) syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
  if (syscall(SYS_dup3, child.socket, kWorkerSocketFd, 0) < 0 ||
      syscall(SYS_dup3, child.input, STDIN_FILENO, 0) < 0 ||
      syscall(SYS_dup3, child.input, STDOUT_FILENO, 0) < 0 ||
      syscall(SYS_close_range, kWorkerSocketFd + 1, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    failInChild(child, Stage::Descriptors, childErrno());
  }
  if (child.confinement) {
    if (const int error = child.confinement->enter()) failInChild(child, Stage::Confinement, error);
  }
  const uint64_t none = 0;
  syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, kKernelSignalSetSize);
  if (child.program >= 0) {
    syscall(SYS_execveat, child.program, "", child.argv, child.envp, AT_EMPTY_PATH);
  } else {
    syscall(SYS_execve, child.path, child.argv, child.envp);
  }
  failInChild(child, Stage::Exec, childErrno());
}

std::string reasonOf(Stage stage, int error) {
  if (stage == Stage::Confinement)
    return std::string("its confinement failed: ") + std::strerror(error);
  return std::strerror(error);
}

// The small stack the child runs on, in the caller's frame: the caller waits until the child has
// exec'd or exited (CLONE_VFORK).
constexpr size_t kChildStackBytes = 16 * 1024;

// Clones the child with every signal blocked in this thread, so that none is handled in the child
// before it has reset its handlers; gives the child's pid, or -1 with errno.
pid_t cloneChild(Child* child) {
  alignas(16) unsigned char stack[kChildStackBytes];
  const uint64_t all = ~uint64_t(0);
  uint64_t previous = 0;
  syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all, &previous, kKernelSignalSetSize);
  const pid_t pid = clone(runChild, stack + sizeof stack, CLONE_VM | CLONE_VFORK | SIGCHLD, child);
  const int error = errno;
  syscall(SYS_rt_sigprocmask, SIG_SETMASK, &previous, nullptr, kKernelSignalSetSize);
  errno = error;
  return pid;
}

// The child's report: true when it exec'd (the pipe closed with nothing written).
bool childExecuted(int report, pid_t pid, std::string* error) {
  int failure[2] = {0, 0};
  ssize_t got;
  while ((got = read(report, failure, sizeof failure)) < 0 && errno == EINTR) {
  }
  if (got != sizeof failure) return true;
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  *error = reasonOf(Stage(failure[0]), failure[1]);
  return false;
}

bool spawn(const WorkerFile& file, const char* mode, int childEnd, Confinement* confinement,
           const std::string& usbmuxdAddress, pid_t* pid, std::string* error) {
  const std::string parent = std::to_string(getpid());
  char* argv[] = {const_cast<char*>(file.path.c_str()), const_cast<char*>(mode),
                  const_cast<char*>(parent.c_str()), nullptr};
  const std::string address = addressEntry(usbmuxdAddress);
  std::vector<char*> envp = workerEnvironment(address);
  // The worker's console goes over its socket; its own standard output is the caller's only in
  // name, so that a taken-over worker cannot print lines that pass for the natives'.
  const int input = clearOfTargets(open("/dev/null", O_RDWR | O_CLOEXEC));
  int report[2] = {-1, -1};
  if (input < 0 || pipe2(report, O_CLOEXEC) != 0 || (report[1] = clearOfTargets(report[1])) < 0) {
    *error = std::strerror(errno);
    for (const int fd : {input, report[0], report[1]}) {
      if (fd >= 0) close(fd);
    }
    return false;
  }
  // A session's worker and the fork server watch the process instead.
  Child child{file.path.c_str(), file.descriptor, argv,      envp.data(),
              childEnd,          input,           report[1], std::strcmp(mode, "--serve") == 0,
              confinement};
  *pid = cloneChild(&child);
  const int cloneError = errno;
  close(input);
  close(report[1]);
  bool started = *pid > 0;
  if (!started) {
    *error = std::strerror(cloneError);
  } else {
    started = childExecuted(report[0], *pid, error);
  }
  close(report[0]);
  return started;
}

bool startFrom(const WorkerFile& file, Worker* worker, std::string* error, const char* mode,
               WorkerConfinement confined, const std::string& waiting = {},
               Confined whose = Confined::Worker, const std::string& usbmuxdAddress = {}) {
  Confinement confinement;
  const bool confining = confined == WorkerConfinement::Full;
  if (confining && !confinement.prepare(file, error, whose, usbmuxdAddress)) return false;
  // The fork server's control socket keeps each request a message of its own.
  const int type = whose == Confined::ForkServer ? SOCK_SEQPACKET : SOCK_STREAM;
  int ends[2];
  if (socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, ends) != 0) {
    *error = std::strerror(errno);
    return false;
  }
  // The calling thread waits on its end with a deadline only; the worker's end blocks.
  if (fcntl(ends[0], F_SETFL, O_NONBLOCK) != 0 || !sendBytes(ends[0], waiting)) {
    *error = std::strerror(errno);
    close(ends[0]);
    close(ends[1]);
    return false;
  }
  const int childEnd = clearOfTargets(ends[1]);
  pid_t pid = -1;
  const bool started =
      childEnd >= 0 &&
      spawn(file, mode, childEnd, confining ? &confinement : nullptr, usbmuxdAddress, &pid, error);
  if (childEnd < 0) *error = std::strerror(errno);
  if (childEnd >= 0) close(childEnd);
  if (!started) {
    close(ends[0]);
    return false;
  }
  worker->pid = pid;
  worker->socket = ends[0];
  return true;
}

int millisecondsUntil(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return int(std::max<long>(0, left.count()));
}

}  // namespace

std::string workerProgram() {
  if (const char* named = std::getenv("TARNWICK_WORKER"); named && *named) return named;
  const std::string folder = folderOfThisLibrary();
  const std::string candidates[] = {folder + "/" + kWorkerName, folder + "/../" + kWorkerName};
  for (const std::string& candidate : candidates) {
    if (access(candidate.c_str(), F_OK) == 0) return candidate;
  }
  return candidates[0];
}

bool startWorker(const std::string& program, Worker* worker, std::string* error, const char* mode,
                 WorkerConfinement confined, const std::string& waiting,
                 const std::string& usbmuxdAddress) {
  WorkerFile file;
  if (!workerFile(program, &file, error)) return false;
  // A call of the library's own worker is forked by the server when one is ready; a stand-in
  // (a test's, a benchmark's wrapper) is what it is only when run by its path.
  const bool forkable =
      !file.standIn && confined == WorkerConfinement::Full && std::strcmp(mode, "--serve") == 0;
  const std::string address = addressEntry(usbmuxdAddress);
  if (forkable && startFromForkServer(file, workerEnvironment(address).data(), waiting,
                                      usbmuxdAddress, worker)) {
    return true;
  }
  return startFrom(file, worker, error, mode, confined, waiting, Confined::Worker, usbmuxdAddress);
}

bool spawnForkServer(const WorkerFile& file, Worker* server, std::string* error) {
  return startFrom(file, server, error, "--fork-server", WorkerConfinement::Full, {},
                   Confined::ForkServer);
}

int killAndReap(Worker* worker) {
  int status = 0;
  if (worker->pid > 0) {
    kill(worker->pid, SIGKILL);
    while (waitpid(worker->pid, &status, 0) < 0 && errno == EINTR) {
    }
    worker->pid = -1;
  }
  if (worker->socket >= 0) close(worker->socket);
  worker->socket = -1;
  return status;
}

bool reapWithin(Worker* worker, int milliseconds, int* status) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  // Woken by the worker's exit itself: a pidfd is readable once its process has ended. ESRCH: it
  // was reaped already, under an ignored SIGCHLD, and waitpid tells so.
  const int process = int(syscall(SYS_pidfd_open, worker->pid, 0));
  const bool watched = process >= 0 || errno == ESRCH;
  if (process >= 0) {
    pollfd ended{process, POLLIN, 0};
    int ready;
    while ((ready = poll(&ended, 1, millisecondsUntil(deadline))) < 0 && errno == EINTR) {
    }
    close(process);
    if (ready <= 0) return false;
  }
  for (;;) {
    const pid_t reaped = waitpid(worker->pid, status, WNOHANG);
    if (reaped == worker->pid) {
      worker->pid = -1;
      return true;
    }
    // A host that ignores SIGCHLD has its children reaped for it: gone, status unknown.
    if (reaped < 0 && errno == ECHILD) {
      *status = 0;
      worker->pid = -1;
      return true;
    }
    if (reaped < 0 && errno != EINTR) return false;
    // Only where there is no pidfd (valgrind, which does not know the call): as before, a poll.
    if (watched || millisecondsUntil(deadline) == 0) return false;
    if (reaped == 0) usleep(100);
  }
}

}  // namespace tw::worker
