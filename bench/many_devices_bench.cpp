// Many devices at once: one virtual device process serving 32 copies of the sample device, and 32
// threads of the VM, each calling every native on a device of its own, all at the same time. The
// worker mode (a worker process for every call) against the in-process mode, in alternate rounds:
// the calls a second that all threads make together; how much slower a call gets beside the others
// than alone (each native's median alone, one call at a time on one device, in the same mode); and
// whether the calling process is back where it began afterwards, in memory (its resident set) and
// in child processes (workers not reaped, or left running), both taken once the warm-up rounds
// have started whatever the library keeps for good.
#include <dirent.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "native_calls.h"
#include "report.h"
#include "support/jvm.h"
#include "support/temp_directory.h"
#include "support/virtual_device.h"

namespace {

using Clock = std::chrono::steady_clock;
using tw_bench::ReportRow;

constexpr int kDevices = 32;
constexpr int kSmokeDevices = 8;
constexpr int kRounds = 4;  // timed, per mode
constexpr int kAloneCalls = 3;
constexpr double kLeastThroughputRatio = 0.95;
constexpr double kMostSlowdown = 1.5;
// The VM's own heap and compiler move its resident set by a few MiB between two readings.
constexpr double kMostResidentGrowthMiB = 8;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double timedCall(const tw_bench::Call& call, const std::string& name) {
  const auto start = Clock::now();
  if (!call()) throw std::runtime_error(name + " failed");
  return secondsSince(start);
}

// One thread per device, attached to the VM for the crew's life, each with every native made on
// its own device; round() has every thread call each of its natives once, all threads at once.
class Crew {
 public:
  struct Round {
    double wallSeconds = 0;
    std::vector<std::vector<double>> seconds;  // [thread][native]
  };

