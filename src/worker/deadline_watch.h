// The deadline of a forwarded call, as the calling side keeps it: a call whose device has sent
// nothing for the deadline, while the calling side waits on its worker, is ended.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace tw::worker {

class DeadlineWatch {
 public:
  using Clock = std::chrono::steady_clock;

  DeadlineWatch(pid_t pid, int seconds) : pid_(pid), deadline_(std::chrono::seconds(seconds)) {}
  void sent(size_t bytes) { sent_ += bytes; }
  void activity() { last_ = Clock::now(); }
  bool overran() const { return overran_; }
  int seconds() const {
    return int(std::chrono::duration_cast<std::chrono::seconds>(deadline_).count());
  }

  // Waits until fd is readable; false once the deadline has passed.
  bool waitReadable(int fd);

 private:
  bool stillWithinDeadline();

  pid_t pid_;
  Clock::duration deadline_;
  Clock::time_point last_ = Clock::now();
  uint64_t sent_ = 0;
  int64_t mostProgress_ = INT64_MIN;
  bool overran_ = false;
};

// A MessageReader's wait (protocol.h) on the watch given as its context.
bool waitWithWatch(int fd, void* watch);

}  // namespace tw::worker
