#include "afc_rules.h"

#include <sys/stat.h>

#include "afc_paths.h"
#include "plist_io.h"

namespace devicesim {
namespace {

uint64_t status_of(plist_t node, const std::string& where) {
  const uint64_t status = uint_of(node, where);
  if (status == 0) throw DeviceFileProblem(where + " must be a non-zero AFC status");
  return status;
}

AfcPathRules rules_of(plist_t node, const std::string& where) {
  require_type(node, PLIST_DICT, where, "a dictionary");
  AfcPathRules rules;
  for_each_entry(node, [&](const std::string& name, plist_t value) {
    const std::string at = where + "." + name;
    if (name == "Size") {
      rules.size = static_cast<int64_t>(uint_of(value, at));
    } else if (name == "Type") {
      rules.type = string_of(value, at);
    } else if (name == "Order") {
      rules.order = strings_of(value, at);
    } else if (name == "ExtraNames") {
      rules.extra_names = strings_of(value, at);
    } else if (name == "AppendInfo") {
      rules.extra_info = strings_of(value, at);
    } else if (name == "InfoError") {
      rules.info_error = status_of(value, at);
    } else if (name == "ListError") {
      rules.list_error = status_of(value, at);
    } else if (name == "RemoveError") {
      rules.remove_error = status_of(value, at);
    } else if (name == "OpenError") {
      rules.open_error = status_of(value, at);
    } else if (name == "CloseAfterChunks") {
      rules.close_after_chunks = uint_of(value, at);
    } else if (name == "Pending") {
      rules.pending = bool_of(value, at);
    } else {
      // A misspelt fault would silently test nothing.
      throw DeviceFileProblem(where + " has unknown key " + name);
    }
  });
  return rules;
}

std::string root_of(const DeviceDescription& device, plist_t node, const std::string& where) {
  const std::string root = resolve_data_file(device, string_of(node, where));
  struct stat info {};
  if (stat(root.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    throw DeviceFileProblem(where + ": no directory " + root);
  }
  return root;
}

bool per_connection(plist_t node, const std::string& where) {
  const std::string mode = string_of(node, where);
  if (mode != "Lasting" && mode != "PerConnection") {
    throw DeviceFileProblem(where + " must be \"Lasting\" or \"PerConnection\", found \"" + mode +
                            "\"");
  }
  return mode == "PerConnection";
}

AfcTreeConfig config_of(const DeviceDescription& device, plist_t node, const std::string& key) {
  require_type(node, PLIST_DICT, key, "a dictionary");
  AfcTreeConfig config;
  for_each_entry(node, [&](const std::string& name, plist_t value) {
    const std::string at = key + "." + name;
    if (name == "Root") {
      config.root = root_of(device, value, at);
    } else if (name == "Removals") {
      config.removals_per_connection = per_connection(value, at);
    } else if (name == "DirectorySize") {
      config.directory_size = static_cast<int64_t>(uint_of(value, at));
    } else if (name == "WriteCapacity") {
      config.write_capacity = uint_of(value, at);
    } else if (name == "Paths") {
      require_type(value, PLIST_DICT, at, "a dictionary");
      for_each_entry(value, [&](const std::string& path, plist_t rules) {
        config.rules[canonical_afc_path(path)] = rules_of(rules, at + "." + path);
      });
    } else {
      throw DeviceFileProblem(key + " has unknown key " + name);
    }
  });
  return config;
}

}  // namespace

AfcTreeConfig read_afc_tree_config(const DeviceDescription& device, const std::string& key) {
  return read_service_key(device, key, AfcTreeConfig{},
                          [&](plist_t value) { return config_of(device, value, key); });
}

}  // namespace devicesim