  explicit Crew(int devices) : seconds_(size_t(devices)) {
    for (int index = 0; index < devices; ++index) {
      threads_.emplace_back([this, index] { serve(index); });
    }
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return ready_ == threads_.size() || !failure_.empty(); });
    if (!failure_.empty()) {
      stopAll(lock);
      throw std::runtime_error(failure_);
    }
  }
  ~Crew() {
    std::unique_lock<std::mutex> lock(mutex_);
    stopAll(lock);
  }
  Crew(const Crew&) = delete;
  Crew& operator=(const Crew&) = delete;

  Round round() {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto start = Clock::now();
    finished_ = 0;
    ++generation_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return finished_ == threads_.size(); });
    Round round{secondsSince(start), seconds_};
    if (!failure_.empty()) throw std::runtime_error(failure_);
    return round;
  }

 private:
  void serve(int index) {
    tw_test::TempDirectory scratch("tw-bench-devices-");
    JNIEnv* env = tw_test::jvmEnv();
    std::vector<tw_bench::NativeCall> natives;
    std::string failure;
    try {
      natives = tw_bench::everyNative(env, tw_test::numberedUdid(index), scratch.path());
    } catch (const std::exception& error) {
      failure = error.what();
    }
    std::unique_lock<std::mutex> lock(mutex_);
    ++ready_;
    if (!failure.empty()) failure_ = failure;
    changed_.notify_all();
    for (uint64_t seen = 0;;) {
      changed_.wait(lock, [&] { return stop_ || generation_ != seen; });
      if (stop_) break;
      seen = generation_;
      lock.unlock();
      std::vector<double> seconds;
      try {
        for (const tw_bench::NativeCall& native : natives) {
          seconds.push_back(timedCall(native.call, native.name));
        }
      } catch (const std::exception& error) {
        failure = tw_test::numberedUdid(index) + ": " + error.what();
      }
      lock.lock();
      seconds_[size_t(index)] = std::move(seconds);
      if (!failure.empty()) failure_ = failure;
      ++finished_;
      changed_.notify_all();
    }
    lock.unlock();
    tw_test::detachFromJvm();
  }

  void stopAll(std::unique_lock<std::mutex>& lock) {
    stop_ = true;
    changed_.notify_all();
    lock.unlock();
    for (std::thread& thread : threads_) thread.join();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::thread> threads_;
  std::vector<std::vector<double>> seconds_;
  size_t ready_ = 0;
  size_t finished_ = 0;
  uint64_t generation_ = 0;
  bool stop_ = false;
  std::string failure_;
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Each native's median time alone, in one mode, on the calling thread.
std::vector<double> aloneSeconds(const std::vector<tw_bench::NativeCall>& natives, bool worker,
                                 int calls) {
  tw_bench::useWorker(worker);
  std::vector<std::vector<double>> seconds(natives.size());
  for (int call = 0; call < calls; ++call) {
    for (size_t i = 0; i < natives.size(); ++i) {
      seconds[i].push_back(timedCall(natives[i].call, natives[i].name));
    }
  }
  std::vector<double> medians;
  for (const auto& series : seconds) medians.push_back(median(series));
  return medians;
}

struct ModeFigures {
  double calls = 0;
  double wallSeconds = 0;
  double cpuSeconds = 0;          // of the calling process and the workers it reaped
  std::vector<double> slowdowns;  // every call's time over its native's time alone
  double worst = 0;
  std::string worstNative;
};

void addRound(ModeFigures& figures, const Crew::Round& round, const std::vector<double>& alone,
              const std::vector<tw_bench::NativeCall>& natives) {
  figures.wallSeconds += round.wallSeconds;
  for (const std::vector<double>& thread : round.seconds) {
    for (size_t i = 0; i < thread.size(); ++i) {
      const double slowdown = thread[i] / alone[i];
      figures.slowdowns.push_back(slowdown);
      ++figures.calls;
      if (slowdown > figures.worst) {
        figures.worst = slowdown;
        figures.worstNative = natives[i].name;
      }
    }
  }
}

double cpuSecondsOf(int who) {
  rusage usage{};
  getrusage(who, &usage);
  const auto seconds = [](const timeval& time) {
    return double(time.tv_sec) + time.tv_usec * 1e-6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The calling process's CPU time and its reaped children's: the VM and the workers, not the
// virtual device, which is no child that tw_bench reaps while it runs.
double callerCpuSeconds() { return cpuSecondsOf(RUSAGE_SELF) + cpuSecondsOf(RUSAGE_CHILDREN); }

struct ProcessState {
  double residentMiB = 0;
  double mallocMiB = 0;  // in use, of the C heap: the natives' and the VM's own
  int children = 0;
  int threads = 0;
};

double residentMiB() {
  std::ifstream statm("/proc/self/statm");
  long size = 0;
  long resident = 0;
  statm >> size >> resident;
  return double(resident) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// The parent process's id in /proc/<pid>/stat, after the command name in parentheses.
pid_t parentOf(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t end = text.rfind(')');
  if (end == std::string::npos || end + 4 >= text.size()) return 0;
  return pid_t(std::atol(text.c_str() + text.find(' ', end + 2) + 1));
}

// Children of this process (zombies too), but for the virtual device's process: the one child
// that tw_bench itself keeps while a report runs.
int childProcesses() {
  DIR* proc = opendir("/proc");
  if (!proc) throw std::runtime_error("cannot read /proc");
  int children = 0;
  while (const dirent* entry = readdir(proc)) {
    const std::string name = entry->d_name;
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (parentOf(name) == getpid()) ++children;
  }
  closedir(proc);
  return children - 1;
}

int threadCount() {
  int threads = 0;
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (const dirent* entry = readdir(tasks)) threads += entry->d_name[0] != '.';
    closedir(tasks);
  }
  return threads;
}

double mallocMiB() { return double(mallinfo2().uordblks) / (1024.0 * 1024.0); }

ProcessState processState() {
  return {residentMiB(), mallocMiB(), childProcesses(), threadCount()};
}

std::string format(const char* pattern, double value) {
  char text[64];
  std::snprintf(text, sizeof text, pattern, value);
  return text;
}

std::string slowdownText(const ModeFigures& figures) {
  return format("x%.2f", figures.worst) + " (" + figures.worstNative + ")";
}

std::vector<ReportRow> rows(const ModeFigures& worker, const ModeFigures& inProcess,
                            const ProcessState& before, const ProcessState& after, int devices) {
  const double workerRate = worker.calls / worker.wallSeconds;
  const double inProcessRate = inProcess.calls / inProcess.wallSeconds;
  const double ratio = workerRate / inProcessRate;
  const double growth = after.residentMiB - before.residentMiB;
  return {
      {"calls a second, " + std::to_string(devices) + " threads", format("%.1f", workerRate),
       format("%.1f", inProcessRate), format("x%.3f", ratio),
       format(">= x%.2f", kLeastThroughputRatio), ratio >= kLeastThroughputRatio},
      {"slowest call / its time alone", slowdownText(worker), slowdownText(inProcess), "",
       format("<= x%.2f", kMostSlowdown), worker.worst <= kMostSlowdown},
      {"  median call / its time alone", format("x%.2f", median(worker.slowdowns)),
       format("x%.2f", median(inProcess.slowdowns)), "", "", std::nullopt},
      {"  CPU a call, caller and workers",
       format("%.1f ms", 1e3 * worker.cpuSeconds / worker.calls),
       format("%.1f ms", 1e3 * inProcess.cpuSeconds / inProcess.calls), "", "", std::nullopt},
      {"  cores they kept busy", format("%.1f", worker.cpuSeconds / worker.wallSeconds),
       format("%.1f", inProcess.cpuSeconds / inProcess.wallSeconds),
       format("of %.0f online", double(sysconf(_SC_NPROCESSORS_ONLN))), "", std::nullopt},
      {"JVM resident set after / before", format("%.1f MiB", after.residentMiB),
       format("%.1f MiB", before.residentMiB), format("%+.1f MiB", growth),
       format("<= +%.0f MiB", kMostResidentGrowthMiB), growth <= kMostResidentGrowthMiB},
      {"  C heap in use after / before", format("%.1f MiB", after.mallocMiB),
       format("%.1f MiB", before.mallocMiB),
       format("%+.2f MiB", after.mallocMiB - before.mallocMiB), "", std::nullopt},
      {"child processes after / before", std::to_string(after.children),
       std::to_string(before.children), "", "<= before", after.children <= before.children},
      {"  threads after / before", std::to_string(after.threads), std::to_string(before.threads),
       "", "", std::nullopt},
  };
}

std::vector<ReportRow> runManyDevices(JNIEnv* env, bool smoke) {
  const int devices = smoke ? kSmokeDevices : kDevices;
  tw_test::TempDirectory scratch("tw-bench-devices-");
  const std::vector<tw_bench::NativeCall> alone =
      tw_bench::everyNative(env, tw_test::numberedUdid(0), scratch.path());
  Crew crew(devices);
  // The first calls on a fresh device, and the library's first worker, take longer.
  for (const bool worker : {true, false}) {
    tw_bench::useWorker(worker);
    if (!smoke) crew.round();
  }
  const int aloneCalls = smoke ? 1 : kAloneCalls;
  const std::vector<double> workerAlone = aloneSeconds(alone, true, aloneCalls);
  const std::vector<double> inProcessAlone = aloneSeconds(alone, false, aloneCalls);
  const ProcessState before = processState();
  ModeFigures worker;
  ModeFigures inProcess;
  for (int round = 0; round < (smoke ? 1 : kRounds); ++round) {
    // Which mode goes first alternates, so that neither always follows the other.
    for (const bool inWorker : {round % 2 == 0, round % 2 != 0}) {
      tw_bench::useWorker(inWorker);
      const double cpuBefore = callerCpuSeconds();
      const Crew::Round timed = crew.round();
      ModeFigures& figures = inWorker ? worker : inProcess;
      figures.cpuSeconds += callerCpuSeconds() - cpuBefore;
      addRound(figures, timed, inWorker ? workerAlone : inProcessAlone, alone);
    }
  }
  tw_bench::useWorker(false);
  return rows(worker, inProcess, before, processState(), devices);
}

}  // namespace

TW_REPORT(manyDevices) {
  tw_bench::Report r;
  r.name = "many devices at once, worker/in-process";
  r.devices = [] { return tw_test::numberedDevices(kDevices); };
  r.run = runManyDevices;
  return r;
}
