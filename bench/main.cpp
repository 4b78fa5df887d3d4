// tw_bench [NAME...]: every registered benchmark (or the named ones), one table, exit status 1
// when a target is missed. See benchmark.h for the figures and how to add a benchmark.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "benchmark.h"
#include "child_process.h"
#include "phases.h"
#include "support/jvm.h"

namespace tw_bench {
namespace {

struct Row {
  std::string benchmark;
  std::string figure;
  std::string ours;
  std::string floor;
  std::string comparison;
  std::string target;
  std::string result;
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

// The natives print their console lines to standard output; the table alone belongs there.
class QuietStdout {
 public:
  QuietStdout() : saved_(dup(STDOUT_FILENO)) {
    std::fflush(stdout);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(null, STDOUT_FILENO);
    close(null);
  }
  ~QuietStdout() {
    std::fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
  }

 private:
  int saved_;
};

struct Outcome {
  std::vector<Row> rows;
  bool allMet = true;
};

void addTimeRow(const Benchmark& b, const PerSide& seconds, Outcome& outcome) {
  const double ratio = seconds.ours / seconds.floor;
  const auto& target = b.targets.maxTimeRatio;
  const bool met = !target || ratio <= *target;
  outcome.allMet &= met;
  outcome.rows.push_back({b.name, "time per call", format("%.1f us", seconds.ours * 1e6),
                          format("%.1f us", seconds.floor * 1e6), format("x%.3f", ratio),
                          target ? format("<= x%.3f", *target) : "", verdict(bool(target), met)});
}

void addInstructionRow(const Benchmark& b, const InstructionFigures& counted, Outcome& outcome) {
  if (!counted.measured) {
    const bool required = bool(b.targets.maxInstructionRatio);
    outcome.allMet &= !required;
    outcome.rows.push_back(
        {b.name, "instructions per call", "-", "-", counted.problem, "", required ? "MISSED" : ""});
    return;
  }
  const double ratio = counted.perCall.ours / counted.perCall.floor;
  const auto& target = b.targets.maxInstructionRatio;
  const bool met = !target || ratio <= *target;
  outcome.allMet &= met;
  outcome.rows.push_back({b.name, "instructions per call", grouped(counted.perCall.ours),
                          grouped(counted.perCall.floor),
                          format("x%.4f", ratio) + " (" +
                              signedGrouped(counted.perCall.ours - counted.perCall.floor) + ")",
                          target ? format("<= x%.4f", *target) : "", verdict(bool(target), met)});
  const auto& ownTarget = b.targets.maxLibraryInstructions;
  const bool ownMet = !ownTarget || counted.libraryPerCall <= double(*ownTarget);
  outcome.allMet &= ownMet;
  outcome.rows.push_back(
      {b.name, "  of which the library's own code", grouped(counted.libraryPerCall), "", "",
       ownTarget ? "<= " + grouped(double(*ownTarget)) : "", verdict(bool(ownTarget), ownMet)});
  outcome.rows.push_back(
      {b.name, "  fake JNIEnv, left out", grouped(counted.fakeJniPerCall), "", "", "", ""});
}

void addHeapRows(const Benchmark& b, const HeapFigures& heap, Outcome& outcome) {
  const double extra = heap.peak.ours - heap.peak.floor;
  const auto& target = b.targets.maxExtraPeakBytes;
  const bool met = !target || extra <= double(*target);
  outcome.allMet &= met;
  outcome.rows.push_back({b.name, "peak heap of a call", bytes(heap.peak.ours),
                          bytes(heap.peak.floor), (extra >= 0 ? "+" : "") + bytes(extra),
                          target ? "<= +" + bytes(double(*target)) : "",
                          verdict(bool(target), met)});
  outcome.rows.push_back({b.name, "heap kept after a call", bytes(heap.held.ours),
                          bytes(heap.held.floor), "", "", ""});
}

void addServerRow(const Benchmark& b, double deviceSeconds, double clientSeconds,
                  Outcome& outcome) {
  const double share = deviceSeconds / (deviceSeconds + clientSeconds);
  outcome.rows.push_back(
      {b.name, "virtual device's CPU share", "", "",
       format("%.0f %%", share * 100) + format(" of %.2f s", deviceSeconds + clientSeconds), "",
       ""});
}

void run(const Benchmark& b, JNIEnv* env, const std::string& instructionWorker, Outcome& outcome) {
  std::fprintf(stderr, "tw_bench: %s\n", b.name.c_str());
  DeviceServer server(b.name);
  QuietStdout quiet;
  const Call ours = b.ours(env);

  const double deviceBefore = processCpuSeconds(server.pid());
  const double clientBefore = processCpuSeconds(getpid());
  const PerSide seconds = medianCallSeconds(ours, b.floor, b.timedCalls, b.warmupCalls);
  const double deviceSeconds = processCpuSeconds(server.pid()) - deviceBefore;
  const double clientSeconds = processCpuSeconds(getpid()) - clientBefore;

  const HeapFigures heap = heapPerCall(ours, b.floor, b.memoryCalls);
  const InstructionFigures counted = countInstructions(instructionWorker, b);

  addTimeRow(b, seconds, outcome);
  addInstructionRow(b, counted, outcome);
  addHeapRows(b, heap, outcome);
  addServerRow(b, deviceSeconds, clientSeconds, outcome);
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

bool selected(const Benchmark& b, int argc, char** argv) {
  if (argc < 2) return true;
  for (int i = 1; i < argc; ++i) {
    if (b.name == argv[i]) return true;
  }
  return false;
}

int runAll(int argc, char** argv) {
  const std::string worker =
      (std::filesystem::path(thisExecutable()).parent_path() / "tw_bench_instructions").string();
  tw_test::startJvmWithoutChecks();
  JNIEnv* env = tw_test::jvmEnv();
  Outcome outcome;
  int ran = 0;
  for (const Benchmark& b : allBenchmarks()) {
    if (!selected(b, argc, argv)) continue;
    run(b, env, worker, outcome);
    ++ran;
  }
  if (ran == 0) {
    std::fprintf(stderr, "tw_bench: no such benchmark\n");
    return 2;
  }
  printTable(outcome.rows);
  return outcome.allMet ? 0 : 1;
}

}  // namespace
}  // namespace tw_bench

int main(int argc, char** argv) {
  try {
    if (argc == 4 && std::strcmp(argv[1], "--serve") == 0) {
      return tw_bench::serveDevices(argv[2], argv[3]);
    }
    return tw_bench::runAll(argc, argv);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "tw_bench: %s\n", error.what());
    return 2;
  }
}
