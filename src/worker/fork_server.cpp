// The calling side of the fork server (worker/fork_server.h): the thread that starts and reaps the
// server, and the request of one call's worker.
#include "worker/fork_server.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "worker/protocol.h"

namespace tw::worker {
namespace {

// A server that neither forks nor refuses within this is taken for stuck, and killed.
constexpr int kForkAnswerMs = 5000;

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() { close(fd_); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};
using Control = std::shared_ptr<const Descriptor>;

// The one server of this process, and its thread. Never destroyed: the thread outlives exit's
// static destructors.
struct Keeper {
  std::mutex lock;
  std::condition_variable changed;
  pid_t process = 0;  // the process the thread runs in; a fork of it starts its own
  WorkerFile wanted;  // a start asked of the thread (descriptor -1: none)
  WorkerFile serving;
  pid_t server = -1;
  Control control;  // null while no server is ready; callers hold it while they send
};

Keeper& keeper() {
  static Keeper* const only = new Keeper;
  return *only;
}

// A fork while another thread held the lock leaves it held in the child for ever.
void afterForkInChild() {
  Keeper& k = keeper();
  new (&k.lock) std::mutex;
  new (&k.changed) std::condition_variable;
}

// By its pidfd: a host that ignores SIGCHLD has waitpid wait for all of its children instead.
void waitForExit(pid_t pid) {
  const int process = int(syscall(SYS_pidfd_open, pid, 0));
  if (process >= 0) {
    pollfd ended{process, POLLIN, 0};
    while (poll(&ended, 1, -1) < 0 && errno == EINTR) {
    }
    close(process);
  }
  // Ended already when the pidfd tells so: reaped now, or for the host (ECHILD).
  while (waitpid(pid, nullptr, process >= 0 ? WNOHANG : 0) < 0 && errno == EINTR) {
  }
}

void runServer(Keeper& k, std::unique_lock<std::mutex>& held, const WorkerFile& file) {
  held.unlock();
  Worker server;
  std::string error;
  const bool started = spawnForkServer(file, &server, &error);
  held.lock();
  if (!started) return;
  k.serving = file;
  k.server = server.pid;
  k.control = std::make_shared<const Descriptor>(server.socket);
  k.changed.notify_all();
  held.unlock();
  waitForExit(server.pid);
  held.lock();
  k.server = -1;
  k.control.reset();
  k.changed.notify_all();
}

// The server's parent: its children's PR_SET_PDEATHSIG fires when this thread ends, which is when
// the process does.
void* keep(void*) {
  Keeper& k = keeper();
  std::unique_lock<std::mutex> held(k.lock);
  for (;;) {
    k.changed.wait(held, [&k] { return k.wanted.descriptor >= 0; });
    const WorkerFile file = k.wanted;
    k.wanted = WorkerFile();
    runServer(k, held, file);
  }
}

// With every signal blocked: the process's signals are for its own threads.
bool startKeeper() {
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  pthread_t thread;
  const bool started = pthread_create(&thread, nullptr, keep, nullptr) == 0;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (started) pthread_detach(thread);
  return started;
}

// The server ready for file, or null, after asking for one.
Control readyServer(const WorkerFile& file) {
  static const bool forkHandled = pthread_atfork(nullptr, nullptr, afterForkInChild) == 0;
  Keeper& k = keeper();
  std::lock_guard<std::mutex> held(k.lock);
  if (k.process != getpid()) {
    // A fork of the process: the server and thread are its parent's. Only the copy of the
    // control socket is this process's to close.
    k.control.reset();
    k.server = -1;
    k.wanted = WorkerFile();
    if (!forkHandled || !startKeeper()) return nullptr;
    k.process = getpid();
  }
  if (k.control && k.serving.descriptor == file.descriptor && k.serving.path == file.path) {
    return k.control;
  }
  if (k.control && k.server > 0) {
    kill(k.server, SIGKILL);  // one for another worker file: the thread starts the one asked
    k.control.reset();
  }
  if (k.wanted.descriptor < 0) {
    k.wanted = file;
    k.changed.notify_all();
  }
  return nullptr;
}

// A server that lost a request is not asked again: its thread reaps it and starts another.
void serverLost(const Control& control) {
  Keeper& k = keeper();
  std::lock_guard<std::mutex> held(k.lock);
  if (k.control != control) return;
  if (k.server > 0) kill(k.server, SIGKILL);
  k.control.reset();
  if (k.wanted.descriptor < 0) {
    k.wanted = k.serving;
    k.changed.notify_all();
  }
}

std::string environmentBlock(char* const* environment) {
  std::string block;
  for (char* const* entry = environment; *entry; ++entry) block.append(*entry).push_back('\0');
  if (block.empty()) block.push_back('\0');  // a message of no bytes reads as the end
  return block;
}

bool sendRequest(int control, const std::string& payload, const std::vector<int>& fds) {
  iovec data{const_cast<char*>(payload.data()), payload.size()};
  alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int) * kForkRequestMostDescriptors)] = {};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = space;
  message.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
  cmsghdr* part = CMSG_FIRSTHDR(&message);
  part->cmsg_level = SOL_SOCKET;
  part->cmsg_type = SCM_RIGHTS;
  part->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
  std::memcpy(CMSG_DATA(part), fds.data(), sizeof(int) * fds.size());
  ssize_t sent;
  while ((sent = sendmsg(control, &message, MSG_DONTWAIT | MSG_NOSIGNAL)) < 0 && errno == EINTR) {
  }
  return sent == ssize_t(payload.size());
}

