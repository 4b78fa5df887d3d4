#include "support/media_tree.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "support/virtual_device.h"

namespace tw_test {

namespace fs = std::filesystem;

MediaTree::MediaTree() : paths_(plist_new_dict()), keys_(plist_new_dict()) {}

MediaTree& MediaTree::directory(const std::string& path) {
  fs::create_directories(fs::path(root()) / path);
  return *this;
}

MediaTree& MediaTree::file(const std::string& path, size_t size) {
  const fs::path full = fs::path(root()) / path;
  fs::create_directories(full.parent_path());
  std::ofstream(full, std::ios::binary) << std::string(size, 'x');
  return *this;
}

MediaTree& MediaTree::link(const std::string& path, const std::string& target) {
  const fs::path full = fs::path(root()) / path;
  fs::create_directories(full.parent_path());
  fs::create_symlink(target, full);
  return *this;
}

plist_t MediaTree::rulesOf(const std::string& path) {
  plist_t rules = plist_dict_get_item(paths_.get(), path.c_str());
  if (!rules) {
    rules = plist_new_dict();
    plist_dict_set_item(paths_.get(), path.c_str(), rules);
  }
  return rules;
}

MediaTree& MediaTree::rule(const std::string& path, const std::string& key, uint64_t value) {
  plist_dict_set_item(rulesOf(path), key.c_str(), plist_new_uint(value));
  return *this;
}

MediaTree& MediaTree::rule(const std::string& path, const std::string& key,
                           const std::string& value) {
  plist_dict_set_item(rulesOf(path), key.c_str(), plist_new_string(value.c_str()));
  return *this;
}

MediaTree& MediaTree::rule(const std::string& path, const std::string& key,
                           const std::vector<std::string>& values) {
  plist_t array = plist_new_array();
  for (const std::string& value : values)
    plist_array_append_item(array, plist_new_string(value.c_str()));
  plist_dict_set_item(rulesOf(path), key.c_str(), array);
  return *this;
}

MediaTree& MediaTree::treeKey(const std::string& key, const std::string& value) {
  plist_dict_set_item(keys_.get(), key.c_str(), plist_new_string(value.c_str()));
  return *this;
}

devicesim::DeviceDescription MediaTree::device(const std::string& udid) const {
  devicesim::DeviceDescription device = sampleDevice();
  if (!udid.empty()) device.udid = udid;
  plist_t tree = plist_copy(keys_.get());
  plist_dict_set_item(tree, "Root", plist_new_string(root().c_str()));
  plist_dict_set_item(tree, "Paths", plist_copy(paths_.get()));
  device.extensions["MediaTree"].reset(tree);
  return device;
}

}  // namespace tw_test
