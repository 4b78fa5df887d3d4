// The fork server's side (worker/fork_server.h): one thread, a poll on the control socket and on
// the calling process, and a fork for each request.
#include <fcntl.h>
#include <linux/close_range.h>
#include <openssl/ssl.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "worker/fork_server.h"
#include "worker/protocol.h"
#include "worker/worker_env.h"

namespace tw::worker {
namespace {

constexpr int kLostCaller = 70;  // as worker_env.cpp's

struct Request {
  std::string environment;
  int call = -1;
  int report = -1;
  int error = -1;
  int ruleset = -1;
};

void closeRequest(const Request& request) {
  for (const int fd : {request.call, request.report, request.error, request.ruleset}) {
    if (fd >= 0) close(fd);
  }
}

std::vector<int> descriptorsOf(msghdr* message) {
  std::vector<int> received;
  for (cmsghdr* part = CMSG_FIRSTHDR(message); part; part = CMSG_NXTHDR(message, part)) {
    if (part->cmsg_level != SOL_SOCKET || part->cmsg_type != SCM_RIGHTS) continue;
    const size_t count = (part->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    const auto* fds = reinterpret_cast<const int*>(CMSG_DATA(part));
    received.insert(received.end(), fds, fds + count);
  }
  return received;
}

enum class Got { Request, Dropped, Closed };

// A request whole, or dropped: cut short, or with another count of descriptors.
Got receive(int control, Request* request) {
  std::string payload(kMaxForkRequestBytes, '\0');
  alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int) * kForkRequestMostDescriptors)];
  iovec data{payload.data(), payload.size()};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = space;
  message.msg_controllen = sizeof space;
  ssize_t got;
  while ((got = recvmsg(control, &message, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
  }
  if (got <= 0) return got < 0 && errno == EAGAIN ? Got::Dropped : Got::Closed;
  const std::vector<int> fds = descriptorsOf(&message);
  const bool whole = !(message.msg_flags & (MSG_TRUNC | MSG_CTRUNC));
  if (!whole || fds.size() < size_t(kForkRequestLeastDescriptors)) {
    for (const int fd : fds) close(fd);
    return Got::Dropped;
  }
  payload.resize(size_t(got));
  request->environment = std::move(payload);
  request->call = fds[0];
  request->report = fds[1];
  request->error = fds[2];
  if (fds.size() > 3) request->ruleset = fds[3];
  return Got::Request;
}

void report(int pipe, ForkReport kind, int value) {
  const ForkRecord record{kind, int32_t(value)};
  while (write(pipe, &record, sizeof record) < 0 && errno == EINTR) {
  }
}

// The caller's environment, as a spawned worker gets it: the child's settings are the caller's
// now, not the server's from when it started. The strings stay: putenv keeps them.
void adoptEnvironment(std::string* entries) {
  clearenv();
  for (size_t at = 0; at < entries->size();) {
    const size_t end = entries->find('\0', at);
    if (end == std::string::npos) break;
    if (end > at) putenv(&(*entries)[at]);
    at = end + 1;
  }
}

// Every descriptor from 4 on but the two given.
void closeAllAbove3But(int a, int b) {
  int keep[2] = {std::min(a, b), std::max(a, b)};
  unsigned first = kWorkerSocketFd + 1;
  for (const int fd : keep) {
    if (fd < int(first)) continue;
    if (fd > int(first)) close_range(first, unsigned(fd) - 1, 0);
    first = unsigned(fd) + 1;
  }
  close_range(first, ~0U, 0);
}

// The child, from its fork to its call: the server's descriptors gone, confined, and only then
// reading its call; its exit status is its call's.
[[noreturn]] void becomeCallWorker(Request* request, pid_t caller) {
  // The parent thread is the library's server thread, which lives as long as the caller.
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != caller) _exit(kLostCaller);
  adoptEnvironment(&request->environment);
  if (dup3(request->call, kWorkerSocketFd, 0) < 0 || dup3(request->error, STDERR_FILENO, 0) < 0) {
    report(request->report, ForkReport::NotConfined, errno);
    _exit(127);
  }
  closeAllAbove3But(request->report, request->ruleset);
  Confinement confinement;
  std::string error;
  const int entered = confinement.adopt(request->ruleset, &error) ? confinement.enter() : EPERM;
  if (entered != 0) {
    report(request->report, ForkReport::NotConfined, entered);
    _exit(127);
  }
  close(request->report);
  const int status = serveCall(kWorkerSocketFd);
  // Past its result only the reaping thread waits for this exit, but the CPU it takes is the
  // next call's. exit() would first undo, handler by handler, what the server set up for every
  // child (OpenSSL's caches above all), which the kernel frees at once; the leak check of the
  // sanitizer build still runs.
#if defined(__SANITIZE_ADDRESS__)
  __lsan_do_leak_check();
#endif
  _exit(status);
}

// 0 in the child, its pid in the server, or -1 with errno. Not glibc's fork: it takes no
// CLONE_PARENT. The server has one thread and no lock held here, so nothing fork() would reset
// for the child is in use.
pid_t forkAsCallersChild() { return pid_t(syscall(SYS_clone, CLONE_PARENT | SIGCHLD, 0, 0, 0, 0)); }

// What makes the first TLS connection of a fresh worker slow is OpenSSL's first context in the
// process (its algorithms fetched and cached): paid here once, for every child.
void warmTls() {
  OPENSSL_init_ssl(0, nullptr);
  if (SSL_CTX* context = SSL_CTX_new(TLS_method())) {
    if (SSL* connection = SSL_new(context)) SSL_free(connection);
    SSL_CTX_free(context);
  }
}

}  // namespace

int serveForks(pid_t caller) {
  const int process = int(syscall(SYS_pidfd_open, caller, 0));
  if (process < 0 || getppid() != caller) return kLostCaller;
  warmTls();
  prepareWorkerFilter();
  pollfd watched[2] = {{kWorkerSocketFd, POLLIN, 0}, {process, POLLIN, 0}};
  for (;;) {
    if (poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return kLostCaller;
    }
    if (watched[1].revents) return 0;  // the caller has ended
    if (!watched[0].revents) continue;
    Request request;
    const Got got = receive(kWorkerSocketFd, &request);
    if (got == Got::Closed) return 0;
    if (got == Got::Dropped) continue;
    const pid_t child = forkAsCallersChild();
    if (child == 0) {
      close(process);
      close(kWorkerSocketFd);  // the control socket, before anything else of the child's
      becomeCallWorker(&request, caller);
    }
    report(request.report, child > 0 ? ForkReport::Forked : ForkReport::ForkFailed,
           child > 0 ? child : errno);
    closeRequest(request);
  }
}

}  // namespace tw::worker