enum class Answer { Confined, Refused, Lost };

// The report pipe read to its end: the child's pid from the server, and whether the child
// entered its confinement (the pipe closes with nothing more).
Answer readAnswer(int report, pid_t* child) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kForkAnswerMs);
  bool refused = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd readable{report, POLLIN, 0};
    const int ready = poll(&readable, 1, int(std::max<long>(0, left.count())));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return Answer::Lost;
    ForkRecord record{};
    const ssize_t got = read(report, &record, sizeof record);
    if (got < 0 && errno == EINTR) continue;
    if (got == 0) return *child > 0 ? (refused ? Answer::Refused : Answer::Confined) : Answer::Lost;
    if (got != sizeof record) return Answer::Lost;
    if (record.kind == ForkReport::Forked && record.value > 0) *child = pid_t(record.value);
    if (record.kind == ForkReport::ForkFailed) return Answer::Refused;
    if (record.kind == ForkReport::NotConfined) refused = true;
  }
}

void endChild(pid_t child) {
  if (child <= 0) return;
  kill(child, SIGKILL);
  while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// One request on control; the worker's pid and socket once its child is confined.
bool forkFrom(const Control& control, const WorkerFile& file, char* const* environment,
              const std::string& waiting, const std::string& usbmuxdAddress, Worker* worker) {
  Confinement confinement;
  std::string error;
  // The spawn reports why.
  if (!confinement.prepare(file, &error, Confined::Worker, usbmuxdAddress)) return false;
  int call[2] = {-1, -1}, report[2] = {-1, -1};
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, call) != 0) return false;
  // The calling thread waits on its end with a deadline only; the worker's end blocks.
  // The child reads its call only once confined; sent now, it is there when the child looks.
  if (fcntl(call[0], F_SETFL, O_NONBLOCK) != 0 || !sendBytes(call[0], waiting) ||
      pipe2(report, O_CLOEXEC) != 0) {
    close(call[0]);
    close(call[1]);
    return false;
  }
  std::vector<int> fds = {call[1], report[1], STDERR_FILENO};
  if (confinement.ruleset() >= 0) fds.push_back(confinement.ruleset());
  const bool sent = sendRequest(control->get(), environmentBlock(environment), fds);
  const int sendError = errno;
  close(call[1]);
  close(report[1]);
  pid_t child = -1;
  const Answer answer = sent ? readAnswer(report[0], &child) : Answer::Lost;
  close(report[0]);
  if (answer != Answer::Confined) {
    // A full queue is a busy server, not a lost one.
    if (answer == Answer::Lost && (sent || sendError != EAGAIN)) serverLost(control);
    endChild(child);
    close(call[0]);
    return false;
  }
  worker->pid = child;
  worker->socket = call[0];
  return true;
}

}  // namespace

bool startFromForkServer(const WorkerFile& file, char* const* environment,
                         const std::string& waiting, const std::string& usbmuxdAddress,
                         Worker* worker) {
  const Control control = readyServer(file);
  return control && forkFrom(control, file, environment, waiting, usbmuxdAddress, worker);
}

pid_t forkServerPid(int waitMs) {
  Keeper& k = keeper();
  std::unique_lock<std::mutex> held(k.lock);
  if (k.process == getpid()) {
    k.changed.wait_for(held, std::chrono::milliseconds(waitMs), [&k] { return bool(k.control); });
  }
  return k.process == getpid() && k.control ? k.server : -1;
}

}  // namespace tw::worker
