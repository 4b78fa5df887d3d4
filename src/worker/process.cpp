#include "worker/process.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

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

// The child's end must not be kWorkerSocketFd already: dup2 onto itself would keep close-on-exec.
int childEndAwayFromTarget(int fd) {
  if (fd != kWorkerSocketFd) return fd;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, kWorkerSocketFd + 1);
  close(fd);
  return moved;
}

bool spawn(const std::string& program, const char* mode, int childEnd, pid_t* pid,
           std::string* error) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_adddup2(&actions, childEnd, kWorkerSocketFd);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // The VM blocks signals in its threads; the worker starts with none blocked. Signals the host
  // ignores stay ignored, as they are for the stack in-process (handlers end with the exec).
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  const std::string parent = std::to_string(getpid());
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(mode),
                  const_cast<char*>(parent.c_str()), nullptr};
  const int failed = posix_spawn(pid, program.c_str(), &actions, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (failed) *error = std::strerror(failed);
  return failed == 0;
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

bool startWorker(const std::string& program, Worker* worker, std::string* error, const char* mode) {
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    *error = std::strerror(errno);
    return false;
  }
  // The calling thread waits on its end with a deadline only; the worker's end blocks.
  if (fcntl(ends[0], F_SETFL, O_NONBLOCK) != 0) {
    *error = std::strerror(errno);
    close(ends[0]);
    close(ends[1]);
    return false;
  }
  const int childEnd = childEndAwayFromTarget(ends[1]);
  if (childEnd < 0) {
    *error = std::strerror(errno);
    close(ends[0]);
    return false;
  }
  pid_t pid = -1;
  const bool started = spawn(program, mode, childEnd, &pid, error);
  close(childEnd);
  if (!started) {
    close(ends[0]);
    return false;
  }
  worker->pid = pid;
  worker->socket = ends[0];
  return true;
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
  for (int waited = 0;; ++waited) {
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
    if (waited >= milliseconds * 10) return false;
    usleep(100);
  }
}

}  // namespace tw::worker
