// The device watch: how soon its listener hears of a device plugged into usbmuxd (the virtual
// device's "attach" on its standard input, to the listener's ATTACHED), and whether a thousand
// plug-ins and pull-outs on one watch leave the calling process (its resident set, its Java heap
// after a collection, its descriptors) and the virtual device (its descriptors) where they began.
// The watch reaches the virtual device by the address it is given, so that its worker's
// confinement admits that address as a per-watch usbmuxd's.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "report.h"
#include "support/jvm.h"
#include "support/temp_directory.h"

namespace {

using Clock = std::chrono::steady_clock;
using tw_bench::ReportRow;

constexpr char kProbe[] = "org/tarnwick/device/WatchProbe";
constexpr char kIpadUdid[] = "fedcba9876543210fedcba9876543210fedcba98";
constexpr int kTimedAttaches = 50;
constexpr int kCycles = 1000;
constexpr double kMostLatencyMs = 20;
// The VM's own heap and compiler move its resident set by a few MiB between two readings.
constexpr double kMostResidentGrowthMiB = 8;
constexpr double kMostHeapGrowthMiB = 1;

// tarnwick-devicesim with its standard input and output on pipes.
class CommandedDevice {
 public:
  CommandedDevice(const std::string& socket, const std::string& device) {
    int input[2], output[2];
    if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0) {
      throw std::runtime_error("cannot make the virtual device's pipes");
    }
    pid_ = fork();
    if (pid_ == 0) {
      dup2(input[0], STDIN_FILENO);
      dup2(output[1], STDOUT_FILENO);
      execl(TW_SIM_PROGRAM, TW_SIM_PROGRAM, socket.c_str(), device.c_str(), nullptr);
      _exit(127);
    }
    close(input[0]);
    close(output[1]);
    commands_ = fdopen(input[1], "w");
    answers_ = fdopen(output[0], "r");
    if (pid_ < 0 || !commands_ || !answers_ || line().rfind("tarnwick-devicesim: listening", 0)) {
      throw std::runtime_error("the virtual device did not start");
    }
  }
  ~CommandedDevice() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    fclose(commands_);
    fclose(answers_);
  }

  void send(const std::string& command) {
    std::fprintf(commands_, "%s\n", command.c_str());
    std::fflush(commands_);
  }
  void expectOk() {
    const std::string answer = line();
    if (answer != "ok\n") throw std::runtime_error("the virtual device answered " + answer);
  }
  int descriptors() const { return descriptorsOf("/proc/" + std::to_string(pid_) + "/fd"); }

  static int descriptorsOf(const std::string& folder) {
    int count = 0;
    if (DIR* fds = opendir(folder.c_str())) {
      while (const dirent* entry = readdir(fds)) count += entry->d_name[0] != '.';
      closedir(fds);
    }
    return count;
  }

 private:
  std::string line() {
    char text[512] = {};
    return fgets(text, sizeof text, answers_) ? text : "";
  }

  pid_t pid_ = -1;
  FILE* commands_ = nullptr;
  FILE* answers_ = nullptr;
};

std::string probe(JNIEnv* env, const char* name, const char* signature,
                  const std::vector<std::string>& args) {
  jclass type = env->FindClass(kProbe);
  if (!type) throw std::runtime_error(std::string(kProbe) + " is not on the class path");
  jmethodID method = env->GetStaticMethodID(type, name, signature);
  std::vector<jvalue> values;
  for (const std::string& arg : args) {
    jvalue value;
    value.l = tw_test::javaString(env, arg.c_str());
    values.push_back(value);
  }
  jobject result = nullptr;
  if (std::string(signature).back() == 'V') {
    env->CallStaticVoidMethodA(type, method, values.data());
  } else {
    result = env->CallStaticObjectMethodA(type, method, values.data());
  }
  if (env->ExceptionCheck()) {
    throw std::runtime_error(std::string("WatchProbe.") + name + " threw " +
                             tw_test::takeException(env));
  }
  std::string text = result ? tw_test::toText(env, result) : "";
  for (jvalue& value : values) env->DeleteLocalRef(value.l);
  env->DeleteLocalRef(result);
  env->DeleteLocalRef(type);
  return text;
}

// When the listener heard of the next event, on the monotonic clock the VM's nanoTime reads.
Clock::time_point told(JNIEnv* env) {
  const std::string nanos =
      probe(env, "nextTime", "(Ljava/lang/String;)Ljava/lang/String;", {"5000"});
  if (nanos == "none") {
    throw std::runtime_error(
        "the watch told nothing within 5 s; it logged: " +
        probe(env, "nextWarning", "(Ljava/lang/String;)Ljava/lang/String;", {"0"}));
  }
  return Clock::time_point(std::chrono::nanoseconds(std::stoll(nanos)));
}

