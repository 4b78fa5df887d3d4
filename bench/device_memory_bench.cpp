// The virtual device stays flat under load: the tarnwick-devicesim program, as the Java tests and
// the demo run it, serves four copies of the sample device; four threads of the VM call every
// native on a device of their own, in-process, 5,000 calls in all, and the program's resident set
// is read after call 1,000 (the warm-up: its threads, malloc's arenas and the devices' lasting
// state are made by then) and after call 5,000. Whatever the device keeps per connection or
// request shows as growth between the two: while the program kept its transcript it grew by some
// 13 kB a call, 50 MB over these 4,000 calls.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "native_calls.h"
#include "report.h"
#include "support/device_process.h"
#include "support/jvm.h"
#include "support/temp_directory.h"
#include "support/virtual_device.h"

namespace {

using tw_bench::ReportRow;

constexpr int kThreads = 4;
constexpr int kWarmupCalls = 1000;
constexpr int kCalls = 5000;
constexpr int kSmokeWarmupCalls = 50;
constexpr int kSmokeCalls = 150;
// Growth the device may show after warm-up: measured +0.9 MiB once it keeps nothing per call (what
// remains is malloc's arenas settling and the service ports StartService hands out, which stay
// valid, some 80 bytes each); 3 MiB is 750 bytes a call, a seventeenth of what the kept
// transcript cost.
constexpr double kMostGrowthMiB = 3;

// The process serving USBMUXD_SOCKET_ADDRESS, as the kernel names the peer of a connection to it.
pid_t devicePid() {
  const char* address = std::getenv("USBMUXD_SOCKET_ADDRESS");
  if (!address || std::strncmp(address, "UNIX:", 5) != 0) {
    throw std::runtime_error("no virtual device socket in USBMUXD_SOCKET_ADDRESS");
  }
  sockaddr_un peer{};
  peer.sun_family = AF_UNIX;
  std::strncpy(peer.sun_path, address + 5, sizeof peer.sun_path - 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ucred credentials{};
  socklen_t length = sizeof credentials;
  const bool known = fd >= 0 &&
                     connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0 &&
                     getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0;
  if (fd >= 0) close(fd);
  if (!known) throw std::runtime_error("cannot tell which process serves the virtual device");
  return credentials.pid;
}

double residentMiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024;
  }
  throw std::runtime_error("no VmRSS for process " + std::to_string(pid));
}

// Every thread calls its device's natives in turn until the calls made by all reach total.
void callUntil(int total) {
  std::atomic<int> made{0};
  std::atomic<bool> failed{false};
  std::string failure;
  std::vector<std::thread> threads;
  for (int index = 0; index < kThreads; ++index) {
    threads.emplace_back([&, index] {
      tw_test::TempDirectory scratch("tw-bench-memory-");
      JNIEnv* env = tw_test::jvmEnv();
      const std::vector<tw_bench::NativeCall> natives =
          tw_bench::everyNative(env, tw_test::numberedUdid(index), scratch.path());
      for (size_t next = 0; !failed && made.fetch_add(1) < total; ++next) {
        const tw_bench::NativeCall& native = natives[next % natives.size()];
        if (!native.call() && !failed.exchange(true)) failure = native.name + " failed";
      }
      tw_test::detachFromJvm();
    });
  }
  for (std::thread& thread : threads) thread.join();
  if (failed) throw std::runtime_error(failure);
}

std::string format(const char* pattern, double value) {
  char text[64];
  std::snprintf(text, sizeof text, pattern, value);
  return text;
}

std::vector<ReportRow> runDeviceMemory(JNIEnv*, bool smoke) {
  const int warmup = smoke ? kSmokeWarmupCalls : kWarmupCalls;
  const int calls = smoke ? kSmokeCalls : kCalls;
  const std::string served = std::getenv("USBMUXD_SOCKET_ADDRESS");
  std::vector<std::string> udids;
  for (int index = 0; index < kThreads; ++index) udids.push_back(tw_test::numberedUdid(index));
  tw_test::DeviceProcess program(udids);
  const pid_t device = devicePid();
  tw_bench::useWorker(false);
  callUntil(warmup);
  const double warm = residentMiB(device);
  callUntil(calls - warmup);
  const double after = residentMiB(device);
  const double growth = after - warm;
  setenv("USBMUXD_SOCKET_ADDRESS", served.c_str(), 1);
  return {{"device resident set at call " + std::to_string(calls) + " / " + std::to_string(warmup),
           format("%.1f MiB", after), format("%.1f MiB", warm), format("%+.1f MiB", growth),
           format("<= +%.0f MiB", kMostGrowthMiB), growth <= kMostGrowthMiB},
          {"  kept per call after warm-up", format("%.0f B", growth * 1048576 / (calls - warmup)),
           "", "", "", std::nullopt}};
}

}  // namespace

TW_REPORT(deviceMemory) {
  tw_bench::Report r;
  r.name = "virtual device's memory, 5,000 calls";
  // Served, but unused: the calls go to the program.
  r.devices = [] { return tw_test::numberedDevices(1); };
  r.run = runDeviceMemory;
  return r;
}
