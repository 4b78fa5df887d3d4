// The USB link between the host and one device (DeviceDescription::link), and the device's end of
// each tunnel, whose writes cross it.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>

#include "devicesim/devicesim.h"

namespace devicesim {

// Longer latencies would only hang the client (and overflow the clock's arithmetic).
constexpr std::chrono::microseconds kLongestLatency = std::chrono::hours(1);
inline bool latency_in_range(std::chrono::microseconds latency) {
  return latency >= latency.zero() && latency <= kLongestLatency;
}

// One per device, shared by all its tunnels as they share one cable: pieces are booked on it in
// turn, so a small answer on one tunnel goes out between the pieces of a long one on another.
class DeviceLink {
 public:
  using Clock = std::chrono::steady_clock;

  explicit DeviceLink(const Link& link);
  DeviceLink(const DeviceLink&) = delete;
  DeviceLink& operator=(const DeviceLink&) = delete;

  std::chrono::microseconds latency() const { return link_.latency; }
  bool rate_limited() const { return link_.bytes_per_second != 0; }
  // The most bytes that one booking carries.
  size_t piece_size() const { return piece_size_; }
  // Books length bytes (at most piece_size()) after everything booked before; returns when their
  // last byte has crossed the link, the moment to hand them to the socket.
  Clock::time_point book(size_t length);

 private:
  const Link link_;
  const size_t piece_size_;
  std::mutex mutex_;
  Clock::time_point free_at_;  // when the link has carried every booked byte
};

// A device tunnel's socket: reads and writes of the accepted socket, the writes over the device's
// link when it has one (null: straight to the socket, as fast as the host takes them).
class TunnelSocket {
 public:
  TunnelSocket(int fd, DeviceLink* link) : fd_(fd), link_(link) {}

  int fd() const { return fd_; }
  size_t read_some(void* buffer, size_t length);  // 0 at end of stream or error
  bool read_exact(void* buffer, size_t length);   // false at end of stream or error
  // False when the peer is gone, or the socket was shut down while the link held the bytes.
  bool write_all(const void* data, size_t length);

 private:
  bool write_over_link(const char* bytes, size_t length);
  // Sleeps until the deadline, or until the socket hangs up (false): a stopping Simulator shuts
  // every socket down and must not wait for a slow link.
  bool wait_until(DeviceLink::Clock::time_point deadline) const;

  int fd_;
  DeviceLink* link_;
  // A write since the last read: it goes on with the same answer, which waited for the latency.
  bool answering_ = false;
};

}  // namespace devicesim
