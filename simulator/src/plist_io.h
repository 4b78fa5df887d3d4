// Small plist helpers shared by the front end, lockdown and the services.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "devicesim/devicesim.h"

namespace devicesim {

PlistPtr parse_plist(const char* data, size_t length);  // XML or binary; null when unparsable
std::string to_xml(plist_t node);
std::string to_binary(plist_t node);
PlistPtr copy_plist(plist_t node);  // null stays null
// Throws std::runtime_error("<path>: <problem>").
PlistPtr load_plist_file(const std::string& path);

// A service's device-file value that is given inline or names a data file (resolve_data_file): a
// string is read as a plist file, anything else is copied. Throws std::runtime_error.
PlistPtr inline_or_file(const DeviceDescription& device, plist_t value);
// The bytes of a data file named in a device file. Throws std::runtime_error.
std::string read_data_file(const DeviceDescription& device, const std::string& name);

std::optional<std::string> dict_string(plist_t dict, const char* key);
std::optional<uint64_t> dict_uint(plist_t dict, const char* key);
const char* type_name(plist_t node);
// Calls visit for each key and value of a dictionary, in the dictionary's order.
void for_each_entry(plist_t dict, const std::function<void(const std::string&, plist_t)>& visit);

// Typed readers of device-file values. Each throws DeviceFileProblem naming where the value sits,
// e.g. "InstallationProxy.PageSize must be an integer, found string"; device_file_error() then
// names the file.
class DeviceFileProblem : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
void require_type(plist_t node, plist_type type, const std::string& where, const char* what);
std::string string_of(plist_t node, const std::string& where);
uint64_t uint_of(plist_t node, const std::string& where);
bool bool_of(plist_t node, const std::string& where);
std::vector<std::string> strings_of(plist_t node, const std::string& where);
// "device file <path>: <problem>"; a device built in code is named by its UDID.
std::runtime_error device_file_error(const DeviceDescription& device, const std::string& problem);
// A service's key of the device file, read by read(value), or fallback when the file has none.
// Whatever read throws (a DeviceFileProblem, a data file that does not load) names the file.
template <typename T, typename Read>
T read_service_key(const DeviceDescription& device, const std::string& key, T fallback, Read read) {
  auto found = device.extensions.find(key);
  if (found == device.extensions.end()) return fallback;
  try {
    return read(found->second.get());
  } catch (const std::runtime_error& problem) {
    throw device_file_error(device, problem.what());
  }
}

// Builds dictionaries without repeating plist_new_* at every call site.
class DictBuilder {
 public:
  DictBuilder() : dict_(plist_new_dict()) {}
  DictBuilder& string(const char* key, const std::string& value);
  DictBuilder& uint(const char* key, uint64_t value);
  DictBuilder& boolean(const char* key, bool value);
  DictBuilder& data(const char* key, const std::string& bytes);
  DictBuilder& node(const char* key, PlistPtr value);  // takes ownership
  PlistPtr build() { return std::move(dict_); }

 private:
  PlistPtr dict_;
};

}  // namespace devicesim