// Plugs the iPad in and pulls it out again; how long its ATTACHED took, in milliseconds.
double cycle(JNIEnv* env, CommandedDevice& device, const std::string& ipadFile) {
  const Clock::time_point attached = Clock::now();
  device.send("attach " + ipadFile);
  const double latencyMs = std::chrono::duration<double, std::milli>(told(env) - attached).count();
  device.expectOk();
  device.send(std::string("detach ") + kIpadUdid);
  told(env);
  device.expectOk();
  return latencyMs;
}

double residentMiB() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return double(resident) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

struct State {
  double residentMiB;
  double heapMiB;
  int descriptors;
  int deviceDescriptors;
};

State stateNow(JNIEnv* env, const CommandedDevice& device) {
  const double heap =
      double(std::stoll(probe(env, "heapAfterCollection", "()Ljava/lang/String;", {})));
  return {residentMiB(), heap / (1024.0 * 1024.0), CommandedDevice::descriptorsOf("/proc/self/fd"),
          device.descriptors()};
}

std::string format(const char* pattern, double value) {
  char text[64];
  std::snprintf(text, sizeof text, pattern, value);
  return text;
}

ReportRow growthRow(const std::string& figure, double before, double after, double most,
                    const char* unit) {
  const double growth = after - before;
  return {figure,
          format((std::string("%.1f ") + unit).c_str(), after),
          format((std::string("%.1f ") + unit).c_str(), before),
          format((std::string("%+.2f ") + unit).c_str(), growth),
          format((std::string("<= +%.0f ") + unit).c_str(), most),
          growth <= most};
}

ReportRow countRow(const std::string& figure, int before, int after) {
  return {figure, std::to_string(after), std::to_string(before), "", "<= before", after <= before};
}

std::vector<ReportRow> runDeviceWatch(JNIEnv* env, bool smoke) {
  tw_test::TempDirectory scratch("tw-bench-watch-");
  const std::string socket = scratch.path() + "/usbmuxd.sock";
  const std::string devices = TW_SIM_DEVICES_DIR;
  CommandedDevice device(socket, devices + "/sample-iphone.plist");
  tw_bench::useWorker(true);  // the in-process mode reaches only the process's own usbmuxd
  probe(env, "start", "(Ljava/lang/String;Ljava/lang/String;)V", {"UNIX:" + socket, "records"});
  told(env);  // the iPhone, attached when the watch began
  std::vector<double> latencies;
  const int timed = smoke ? 3 : kTimedAttaches;
  for (int i = 0; i < timed; ++i)
    latencies.push_back(cycle(env, device, devices + "/sample-ipad.plist"));
  const State before = stateNow(env, device);
  const int cycles = smoke ? 20 : kCycles;
  for (int i = 0; i < cycles; ++i) cycle(env, device, devices + "/sample-ipad.plist");
  const State after = stateNow(env, device);
  probe(env, "close", "()V", {});
  tw_bench::useWorker(false);
  std::sort(latencies.begin(), latencies.end());
  const double median = latencies[latencies.size() / 2];
  const double worst = latencies.back();
  const std::string cyclesText = std::to_string(cycles) + " attach/detach cycles";
  return {
      {"attach to listener, median of " + std::to_string(timed), format("%.2f ms", median), "", "",
       format("<= %.0f ms", kMostLatencyMs), median <= kMostLatencyMs},
      {"  worst", format("%.2f ms", worst), "", "", format("<= %.0f ms", kMostLatencyMs),
       worst <= kMostLatencyMs},
      growthRow("resident set after / before " + cyclesText, before.residentMiB, after.residentMiB,
                kMostResidentGrowthMiB, "MiB"),
      growthRow("  Java heap after a collection", before.heapMiB, after.heapMiB, kMostHeapGrowthMiB,
                "MiB"),
      countRow("  descriptors after / before", before.descriptors, after.descriptors),
      countRow("  virtual device's descriptors", before.deviceDescriptors, after.deviceDescriptors),
  };
}

}  // namespace

TW_REPORT(deviceWatch) {
  tw_bench::Report r;
  r.name = "device watch";
  r.devices = [] { return std::vector<devicesim::DeviceDescription>{}; };
  r.run = runDeviceWatch;
  return r;
}
