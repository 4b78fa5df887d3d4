/*
 * Works out a device's expected battery figures and directory totals from its property lists and
 * host files. Typed readers take values from dictionaries that may be null, and required() turns
 * an absent integer into an exception. The battery side finds a registry entry, loads the
 * properties it names and joins them with values from the battery domain. The media side walks the
 * host tree depth first, and every recursive call adds to one shared map of totals.
 */
#include "device_figures.h"

#include <plist/plist.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>

#include "support/plist_text.h"

namespace tw_test {
namespace {

namespace fs = std::filesystem;

// A null dictionary, a missing key and a node of another type all give nullopt, so callers can
// chain a lookup that may fail without checking it first.
std::optional<int64_t> integer(plist_t dict, const char* key) {
  plist_t item = dict ? plist_dict_get_item(dict, key) : nullptr;
  if (!item || plist_get_node_type(item) != PLIST_UINT) return std::nullopt;
  uint64_t value = 0;
  plist_get_uint_val(item, &value);
  return int64_t(value);
}

int64_t required(plist_t dict, const char* key) {
  const std::optional<int64_t> value = integer(dict, key);
  if (!value) throw std::runtime_error(std::string("the device's data has no integer ") + key);
  return *value;
}

// A missing or non-string item gives an empty string. libplist hands out an allocated copy, so it
// is freed here once the std::string holds the text.
std::string text(plist_t dict, const char* key) {
  plist_t item = dict ? plist_dict_get_item(dict, key) : nullptr;
  char* value = nullptr;
  if (item && plist_get_node_type(item) == PLIST_STRING) plist_get_string_val(item, &value);
  const std::string copy = value ? value : "";
  free(value);
  return copy;
}

// An entry without Classes ends the loop at once and gives false. The name is compared before it
// is freed, and freed before either way out of the loop body.
bool hasClass(plist_t entry, const std::string& wanted) {
  plist_t classes = plist_dict_get_item(entry, "Classes");
  for (uint32_t i = 0; classes && i < plist_array_get_size(classes); ++i) {
    char* name = nullptr;
    plist_get_string_val(plist_array_get_item(classes, i), &name);
    const bool found = name && wanted == name;
    free(name);
    if (found) return true;
  }
  return false;
}

// The first entry of the class wins. Entries are borrowed from the device, while the loaded
// properties belong to the returned pointer.
devicesim::PlistPtr batteryRegistry(const devicesim::DeviceDescription& device) {
  plist_t entries = device.extensions.at("IORegistry").get();
  for (uint32_t i = 0; i < plist_array_get_size(entries); ++i) {
    plist_t entry = plist_array_get_item(entries, i);
    if (hasClass(entry, "IOPMPowerSource")) {
      return devicesim::PlistPtr(loadDataFile(device, text(entry, "Properties")));
    }
  }
  throw std::runtime_error("the device file has no IOPMPowerSource entry");
}

struct TreeRules {
  plist_t paths;
  uint64_t directorySize;
};

// A Size rule is looked up before the host is touched, so it overrides files and directories
// alike.
uint64_t ownSize(const fs::path& host, const std::string& path, const TreeRules& rules) {
  if (const std::optional<int64_t> size =
          integer(rules.paths ? plist_dict_get_item(rules.paths, path.c_str()) : nullptr, "Size")) {
    return uint64_t(*size);
  }
  struct stat entry {};
  if (lstat(host.c_str(), &entry) != 0) throw std::runtime_error("cannot read " + host.string());
  return S_ISDIR(entry.st_mode) ? rules.directorySize : uint64_t(entry.st_size);
}

uint64_t totalBelow(const fs::path& host, const std::string& path, const TreeRules& rules,
                    std::map<std::string, uint64_t>& totals) {
  uint64_t total = ownSize(host, path, rules);
  // symlink_status doesn't follow links, so a link to a directory counts as a leaf and can't lead
  // the walk into a cycle. Leaves return here without an entry in totals.
  if (!fs::is_directory(fs::symlink_status(host))) return total;
  for (const fs::directory_entry& entry : fs::directory_iterator(host)) {
    const std::string name = entry.path().filename().string();
    // The root already ends in a slash, so "/" gives "/DCIM" and that gives "/DCIM/a". With 64 per
    // directory, files of 100 and 200 bytes in /DCIM make it 364, and "/" 428 if it holds nothing
    // else.
    total += totalBelow(entry.path(), (path == "/" ? "/" : path + "/") + name, rules, totals);
  }
  totals[path] = total;
  return total;
}

}  // namespace

BatteryFigures batteryFigures(const devicesim::DeviceDescription& device) {
  const devicesim::PlistPtr registry = batteryRegistry(device);
  plist_t domain = device.domains.at("com.apple.mobile.battery").get();
  BatteryFigures figures;
  figures.chargePercent = required(domain, "BatteryCurrentCapacity");
  // Starts at 0 so that the figure reads as not charging unless a true value is read.
  uint8_t charging = 0;
  plist_get_bool_val(plist_dict_get_item(domain, "BatteryIsCharging"), &charging);
  figures.charging = charging != 0;
  figures.cycleCount = required(registry.get(), "CycleCount");
  figures.designCapacityMah = required(registry.get(), "DesignCapacity");
  const std::optional<int64_t> nominal = integer(registry.get(), "NominalChargeCapacity");
  figures.fullChargeCapacityMah =
      nominal ? *nominal : required(registry.get(), "AppleRawMaxCapacity");
  // A stored 2950 becomes 29.5.
  figures.temperatureCelsius = double(required(registry.get(), "Temperature")) / 100;
  figures.voltageMillivolts = required(registry.get(), "Voltage");
  return figures;
}

std::map<std::string, uint64_t> mediaTotals(const devicesim::DeviceDescription& device) {
  plist_t tree = device.extensions.at("MediaTree").get();
  const TreeRules rules{plist_dict_get_item(tree, "Paths"),
                        uint64_t(integer(tree, "DirectorySize").value_or(64))};
  std::map<std::string, uint64_t> totals;
  totalBelow(devicesim::resolve_data_file(device, text(tree, "Root")), "/", rules, totals);
  return totals;
}

}  // namespace tw_test
