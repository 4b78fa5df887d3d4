// The deadline of a forwarded call, as the calling side keeps it: a call whose device has sent
// nothing for the deadline is ended. What the device sent is the running total of bytes the
// worker received on its device sockets, which the worker reports (Op::DeviceBytes); only a
// total that grows is news of the device. The device's silence is counted only while the calling
// side waits on its worker, to read or to send: time it spends serving the worker (a slow Java
// listener, a console that blocks) is not the device's.
#pragma once

#include <chrono>
#include <cstdint>

namespace tw::worker {

// How often a watch with an interrupt check wakes to ask it, at most.
inline constexpr int kInterruptCheckMs = 100;

// A watch of this many seconds never overruns: the call lasts until its caller ends it.
inline constexpr int kNoDeadline = 0;

class DeadlineWatch {
 public:
  using Clock = std::chrono::steady_clock;

  explicit DeadlineWatch(int seconds);
  // A total the worker reported.
  void deviceBytes(uint64_t total);
  uint64_t deviceBytes() const { return deviceBytes_; }
  bool overran() const { return overran_; }
  // Asked at every wake, at least every kInterruptCheckMs, while the watch waits: true ends the
  // wait as interrupted. Null: waits are not interrupted.
  using InterruptCheck = bool (*)(void* context);
  void checkInterrupts(InterruptCheck check, void* context) {
    interruptCheck_ = check;
    interruptContext_ = context;
  }
  bool interrupted() const { return interrupted_; }

  // Wait until fd is readable or writable; false once the device has been silent too long.
  bool waitReadable(int fd);
  bool waitWritable(int fd);

 private:
  bool waitFor(int fd, short events);

  // The deadline, and the time a report of bytes that came just before it may still take.
  Clock::duration allowed_;
  Clock::duration silence_{};
  uint64_t deviceBytes_ = 0;
  bool overran_ = false;
  InterruptCheck interruptCheck_ = nullptr;
  void* interruptContext_ = nullptr;
  bool interrupted_ = false;
};

// A MessageReader's and a send's waits (protocol.h) on the watch given as their context.
bool waitReadableWithWatch(int fd, void* watch);
bool waitWritableWithWatch(int fd, void* watch);

}  // namespace tw::worker
