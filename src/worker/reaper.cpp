// The reaper (worker/reaper.h): one thread per process, started at the first worker it is given,
// that polls the pidfds of the workers past their result and a wake-up descriptor for new ones.
#include "worker/reaper.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <new>
#include <vector>

namespace tw::worker {
namespace {

using Clock = std::chrono::steady_clock;

struct Exiting {
  pid_t pid;
  int pidfd;
  Clock::time_point killAt;
};

// Never destroyed: the thread outlives exit's static destructors.
struct Reaper {
  std::mutex lock;
  pid_t process = 0;  // the process the thread runs in; a fork of it starts its own
  int wake = -1;      // an eventfd: a worker was handed over
  std::vector<Exiting> handedOver;
};

Reaper& reaper() {
  static Reaper* const only = new Reaper;
  return *only;
}

// A fork while another thread held the lock leaves it held in the child for ever.
void afterForkInChild() { new (&reaper().lock) std::mutex; }

// Ended already when its pidfd tells so, or killed: reaped now, or by the host (ECHILD).
void reap(const Exiting& worker) {
  while (waitpid(worker.pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  close(worker.pidfd);
}

int millisecondsUntil(Clock::time_point when) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(when - Clock::now());
  return int(std::clamp<long>(left.count() + 1, 0, INT32_MAX));
}

// Each worker reaped as its pidfd tells of its exit; one past its grace killed first.
void reapTheEnded(std::vector<Exiting>* workers, const std::vector<pollfd>& watched) {
  const auto now = Clock::now();
  std::vector<Exiting> running;
  for (size_t i = 0; i < workers->size(); ++i) {
    const Exiting& worker = (*workers)[i];
    if (watched[i + 1].revents) {
      reap(worker);
    } else if (worker.killAt <= now) {
      kill(worker.pid, SIGKILL);  // not reaped yet, so the pid is still this worker's
      reap(worker);
    } else {
      running.push_back(worker);
    }
  }
  workers->swap(running);
}

void takeHandedOver(Reaper& r, std::vector<Exiting>* workers) {
  uint64_t count = 0;
  while (read(r.wake, &count, sizeof count) < 0 && errno == EINTR) {
  }
  std::lock_guard<std::mutex> held(r.lock);
  workers->insert(workers->end(), r.handedOver.begin(), r.handedOver.end());
  r.handedOver.clear();
}

void* reapForEver(void*) {
  Reaper& r = reaper();
  std::vector<Exiting> workers;
  std::vector<pollfd> watched;
  for (;;) {
    watched.assign(1, pollfd{r.wake, POLLIN, 0});
    Clock::time_point next = Clock::time_point::max();
    for (const Exiting& worker : workers) {
      watched.push_back(pollfd{worker.pidfd, POLLIN, 0});
      next = std::min(next, worker.killAt);
    }
    const int timeout = workers.empty() ? -1 : millisecondsUntil(next);
    if (poll(watched.data(), nfds_t(watched.size()), timeout) < 0) continue;  // EINTR
    reapTheEnded(&workers, watched);
    if (watched[0].revents) takeHandedOver(r, &workers);
  }
}

// With every signal blocked: the process's signals are for its own threads.
bool startThread() {
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  pthread_t thread;
  const bool started = pthread_create(&thread, nullptr, reapForEver, nullptr) == 0;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (started) pthread_detach(thread);
  return started;
}

// The thread of this process, started at the first call; false when it cannot be.
bool readyThread(Reaper& r) {
  static const bool forkHandled = pthread_atfork(nullptr, nullptr, afterForkInChild) == 0;
  if (r.process == getpid()) return true;
  // A fork of the process: the thread and the workers handed to it are its parent's.
  for (const Exiting& worker : r.handedOver) close(worker.pidfd);
  r.handedOver.clear();
  if (r.wake >= 0) close(r.wake);
  r.wake = eventfd(0, EFD_CLOEXEC);
  if (!forkHandled || r.wake < 0 || !startThread()) return false;
  r.process = getpid();
  return true;
}

bool handOver(const Exiting& worker) {
  Reaper& r = reaper();
  std::lock_guard<std::mutex> held(r.lock);
  if (!readyThread(r)) return false;
  const uint64_t one = 1;
  if (write(r.wake, &one, sizeof one) != ssize_t(sizeof one)) return false;
  r.handedOver.push_back(worker);  // taken by the thread only under the lock, after the wake-up
  return true;
}

}  // namespace

void reapLater(Worker* worker, int graceMs) {
  if (worker->socket >= 0) close(worker->socket);
  worker->socket = -1;
  if (worker->pid <= 0) return;
  const int pidfd = int(syscall(SYS_pidfd_open, worker->pid, 0));
  const Exiting exiting{worker->pid, pidfd, Clock::now() + std::chrono::milliseconds(graceMs)};
  if (pidfd >= 0 && handOver(exiting)) {
    worker->pid = -1;
    return;
  }
  if (pidfd >= 0) close(pidfd);
  int status = 0;
  if (!reapWithin(worker, graceMs, &status)) killAndReap(worker);
}

}  // namespace tw::worker
