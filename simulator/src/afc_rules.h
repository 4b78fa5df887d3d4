// What a device file says about an AFC tree (simulator/README.md, "AFC file trees"): the host
// directory it serves, how removals last, and per-path overrides and faults. Read at start() to
// check the device file, and again for the tree of each device.
//
//   AfcTreeConfig config = read_afc_tree_config(device, "MediaTree");
//   const AfcPathRules& rules = config.rules["/DCIM"];
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "devicesim/devicesim.h"

namespace devicesim {

struct AfcPathRules {
  std::optional<int64_t> size;                 // Size: the st_size reported instead of the host's
  std::optional<std::string> type;             // Type: the st_ifmt reported instead of the host's
  std::vector<std::string> order;              // Order: these names listed first, in this order
  std::vector<std::string> extra_names;        // ExtraNames: listed last, no file behind them
  std::vector<std::string> extra_info;         // AppendInfo: strings appended to the attribute list
  uint64_t info_error = 0;                     // InfoError: GET_FILE_INFO answered with this status
  uint64_t list_error = 0;                     // ListError: READ_DIR answered with this status
  uint64_t remove_error = 0;                   // RemoveError: REMOVE_PATH answered with this status
  uint64_t open_error = 0;                     // OpenError: FILE_OPEN answered with this status
  std::optional<uint64_t> close_after_chunks;  // CloseAfterChunks: the connection drops on the
                                               // read after this many chunks of the file
  bool pending = false;  // Pending: not in the tree until move_pending() (the crash report mover)
};

struct AfcTreeConfig {
  std::string root;                           // host directory; empty: a tree of just an empty root
  std::map<std::string, AfcPathRules> rules;  // by canonical path
  int64_t directory_size = 64;                // DirectorySize: st_size of a directory
  // Removals: "Lasting" (false), or "PerConnection" (true): each connection starts from the whole
  // tree again, for benchmarks that remove the same tree call after call.
  bool removals_per_connection = false;
  // WriteCapacity: bytes the files that clients write may hold in all, in memory; beyond it
  // writes are refused as a full device refuses them.
  uint64_t write_capacity = 64u << 20;
};

// The tree under the device file's key; a device without the key has an empty tree. Throws
// std::runtime_error naming the device file, the key and the problem.
AfcTreeConfig read_afc_tree_config(const DeviceDescription& device, const std::string& key);

}  // namespace devicesim
