// tw_bench [--smoke] [NAME...]: every registered benchmark (or the named ones), one table, exit
// status 1 when a target is missed. See benchmark.h for the figures and how to add a benchmark.
// --smoke makes a few calls of each kind and fails only when a figure cannot be measured: the
// test suite runs it so that a benchmark that no longer runs is noticed.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "benchmark.h"
#include "child_process.h"
#include "phases.h"
#include "report.h"
#include "support/jvm.h"

namespace tw_bench {
namespace {

struct Row {
  std::string benchmark;
  std::string figure;
  std::string ours = "";
  std::string floor = "";
  std::string comparison = "";
  std::string target = "";
  std::string result = "";
};

std::string format(const char* pattern, double value) {
  char text[64];
  std::snprintf(text, sizeof text, pattern, value);
  return text;
}

std::string grouped(double value) {
  std::string digits = format("%.0f", value);
  const size_t start = digits[0] == '-' ? 1 : 0;
  for (size_t at = digits.size(); at > start + 3; at -= 3) digits.insert(at - 3, ",");
  return digits;
}

std::string signedGrouped(double value) { return (value >= 0 ? "+" : "") + grouped(value); }

std::string bytes(double value) {
  if (value >= 10 * 1024 || value <= -10 * 1024) return format("%.1f KiB", value / 1024);
  return format("%.0f B", value);
}

std::string verdict(bool checked, bool met) { return !checked ? "" : met ? "ok" : "MISSED"; }

// The natives print their console lines to standard output; the table alone belongs there. The
// lines go to an unnamed temporary file instead, whose end tells why a call failed.
class QuietStdout {
 public:
  QuietStdout() : saved_(dup(STDOUT_FILENO)), file_(std::tmpfile()) {
    std::fflush(stdout);
    if (file_) dup2(fileno(file_), STDOUT_FILENO);
  }
  ~QuietStdout() {
    std::fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
    if (file_) std::fclose(file_);
  }
  QuietStdout(const QuietStdout&) = delete;
  QuietStdout& operator=(const QuietStdout&) = delete;

  // The last lines printed, for a message.
  std::string tail() const {
    std::fflush(stdout);
    if (!file_) return "";
    const off_t size = lseek(fileno(file_), 0, SEEK_END);
    const off_t start = size > 1024 ? size - 1024 : 0;
    std::string text(size_t(size - start), '\0');
    const ssize_t got = pread(fileno(file_), text.data(), text.size(), start);
    text.resize(got > 0 ? size_t(got) : 0);
    return text;
  }

