// Runs our call and its floor (the bare device-stack calls that it cannot do without) call by
// call in alternation within one process, against the same virtual device, so that machine noise
// falls on both alike; reports calls per second and heap growth of each, and their ratio.
//
//   Comparison c = compareSideBySide("getDeviceInfo", {ours, floor}, settings);
//   return c.overhead() <= 0.05 ? 0 : 1;
#pragma once

#include <functional>
#include <string>

namespace tw_bench {

struct Settings {
  int calls = 1000;
  int warmupCalls = 50;
};

struct Measured {
  double callsPerSecond = 0;    // from the median call time
  double heapBytesPerCall = 0;  // growth of the heap in use across the calls, per call
};

struct Comparison {
  std::string name;
  Measured ours;
  Measured floor;
  // How much slower ours is than the floor: 0.03 means 3 % fewer calls per second.
  double overhead() const { return floor.callsPerSecond / ours.callsPerSecond - 1.0; }
};

// Each callable makes one complete call and returns false if it failed.
Comparison compareSideBySide(const std::string& name, const std::function<bool()>& ours,
                             const std::function<bool()>& floor, const Settings& settings);

void printComparison(const Comparison& comparison, double allowedOverhead);

}  // namespace tw_bench
