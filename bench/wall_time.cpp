#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "heap_accounting.h"
#include "phases.h"

namespace tw_bench {
namespace {

using Clock = std::chrono::steady_clock;

// Series 0 is ours, series 1 the floor (or the floor again, when it is measured against itself).
void require(bool succeeded, size_t series) {
  if (!succeeded) {
    throw std::runtime_error(series == 0 ? "a call of ours failed" : "a call of the floor failed");
  }
}

double threadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

struct Spent {
  double wall = 0;
  double cpu = 0;  // of the calling thread
};

Spent spentOn(const Call& call, size_t series) {
  const double cpuStart = threadCpuSeconds();
  const auto start = Clock::now();
  require(call(), series);
  const auto end = Clock::now();
  return {std::chrono::duration<double>(end - start).count(), threadCpuSeconds() - cpuStart};
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Calls each series once a round, each round starting one series later than the one before, so
// that every series runs equally often in every place (first, right after another's cleanup).
template <typename Measure>
void rotate(int rounds, const std::vector<const Call*>& series, Measure measure) {
  const size_t count = series.size();
  for (int round = 0; round < rounds; ++round) {
    for (size_t place = 0; place < count; ++place) {
      const size_t index = (size_t(round) + place) % count;
      measure(*series[index], index);
    }
  }
}

// The standard error of the median of values, from their median absolute deviation (1.4826
// turns it into the standard deviation of normal noise, 1.2533 that into the median's error),
// which a few stretched calls do not inflate.
double medianError(const std::vector<double>& values) {
  const double middle = median(values);
  std::vector<double> deviations;
  for (double value : values) deviations.push_back(std::fabs(value - middle));
  return 1.2533 * 1.4826 * median(deviations) / std::sqrt(double(values.size()));
}

// Enough rounds to fill the budget at the warmup's pace, within [a handful, calls].
int roundsFor(int calls, double warmupSeconds, int warmupRounds, double budgetSeconds) {
  const int fewest = std::min(calls, 5);
  if (warmupRounds == 0 || warmupSeconds <= 0) return calls;
  const double perRound = warmupSeconds / warmupRounds;
  return std::clamp(int(budgetSeconds / perRound), fewest, calls);
}

}  // namespace

TimeFigures timeCalls(const Call& ours, const Call& floor, int calls, int warmupCalls,
                      double budgetSeconds) {
  const std::vector<const Call*> series = {&ours, &floor};
  const auto warmupStart = Clock::now();
  rotate(warmupCalls, series, [](const Call& call, size_t index) { require(call(), index); });
  const double warmupSeconds = std::chrono::duration<double>(Clock::now() - warmupStart).count();
  const int rounds = roundsFor(calls, warmupSeconds, warmupCalls, budgetSeconds);
  std::vector<std::vector<double>> seconds(series.size());
  std::vector<std::vector<double>> cpu(series.size());
  rotate(rounds, series, [&](const Call& call, size_t index) {
    const Spent spent = spentOn(call, index);
    seconds[index].push_back(spent.wall);
    cpu[index].push_back(spent.cpu);
  });
  // Each round's two calls ran back to back, under the same load: their ratio is free of the
  // drift between rounds. Medians ignore the odd call that a collection or the scheduler
  // stretched.
  std::vector<double> ratios;
  for (size_t round = 0; round < seconds[0].size(); ++round) {
    ratios.push_back(seconds[0][round] / seconds[1][round]);
  }
  TimeFigures figures;
  figures.seconds = {median(seconds[0]), median(seconds[1])};
  figures.ratio = median(ratios);
  figures.cpu = {median(cpu[0]), median(cpu[1])};
  figures.rounds = rounds;
  figures.ratioError = medianError(ratios);
  return figures;
}

double timeNoise(const TimeFigures& oursAgainstFloor, const TimeFigures& floorAgainstItself) {
  // Relative errors: a worker row's ratio lies far from 1, and its allowance scales its target.
  return std::fabs(floorAgainstItself.ratio - 1) +
         2 * std::max(oursAgainstFloor.ratioError / oursAgainstFloor.ratio,
                      floorAgainstItself.ratioError / floorAgainstItself.ratio);
}

HeapFigures heapPerCall(const Call& ours, const Call& floor, int calls, int warmupCalls) {
  rotate(warmupCalls, {&ours, &floor},
         [](const Call& call, size_t index) { require(call(), index); });
  HeapFigures figures;
  rotate(calls, {&ours, &floor}, [&](const Call& call, size_t index) {
    const bool isOurs = index == 0;
    tw_bench_heap_begin();
    const bool succeeded = call();
    const long held = tw_bench_heap_held();
    const long peak = tw_bench_heap_end();
    require(succeeded, index);
    double& sidePeak = isOurs ? figures.peak.ours : figures.peak.floor;
    double& sideHeld = isOurs ? figures.held.ours : figures.held.floor;
    sidePeak = std::max(sidePeak, double(peak));
    sideHeld = std::max(sideHeld, double(held));
  });
  return figures;
}

}  // namespace tw_bench