 private:
  int saved_;
  std::FILE* file_;
};

struct Outcome {
  std::vector<Row> rows;
  bool allMet = true;
};

// Everything measured of one benchmark.
struct Figures {
  TimeFigures time;
  TimeFigures floorAgainstItself;
  InstructionFigures instructions;
  HeapFigures heap;
  double deviceCpuSeconds = 0;
  double clientCpuSeconds = 0;
  int deviceCalls = 0;  // calls that the CPU times cover
};

std::string ratioText(const PerSide& values, const char* pattern) {
  return format(pattern, values.ours / values.floor);
}

// A row whose figure is checked against an upper bound when the benchmark sets one.
template <typename Bound>
void addChecked(Outcome& outcome, Row row, double value, const std::optional<Bound>& bound,
                const std::string& boundText) {
  const bool met = !bound || value <= double(*bound);
  outcome.allMet &= met;
  row.target = bound ? boundText : "";
  row.result = verdict(bool(bound), met);
  outcome.rows.push_back(std::move(row));
}

// A time target misses only when the figure is beyond it by more than the run's own noise: what
// the floor against itself and the spread of the calls show of this machine's load right now. The
// allowance is capped at 5 %: the targets lie 2 to 15 % above their floors, so a wider allowance
// would pass a native that missed its target by the whole margin the target gives, while on this
// machine, idle or running the test suite beside, the noise of a row stays below 2 %. A row
// noisier than that, or of fewer than three pairs of calls (no noise to judge by), cannot be
// judged: it says so and counts as missed, so that a loaded machine fails the run rather than
// passing it unexamined.
constexpr double kMaxNoise = 0.05;
constexpr int kJudgedRounds = 3;

// Why this run cannot judge its time targets; empty when it can.
std::string whyNotJudged(const Figures& f, double noise) {
  if (f.time.rounds < kJudgedRounds) return "too few calls to judge";
  if (noise > kMaxNoise) return "too noisy to judge" + format(" (noise %.1f %%)", 100 * noise);
  return "";
}

// A time row against its target (when the benchmark sets one) and the allowance above it.
void addTimeChecked(Outcome& outcome, Row row, double value, const std::optional<double>& target,
                    double allowance, const std::string& targetText, const std::string& notJudged) {
  if (target && !notJudged.empty()) {
    row.target = targetText;
    row.result = notJudged;
    outcome.allMet = false;
    outcome.rows.push_back(std::move(row));
    return;
  }
  addChecked(outcome, std::move(row), value,
             target ? std::optional<double>(*target + allowance) : std::nullopt, targetText);
}

// What ours adds to a call, or to each of its callbacks (share: 1 / the callbacks), against a
// bound in microseconds, with the run's noise as a share of ours' time allowed above it.
void addExtraTimeRow(const Benchmark& b, const Figures& f, const std::optional<double>& target,
                     double share, double noise, const std::string& notJudged, Outcome& outcome) {
  if (!target) return;
  const bool perCallback = share < 1;
  const char* per = perCallback ? " a callback" : "";
  const double extra = (f.time.seconds.ours - f.time.seconds.floor) * 1e6 * share;
  const double allowance = noise * f.time.seconds.ours * 1e6 * share;
  addTimeChecked(
      outcome,
      {b.name, std::string("  ours less the floor") + (perCallback ? ", a callback" : ""),
       format("%.1f us", extra), "", ""},
      extra, target, allowance,
      format("<= %.1f us", *target) +
          (notJudged.empty() ? format(" + noise %.1f us", allowance) : "") + per,
      notJudged);
}

void addTimeRows(const Benchmark& b, const Figures& f, Outcome& outcome) {
  const auto& target = b.targets.maxTimeRatio;
  const double noise = timeNoise(f.time, f.floorAgainstItself);
  const std::string notJudged = whyNotJudged(f, noise);
  addTimeChecked(outcome,
                 {b.name, "time per call", format("%.1f us", f.time.seconds.ours * 1e6),
                  format("%.1f us", f.time.seconds.floor * 1e6),
                  format("x%.3f", f.time.ratio) +
                      format(" (+-%.1f %%, ", 100 * f.time.ratioError / f.time.ratio) +
                      std::to_string(f.time.rounds) + " calls)"},
                 f.time.ratio, target, target ? *target * noise : 0,
                 target ? format("<= x%.3f", *target) +
                              (notJudged.empty() ? format(" + noise %.1f %%", 100 * noise) : "")
                        : "",
                 notJudged);
  addExtraTimeRow(b, f, b.targets.maxExtraMicroseconds, 1, noise, notJudged, outcome);
  addExtraTimeRow(b, f, b.targets.maxExtraMicrosecondsPerCallback,
                  1.0 / std::max(b.callbacksPerCall, 1), noise, notJudged, outcome);
  outcome.rows.push_back({b.name, "  floor against itself", "", "",
                          format("x%.3f", f.floorAgainstItself.ratio) +
                              format(" (+-%.1f %%)", 100 * f.floorAgainstItself.ratioError /
                                                         f.floorAgainstItself.ratio)});
  outcome.rows.push_back(
      {b.name, "  CPU of the calling thread", format("%.1f us", f.time.cpu.ours * 1e6),
       format("%.1f us", f.time.cpu.floor * 1e6), ratioText(f.time.cpu, "x%.3f")});
}

// Ours is the worker mode (the calling process and the worker together), the floor the same call
// in-process; what the worker mode adds over it is the forwarding: the worker's start and end, the
// messages, and the JNI calls made over the socket. The calling process's share is gated against
// the call in-process (Targets::maxCallingSideInstructionRatio says why); the worker process's
// whole count is shown only.
void addWorkerInstructionRows(const Benchmark& b, const InstructionFigures& counted,
                              Outcome& outcome) {
  const PerSide& perCall = counted.perCall;
  const double forwarding = perCall.ours - perCall.floor;
  outcome.rows.push_back({b.name, "instructions per call", grouped(perCall.ours),
                          grouped(perCall.floor),
                          ratioText(perCall, "x%.3f") + " (" + signedGrouped(forwarding) + ")"});
  const double callingSide = perCall.ours - counted.workerPerCall;
  const auto& target = b.targets.maxCallingSideInstructionRatio;
  addChecked(outcome,
             {b.name, "  the calling process", grouped(callingSide), grouped(perCall.floor),
              format("x%.4f", callingSide / perCall.floor)},
             callingSide / perCall.floor, target, target ? format("<= x%.4f", *target) : "");
  outcome.rows.push_back({b.name, "  the worker process", grouped(counted.workerPerCall)});
  const double nativeFloor = counted.nativeFloorPerCall;
  outcome.rows.push_back({b.name, "  the native's floor", "", grouped(nativeFloor),
                          format("worker x%.3f,", perCall.ours / nativeFloor) +
                              format(" in-process x%.3f", perCall.floor / nativeFloor)});
  outcome.rows.push_back({b.name, "  forwarding", grouped(forwarding), "",
                          format("%.1f %% of the worker mode's", 100 * forwarding / perCall.ours)});
  outcome.rows.push_back({b.name, "  fake JNIEnv, left out", grouped(counted.fakeJniPerCall)});
}

void addInstructionRows(const Benchmark& b, const InstructionFigures& counted, Outcome& outcome) {
  if (counted.measured && b.oursInWorker) return addWorkerInstructionRows(b, counted, outcome);
  const auto& target =
      b.oursInWorker ? b.targets.maxCallingSideInstructionRatio : b.targets.maxInstructionRatio;
  if (!counted.measured) {
    addChecked(outcome, {b.name, "instructions per call", "-", "-", counted.problem},
               std::numeric_limits<double>::infinity(), target,
               target ? format("<= x%.4f", *target) : "");
    return;
  }
  const PerSide& perCall = counted.perCall;
  addChecked(
      outcome,
      {b.name, "instructions per call", grouped(perCall.ours), grouped(perCall.floor),
       ratioText(perCall, "x%.4f") + " (" + signedGrouped(perCall.ours - perCall.floor) + ")"},
      perCall.ours / perCall.floor, target, target ? format("<= x%.4f", *target) : "");
  const PerSide& itself = counted.floorAgainstItself;
  outcome.rows.push_back(
      {b.name, "  floor against itself", "", "",
       ratioText(itself, "x%.4f") + " (" + signedGrouped(itself.ours - itself.floor) + ")"});
  const auto& ownTarget = b.targets.maxLibraryInstructions;
  addChecked(outcome, {b.name, "  the library's own code", grouped(counted.libraryPerCall)},
             counted.libraryPerCall, ownTarget,
             ownTarget ? "<= " + grouped(double(*ownTarget)) : "");
  outcome.rows.push_back(
      {b.name, "  fake JNIEnv, left out", grouped(counted.fakeJniPerCall), "", "", "", ""});
}

void addHeapRows(const Benchmark& b, const HeapFigures& heap, Outcome& outcome) {
  const double extra = heap.peak.ours - heap.peak.floor;
  const auto& target = b.targets.maxExtraPeakBytes;
  addChecked(outcome,
             {b.name, "peak heap of a call", bytes(heap.peak.ours), bytes(heap.peak.floor),
              (extra >= 0 ? "+" : "") + bytes(extra)},
             extra, target, target ? "<= +" + bytes(double(*target)) : "");
  const auto& keptTarget = b.targets.maxKeptBytes;
  addChecked(outcome,
             {b.name, "heap kept after a call", bytes(heap.held.ours), bytes(heap.held.floor)},
             heap.held.ours, keptTarget, keptTarget ? "<= " + bytes(double(*keptTarget)) : "");
}

void addDeviceRow(const Benchmark& b, const Figures& f, Outcome& outcome) {
  const double total = f.deviceCpuSeconds + f.clientCpuSeconds;
  outcome.rows.push_back(
      {b.name, "virtual device's CPU share", "", "",
       format("%.0f %%", 100 * f.deviceCpuSeconds / total) +
           format(" (device %.0f us,", 1e6 * f.deviceCpuSeconds / f.deviceCalls) +
           format(" client %.0f us a call)", 1e6 * f.clientCpuSeconds / f.deviceCalls),
       "", ""});
}

// How long each phase of a benchmark took, on standard error: what a run's length is made of.
class PhaseClock {
 public:
  explicit PhaseClock(std::string benchmark)
      : benchmark_(std::move(benchmark)), start_(std::chrono::steady_clock::now()) {}
  void done(const char* phase) {
    const auto now = std::chrono::steady_clock::now();
    std::fprintf(stderr, "tw_bench: %s: %s %.1f s\n", benchmark_.c_str(), phase,
                 std::chrono::duration<double>(now - start_).count());
    start_ = now;
  }

