#include "worker/deadline_watch.h"

#include <poll.h>

#include <cerrno>

#include "worker/process.h"

namespace tw::worker {
namespace {

// How often a waiting parent looks at the worker's progress.
constexpr int kWatchIntervalMs = 100;

}  // namespace

bool DeadlineWatch::waitReadable(int fd) {
  for (;;) {
    pollfd watched{fd, POLLIN, 0};
    const int ready = poll(&watched, 1, kWatchIntervalMs);
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return true;  // the read reports it
    if (!stillWithinDeadline()) return false;
  }
}

// A worker whose reads have not grown for the deadline has been waiting on a silent device. Its
// reads are its rchar less what the parent sent it.
bool DeadlineWatch::stillWithinDeadline() {
  uint64_t read = 0;
  if (bytesRead(pid_, &read)) {
    const int64_t progress = int64_t(read) - int64_t(sent_);
    if (progress > mostProgress_) {
      mostProgress_ = progress;
      activity();
    }
  }
  overran_ = Clock::now() - last_ > deadline_;
  return !overran_;
}

bool waitWithWatch(int fd, void* watch) {
  return static_cast<DeadlineWatch*>(watch)->waitReadable(fd);
}

}  // namespace tw::worker
