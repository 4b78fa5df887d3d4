#include "link.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "socket_io.h"

namespace devicesim {
namespace {

// A piece is 20 ms of the link's time: a slow link delivers a steady stream (3,000 bytes at a
// time at 150 kB/s) rather than bursts, and a fast one is not held up by system calls.
constexpr uint64_t kPiecesPerSecond = 50;
constexpr size_t kLargestPiece = 64 * 1024;
// The client reads the head of an AFC answer (header and status, 48 bytes) with one receive and
// fails on a short one: an answer's first piece holds it, however slow the link.
constexpr size_t kSmallestPiece = 64;

size_t piece_size_of(const Link& link) {
  if (link.bytes_per_second == 0) return kLargestPiece;
  return static_cast<size_t>(std::clamp<uint64_t>(link.bytes_per_second / kPiecesPerSecond,
                                                  kSmallestPiece, kLargestPiece));
}

std::chrono::nanoseconds crossing_time(size_t length, uint64_t bytes_per_second) {
  return std::chrono::nanoseconds(static_cast<uint64_t>(length) * 1'000'000'000ull /
                                  bytes_per_second);
}

timespec timespec_of(std::chrono::nanoseconds span) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(span);
  return timespec{static_cast<time_t>(seconds.count()),
                  static_cast<long>((span - seconds).count())};
}

}  // namespace

DeviceLink::DeviceLink(const Link& link) : link_(link), piece_size_(piece_size_of(link)) {}

DeviceLink::Clock::time_point DeviceLink::book(size_t length) {
  const std::chrono::nanoseconds crossing = crossing_time(length, link_.bytes_per_second);
  const std::chrono::nanoseconds piece = crossing_time(piece_size_, link_.bytes_per_second);
  std::lock_guard<std::mutex> lock(mutex_);
  // A link that fell behind by less than a piece (a writer woken late, an answer's turnaround)
  // keeps its schedule, so oversleeping does not slow the stream; however long it stood idle, it
  // saves up no more than that one piece.
  free_at_ = std::max(free_at_, Clock::now() - piece) + crossing;
  return free_at_;
}

size_t TunnelSocket::read_some(void* buffer, size_t length) {
  const size_t got = read_some_fd(fd_, buffer, length);
  if (got > 0) answering_ = false;
  return got;
}

bool TunnelSocket::read_exact(void* buffer, size_t length) {
  auto* bytes = static_cast<char*>(buffer);
  for (size_t done = 0; done < length;) {
    const size_t got = read_some(bytes + done, length - done);
    if (got == 0) return false;
    done += got;
  }
  return true;
}

bool TunnelSocket::write_all(const void* data, size_t length) {
  if (!link_) return write_all_fd(fd_, data, length);
  return write_over_link(static_cast<const char*>(data), length);
}

bool TunnelSocket::write_over_link(const char* bytes, size_t length) {
  if (!answering_) {
    answering_ = true;
    if (!wait_until(DeviceLink::Clock::now() + link_->latency())) return false;
  }
  if (!link_->rate_limited()) return write_all_fd(fd_, bytes, length);
  while (length > 0) {
    const size_t piece = std::min(length, link_->piece_size());
    if (!wait_until(link_->book(piece)) || !write_all_fd(fd_, bytes, piece)) return false;
    bytes += piece;
    length -= piece;
  }
  return true;
}

bool TunnelSocket::wait_until(DeviceLink::Clock::time_point deadline) const {
  for (;;) {
    const auto remaining = deadline - DeviceLink::Clock::now();
    if (remaining <= remaining.zero()) return true;
    const timespec timeout = timespec_of(remaining);
    // No events asked for: only a hang-up (the peer closed, or the socket was shut down) wakes it.
    pollfd watched{fd_, 0, 0};
    const int woken = ppoll(&watched, 1, &timeout, nullptr);
    if (woken > 0) return false;
    if (woken < 0 && errno != EINTR) return false;
  }
}

}  // namespace devicesim
