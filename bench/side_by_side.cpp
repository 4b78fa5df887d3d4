#include "side_by_side.h"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <vector>

namespace tw_bench {
namespace {

using Clock = std::chrono::steady_clock;

// Seconds that one call took.
double timeCall(const std::function<bool()>& call) {
  const auto start = Clock::now();
  if (!call()) throw std::runtime_error("a benchmarked call failed");
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

size_t heapInUse() { return mallinfo2().uordblks; }

struct Series {
  std::vector<double> seconds;
  long heapGrowth = 0;
};

void measureCall(const std::function<bool()>& call, Series& series) {
  const size_t before = heapInUse();
  series.seconds.push_back(timeCall(call));
  series.heapGrowth += long(heapInUse()) - long(before);
}

}  // namespace

Comparison compareSideBySide(const std::string& name, const std::function<bool()>& ours,
                             const std::function<bool()>& floor, const Settings& settings) {
  for (int i = 0; i < settings.warmupCalls; ++i) {
    timeCall(ours);
    timeCall(floor);
  }
  // Call by call, alternating which goes first, so that drift and noise fall on both alike; the
  // median call time ignores the odd call that a collection or the scheduler stretched.
  Series oursSeries;
  Series floorSeries;
  for (int i = 0; i < settings.calls; ++i) {
    if (i % 2 == 0) {
      measureCall(ours, oursSeries);
      measureCall(floor, floorSeries);
    } else {
      measureCall(floor, floorSeries);
      measureCall(ours, oursSeries);
    }
  }
  Comparison comparison;
  comparison.name = name;
  comparison.ours = {1.0 / median(oursSeries.seconds),
                     double(oursSeries.heapGrowth) / settings.calls};
  comparison.floor = {1.0 / median(floorSeries.seconds),
                      double(floorSeries.heapGrowth) / settings.calls};
  return comparison;
}

void printComparison(const Comparison& c, double allowedOverhead) {
  std::printf(
      "%-16s ours %9.1f calls/s  floor %9.1f calls/s  overhead %+6.2f%% (allowed %.0f%%)  "
      "heap/call ours %+.1f B floor %+.1f B  %s\n",
      c.name.c_str(), c.ours.callsPerSecond, c.floor.callsPerSecond, c.overhead() * 100,
      allowedOverhead * 100, c.ours.heapBytesPerCall, c.floor.heapBytesPerCall,
      c.overhead() <= allowedOverhead ? "ok" : "TOO SLOW");
}

}  // namespace tw_bench