 private:
  std::string benchmark_;
  std::chrono::steady_clock::time_point start_;
};

// A handful of calls of each kind, so that a test can run every benchmark quickly; what it
// checks is that every figure could be measured, not the targets.
Benchmark smokeSized(Benchmark b) {
  b.timedCalls = 5;
  b.warmupCalls = 2;
  b.instructionCalls = 2;
  b.memoryCalls = 3;
  b.targets = Targets{};
  return b;
}

// A benchmark's two series, made in the VM's thread.
struct Calls {
  Call ours;
  Call floor;
};

// The heap phase runs in a VM of its own, this program started again as `tw_bench --heap NAME
// [--smoke]` on the benchmark's device, with the VM's compilers off (-Xint). A compiling VM's
// calling thread allocates for them (the compile requests that its method counters raise, which
// the compiler threads free later or the VM keeps), and those blocks counted as kept by the call
// that raised them: 632 B after a call of the typed walk, 72 B after the ten session reads, where
// the interpreter shows 0 B. The natives and the device stack run alike under either; only the
// listeners' Java bodies run slower, and no time is taken here.
HeapFigures heapInOwnVm(const Benchmark& b, bool smoke) {
  std::vector<std::string> command = {"env", "JAVA_TOOL_OPTIONS=-Xint", thisExecutable(), "--heap",
                                      b.name};
  if (smoke) command.push_back("--smoke");
  // The VM says on standard error that it picked the option up; that goes with the rest.
  const tw_test::TempDirectory directory("tw-bench-heap-");
  const std::string log = directory.path() + "/stderr";
  ChildProcess child(command, "", log);
  std::string line;
  std::string last;
  while (child.readLine(line)) last = line;
  HeapFigures heap;
  if (child.wait() != 0 || std::sscanf(last.c_str(), "heap %lf %lf %lf %lf", &heap.peak.ours,
                                       &heap.peak.floor, &heap.held.ours, &heap.held.floor) != 4) {
    std::ifstream in(log);
    const std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    throw std::runtime_error("the heap phase's VM failed: " + said);
  }
  return heap;
}

Calls callsOf(const Benchmark& b, JNIEnv* env) {
  Calls calls;
  calls.ours = b.ours(env);
  calls.floor = b.floorThroughJni ? b.floorThroughJni(env) : b.floor;
  return calls;
}

// The child's side of heapInOwnVm: the benchmark's calls warmed up as the time phase warms them
// (the smoke run, which judges nothing, spares the warmup), then its heap phase, whose figures go
// to standard output as one line.
int measureHeap(const std::string& name, bool smoke) {
  for (const Benchmark& registered : allBenchmarks()) {
    if (registered.name != name) continue;
    const Benchmark b = smoke ? smokeSized(registered) : registered;
    tw_test::startJvmWithoutChecks();
    HeapFigures heap;
    {
      QuietStdout quiet;
      const Calls calls = callsOf(b, tw_test::jvmEnv());
      const int warmupCalls = smoke ? 0 : std::max(b.warmupCalls, 1);
      heap = heapPerCall(calls.ours, calls.floor, b.memoryCalls, warmupCalls);
    }
    std::printf("heap %.0f %.0f %.0f %.0f\n", heap.peak.ours, heap.peak.floor, heap.held.ours,
                heap.held.floor);
    return 0;
  }
  std::fprintf(stderr, "tw_bench: no benchmark %s\n", name.c_str());
  return 2;
}

Figures measureQuietly(const Benchmark& b, JNIEnv* env, const std::string& instructionWorker,
                       const DeviceServer& server, bool heapInChild, bool smoke) {
  const Calls calls = callsOf(b, env);
  const Call& ours = calls.ours;
  const Call& floor = calls.floor;
  Figures f;
  const double deviceBefore = processCpuSeconds(server.pid());
  const double clientBefore = processCpuSeconds(getpid());
  PhaseClock clock(b.name);
  f.time = timeCalls(ours, floor, b.timedCalls, b.warmupCalls, b.timedSeconds);
  f.deviceCpuSeconds = processCpuSeconds(server.pid()) - deviceBefore;
  f.clientCpuSeconds = processCpuSeconds(getpid()) - clientBefore;
  f.deviceCalls = 2 * (f.time.rounds + b.warmupCalls);
  f.floorAgainstItself = timeCalls(floor, floor, f.time.rounds, 0, b.timedSeconds);
  clock.done("time");

  f.heap = heapInChild ? heapInOwnVm(b, smoke) : heapPerCall(ours, floor, b.memoryCalls, 0);
  if (f.heap.peak.floor <= 0) {
    throw std::runtime_error("the heap accounting saw no allocation of the floor's calls");
  }
  clock.done("heap");
  f.instructions = countInstructions(instructionWorker, b);
  clock.done("instructions");
  return f;
}

Figures measure(const Benchmark& b, JNIEnv* env, const std::string& instructionWorker,
                bool heapInChild, bool smoke) {
  DeviceServer server(b.name);
  QuietStdout quiet;
  try {
    return measureQuietly(b, env, instructionWorker, server, heapInChild, smoke);
  } catch (const std::exception& error) {
    throw std::runtime_error(b.name + ": " + error.what() + "; the calls printed at last:\n" +
                             quiet.tail());
  }
}

// A report's rows, measured with its devices served as a benchmark's are; in the smoke run its
// targets are shown but not judged.
void addReportRows(const Report& report, JNIEnv* env, bool smoke, Outcome& outcome) {
  DeviceServer server(report.name);
  QuietStdout quiet;
  std::vector<ReportRow> rows;
  try {
    rows = report.run(env, smoke);
  } catch (const std::exception& error) {
    throw std::runtime_error(report.name + ": " + error.what() + "; the calls printed at last:\n" +
                             quiet.tail());
  }
  for (const ReportRow& row : rows) {
    const bool judged = row.met && !smoke;
    outcome.allMet &= !judged || *row.met;
    outcome.rows.push_back({report.name, row.figure, row.ours, row.floor, row.comparison,
                            row.target, verdict(judged, judged && *row.met)});
  }
}

void addRows(const Benchmark& b, const Figures& f, Outcome& outcome) {
  addTimeRows(b, f, outcome);
  addInstructionRows(b, f.instructions, outcome);
  addHeapRows(b, f.heap, outcome);
  addDeviceRow(b, f, outcome);
}

void printTable(const std::vector<Row>& rows) {
  std::vector<Row> all = {{"benchmark", "figure", "ours", "floor", "ours vs floor", "target", ""}};
  all.insert(all.end(), rows.begin(), rows.end());
  size_t widths[6] = {};
  for (const Row& row : all) {
    const std::string* cells[6] = {&row.benchmark, &row.figure,     &row.ours,
                                   &row.floor,     &row.comparison, &row.target};
    for (int i = 0; i < 6; ++i) widths[i] = std::max(widths[i], cells[i]->size());
  }
  std::string previous;
  for (const Row& row : all) {
    const std::string name = row.benchmark == previous ? "" : row.benchmark;
    previous = row.benchmark;
    std::printf("%-*s  %-*s  %*s  %*s  %-*s  %-*s  %s\n", int(widths[0]), name.c_str(),
                int(widths[1]), row.figure.c_str(), int(widths[2]), row.ours.c_str(),
                int(widths[3]), row.floor.c_str(), int(widths[4]), row.comparison.c_str(),
                int(widths[5]), row.target.c_str(), row.result.c_str());
  }
}

struct Options {
  bool smoke = false;
  std::vector<std::string> names;  // empty = all
};

bool selected(const Benchmark& b, const Options& options) {
  return options.names.empty() ||
         std::find(options.names.begin(), options.names.end(), b.name) != options.names.end();
}

bool allMeasured(const Benchmark& b, const Figures& f) {
  if (f.instructions.measured || !b.oursThroughFakeJni) return true;
#ifdef TW_VALGRIND
  std::fprintf(stderr, "tw_bench: %s: %s\n", b.name.c_str(), f.instructions.problem.c_str());
  return false;
#else
  return true;
#endif
}

int runAll(const Options& options) {
  const std::string worker =
      (std::filesystem::path(thisExecutable()).parent_path() / "tw_bench_instructions").string();
  tw_test::startJvmWithoutChecks();
  JNIEnv* env = tw_test::jvmEnv();
  Outcome outcome;
  bool measuredAll = true;
  int ran = 0;
  for (const Benchmark& registered : allBenchmarks()) {
    if (!selected(registered, options) || (options.smoke && !registered.inSmokeRun)) continue;
    const Benchmark b = options.smoke ? smokeSized(registered) : registered;
    std::fprintf(stderr, "tw_bench: %s\n", b.name.c_str());
    // The smoke run takes the heap phase in this VM but for its first benchmark, which keeps the
    // way through a VM of its own working without the seconds of a VM's start for every one.
    const Figures f = measure(b, env, worker, !options.smoke || ran == 0, options.smoke);
    addRows(b, f, outcome);
    measuredAll &= allMeasured(b, f);
    ++ran;
  }
  for (const Report& report : allReports()) {
    const auto& names = options.names;
    if (!names.empty() && std::find(names.begin(), names.end(), report.name) == names.end()) {
      continue;
    }
    std::fprintf(stderr, "tw_bench: %s\n", report.name.c_str());
    addReportRows(report, env, options.smoke, outcome);
    ++ran;
  }
  if (ran == 0) {
    std::fprintf(stderr, "tw_bench: no such benchmark\n");
    return 2;
  }
  printTable(outcome.rows);
  if (options.smoke) return measuredAll ? 0 : 1;
  return outcome.allMet ? 0 : 1;
}

}  // namespace
}  // namespace tw_bench

int main(int argc, char** argv) {
  try {
    if (argc == 4 && std::strcmp(argv[1], "--serve") == 0) {
      return tw_bench::serveDevices(argv[2], argv[3]);
    }
    if ((argc == 3 || argc == 4) && std::strcmp(argv[1], "--heap") == 0) {
      return tw_bench::measureHeap(argv[2], argc == 4 && std::strcmp(argv[3], "--smoke") == 0);
    }
    tw_bench::Options options;
    for (int i = 1; i < argc; ++i) {
      if (std::strcmp(argv[i], "--smoke") == 0) {
        options.smoke = true;
      } else {
        options.names.push_back(argv[i]);
      }
    }
    return tw_bench::runAll(options);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "tw_bench: %s\n", error.what());
    return 2;
  }
}
