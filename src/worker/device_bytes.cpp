// This file defines read itself: the fortified inline read of the C library's headers would clash.
#undef _FORTIFY_SOURCE

#include "worker/device_bytes.h"

#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "worker/protocol.h"

namespace tw::worker {
namespace {

// What a descriptor number names, learnt at its first counted read and forgotten when it is
// closed, so that a read costs no system call of ours. Numbers past the table are asked each time.
enum Kind : uint8_t { kUnknown, kSocket, kOther };
constexpr int kRememberedDescriptors = 1024;
std::atomic<uint8_t> kinds[kRememberedDescriptors];

constexpr int64_t kReportIntervalNs = int64_t(kDeviceBytesIntervalMs) * 1000000;

std::atomic<uint64_t> received{0};
std::atomic<DeviceBytesReport> reporter{nullptr};
std::atomic<pthread_t> reportingThread{};
// The reporting thread's own.
int64_t lastReportNs = 0;
uint64_t lastReported = 0;
bool reporting = false;

// Read without a system call (the vDSO). Exact, so that bytes not yet reported are less than the
// interval old, which the calling side allows for.
int64_t nowNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

bool askIsSocket(int fd) {
  struct stat status {};
  return fstat(fd, &status) == 0 && S_ISSOCK(status.st_mode);
}

bool isSocket(int fd) {
  if (fd < 0) return false;
  if (fd >= kRememberedDescriptors) return askIsSocket(fd);
  uint8_t kind = kinds[fd].load(std::memory_order_relaxed);
  if (kind == kUnknown) {
    kind = askIsSocket(fd) ? kSocket : kOther;
    kinds[fd].store(kind, std::memory_order_relaxed);
  }
  return kind == kSocket;
}

// What recv received from: a socket, whatever an earlier owner of the number was.
void rememberSocket(int fd) {
  if (fd >= 0 && fd < kRememberedDescriptors &&
      kinds[fd].load(std::memory_order_relaxed) != kSocket) {
    kinds[fd].store(kSocket, std::memory_order_relaxed);
  }
}

void forget(int fd) {
  if (fd >= 0 && fd < kRememberedDescriptors) kinds[fd].store(kUnknown, std::memory_order_relaxed);
}

bool reportingHere() {
  return pthread_equal(pthread_self(), reportingThread.load(std::memory_order_relaxed)) &&
         !reporting;
}

void count(ssize_t got) {
  const auto bytes = uint64_t(got);
  const uint64_t total = received.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  const DeviceBytesReport report = reporter.load(std::memory_order_acquire);
  if (!report || !reportingHere()) return;
  const int64_t now = nowNs();
  if (now - lastReportNs < kReportIntervalNs) return;
  lastReportNs = now;
  lastReported = total;
  // The stack may look at errno after a receive that succeeded; the report's send must not
  // change what it sees.
  const int saved = errno;
  reporting = true;
  report(total);
  reporting = false;
  errno = saved;
}

void countFromSocket(int fd, ssize_t got) {
  if (got <= 0 || fd == kWorkerSocketFd) return;
  rememberSocket(fd);
  count(got);
}

template <typename Function>
Function realFunction(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

void startCountingDeviceBytes(DeviceBytesReport report) {
  received.store(0, std::memory_order_relaxed);
  lastReported = 0;
  lastReportNs = nowNs();
  reportingThread.store(pthread_self(), std::memory_order_relaxed);
  reporter.store(report, std::memory_order_release);
}

uint64_t stopCountingDeviceBytes() {
  reporter.store(nullptr, std::memory_order_release);
  const uint64_t total = received.load(std::memory_order_relaxed);
  return total == lastReported ? 0 : total;
}

}  // namespace tw::worker

// The definitions the device stack's calls bind to. Default visibility: the worker is built with
// hidden symbols, and a hidden definition would bind nothing but the worker's own calls.
extern "C" {

__attribute__((visibility("default"))) ssize_t recv(int fd, void* buffer, size_t length,
                                                    int flags) {
  static const auto real = tw::worker::realFunction<ssize_t (*)(int, void*, size_t, int)>("recv");
  const ssize_t got = real(fd, buffer, length, flags);
  tw::worker::countFromSocket(fd, got);
  return got;
}

__attribute__((visibility("default"))) ssize_t recvfrom(int fd, void* buffer, size_t length,
                                                        int flags, sockaddr* address,
                                                        socklen_t* addressLength) {
  static const auto real =
      tw::worker::realFunction<ssize_t (*)(int, void*, size_t, int, sockaddr*, socklen_t*)>(
          "recvfrom");
  const ssize_t got = real(fd, buffer, length, flags, address, addressLength);
  tw::worker::countFromSocket(fd, got);
  return got;
}

__attribute__((visibility("default"))) ssize_t recvmsg(int fd, msghdr* message, int flags) {
  static const auto real = tw::worker::realFunction<ssize_t (*)(int, msghdr*, int)>("recvmsg");
  const ssize_t got = real(fd, message, flags);
  tw::worker::countFromSocket(fd, got);
  return got;
}

__attribute__((visibility("default"))) ssize_t read(int fd, void* buffer, size_t length) {
  static const auto real = tw::worker::realFunction<ssize_t (*)(int, void*, size_t)>("read");
  const ssize_t got = real(fd, buffer, length);
  if (got > 0 && fd != tw::worker::kWorkerSocketFd && tw::worker::isSocket(fd)) {
    tw::worker::count(got);
  }
  return got;
}

// Forgotten after the close: a number opened again in between is then only asked once more.
__attribute__((visibility("default"))) int close(int fd) {
  static const auto real = tw::worker::realFunction<int (*)(int)>("close");
  const int closed = real(fd);
  tw::worker::forget(fd);
  return closed;
}

}  // extern "C"
