// The figures a virtual device serves, read from its device file and the data files it names
// rather than through the device stack, to check what the program prints against:
//
//   const BatteryFigures battery = batteryFigures(sampleDevice());
//   EXPECT_EQ(jq(json, ".cycleCount"), std::to_string(battery.cycleCount));
//   const std::map<std::string, uint64_t> totals = mediaTotals(tree.device());
#pragma once

#include <devicesim/devicesim.h>

#include <cstdint>
#include <map>
#include <string>

namespace tw_test {

// From the battery domain (charge), and the properties of the IORegistry entry of class
// IOPMPowerSource, the battery's own (capacities in mAh, temperature in hundredths of a degree).
struct BatteryFigures {
  int64_t chargePercent = -1;
  bool charging = false;
  int64_t cycleCount = -1;
  int64_t designCapacityMah = -1;
  int64_t fullChargeCapacityMah = -1;  // NominalChargeCapacity, else AppleRawMaxCapacity
  double temperatureCelsius = -1;
  int64_t voltageMillivolts = -1;
};
BatteryFigures batteryFigures(const devicesim::DeviceDescription& device);

// Each directory's total size in bytes, by its device path ("/", "/DCIM", ...), as the device's
// AFC service reports the MediaTree: each entry's st_size is a Paths rule's Size, else a
// directory's DirectorySize (64 unless the tree sets it), else the host entry's own size (a link's
// its own, not its target's); a directory's total is its own size and those of all below it.
std::map<std::string, uint64_t> mediaTotals(const devicesim::DeviceDescription& device);

}  // namespace tw_test
