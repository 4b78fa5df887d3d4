#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <vector>

#include "heap_accounting.h"
#include "phases.h"

namespace tw_bench {
namespace {

using Clock = std::chrono::steady_clock;

void require(bool succeeded) {
  if (!succeeded) throw std::runtime_error("a benchmarked call failed");
}

double secondsOf(const Call& call) {
  const auto start = Clock::now();
  require(call());
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Calls both, the first of them first on even rounds and second on odd ones, so that neither is
// always the one that runs right after the other's cleanup.
template <typename Measure>
void alternate(int rounds, const Call& ours, const Call& floor, Measure measure) {
  for (int i = 0; i < rounds; ++i) {
    if (i % 2 == 0) {
      measure(ours, true);
      measure(floor, false);
    } else {
      measure(floor, false);
      measure(ours, true);
    }
  }
}

}  // namespace

PerSide medianCallSeconds(const Call& ours, const Call& floor, int calls, int warmupCalls) {
  alternate(warmupCalls, ours, floor, [](const Call& call, bool) { require(call()); });
  // The median ignores the odd call that a collection or the scheduler stretched.
  std::vector<double> oursSeconds;
  std::vector<double> floorSeconds;
  alternate(calls, ours, floor, [&](const Call& call, bool isOurs) {
    (isOurs ? oursSeconds : floorSeconds).push_back(secondsOf(call));
  });
  return {median(oursSeconds), median(floorSeconds)};
}

HeapFigures heapPerCall(const Call& ours, const Call& floor, int calls) {
  HeapFigures figures;
  alternate(calls, ours, floor, [&](const Call& call, bool isOurs) {
    tw_bench_heap_begin();
    const bool succeeded = call();
    const long held = tw_bench_heap_held();
    const long peak = tw_bench_heap_end();
    require(succeeded);
    double& sidePeak = isOurs ? figures.peak.ours : figures.peak.floor;
    double& sideHeld = isOurs ? figures.held.ours : figures.held.floor;
    sidePeak = std::max(sidePeak, double(peak));
    sideHeld = std::max(sideHeld, double(held));
  });
  return figures;
}

}  // namespace tw_bench
