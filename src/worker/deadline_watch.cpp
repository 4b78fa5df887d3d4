#include "worker/deadline_watch.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>

#include "worker/protocol.h"

namespace tw::worker {

namespace {

// The longest single poll: a watch without a deadline still wakes now and then.
constexpr std::chrono::milliseconds kLongestPoll(60000);

}  // namespace

DeadlineWatch::DeadlineWatch(int seconds)
    : allowed_(seconds == kNoDeadline ? Clock::duration::max()
                                      : std::chrono::seconds(seconds) +
                                            std::chrono::milliseconds(kDeviceBytesIntervalMs)) {}

// A worker reports only totals that grew; any other is not the device's doing.
void DeadlineWatch::deviceBytes(uint64_t total) {
  if (total <= deviceBytes_) return;
  deviceBytes_ = total;
  silence_ = {};
}

bool DeadlineWatch::waitFor(int fd, short events) {
  for (;;) {
    if (silence_ >= allowed_) {
      overran_ = true;
      return false;
    }
    auto left =
        std::min(kLongestPoll, std::chrono::ceil<std::chrono::milliseconds>(allowed_ - silence_));
    if (interruptCheck_) left = std::min(left, std::chrono::milliseconds(kInterruptCheckMs));
    pollfd watched{fd, events, 0};
    const Clock::time_point started = Clock::now();
    const int ready = poll(&watched, 1, int(left.count()));
    if (allowed_ != Clock::duration::max()) silence_ += Clock::now() - started;
    if (interruptCheck_ && interruptCheck_(interruptContext_)) {
      interrupted_ = true;
      return false;
    }
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return true;  // the read or send reports it
  }
}

bool DeadlineWatch::waitReadable(int fd) { return waitFor(fd, POLLIN); }
bool DeadlineWatch::waitWritable(int fd) { return waitFor(fd, POLLOUT); }

bool waitReadableWithWatch(int fd, void* watch) {
  return static_cast<DeadlineWatch*>(watch)->waitReadable(fd);
}

bool waitWritableWithWatch(int fd, void* watch) {
  return static_cast<DeadlineWatch*>(watch)->waitWritable(fd);
}

}  // namespace tw::worker
