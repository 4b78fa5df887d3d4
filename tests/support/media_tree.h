// A media tree for one test: a fresh host directory that the virtual device's AFC service serves,
// with the per-path rules of the device file built in code.
//
//   MediaTree tree;
//   tree.directory("A").file("A/f", 5).rule("/A", "Size", 64);
//   VirtualDevices devices({tree.device()});
#pragma once

#include <devicesim/devicesim.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/temp_directory.h"

namespace tw_test {

class MediaTree {
 public:
  MediaTree();
  MediaTree(const MediaTree&) = delete;
  MediaTree& operator=(const MediaTree&) = delete;

  const std::string& root() const { return root_.path(); }

  MediaTree& directory(const std::string& path);          // and its parents
  MediaTree& file(const std::string& path, size_t size);  // size bytes of 'x'
  MediaTree& link(const std::string& path, const std::string& target);
  // A rule of the device file for a path as the client names it ("/A", "/" for the root).
  MediaTree& rule(const std::string& path, const std::string& key, uint64_t value);
  MediaTree& rule(const std::string& path, const std::string& key, const std::string& value);
  MediaTree& rule(const std::string& path, const std::string& key,
                  const std::vector<std::string>& values);

  // A key of the tree itself, beside Root and Paths ("Removals", "DirectorySize").
  MediaTree& treeKey(const std::string& key, const std::string& value);

  // The sample phone, serving this tree as its media area.
  devicesim::DeviceDescription device(const std::string& udid = "") const;

 private:
  plist_t rulesOf(const std::string& path);

  TempDirectory root_{"tw-media-"};
  devicesim::PlistPtr paths_;
  devicesim::PlistPtr keys_;
};

}  // namespace tw_test
