// A file tree as an AFC service serves it: a host directory, only ever read, with per-path
// overrides and faults from the device file, and the removals that clients made, which last as
// long as the Simulator (removing a host file is never wanted: the tree may be the shipped
// sample). Shared by every connection of one device, so it guards itself.
//
//   AfcTree tree(read_afc_tree_config(device, "MediaTree"));
//   AfcAnswer<std::vector<std::string>> info = tree.file_info(canonical_afc_path(client_path));
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "afc_paths.h"
#include "afc_rules.h"
#include "devicesim/devicesim.h"

namespace devicesim {

// AFC status codes a device sends (the client returns them unchanged, 1 on removal as 33).
enum AfcStatus : uint64_t {
  kAfcOk = 0,
  kAfcDirNotEmpty = 1,
  kAfcReadError = 4,
  kAfcInvalidArg = 7,
  kAfcNotFound = 8,
  kAfcObjectIsDir = 9,
  kAfcPermDenied = 10,
  kAfcNotSupported = 15,
};

template <typename T>
struct AfcAnswer {
  uint64_t status = kAfcOk;  // non-zero: answered with this status, value unused
  T value{};
};

// An entry found on the host: the host path and its lstat.
struct AfcHostEntry {
  std::string host_path;
  struct stat info {};
};

class AfcTree {
 public:
  explicit AfcTree(AfcTreeConfig config);
  AfcTree(const AfcTree&) = delete;
  AfcTree& operator=(const AfcTree&) = delete;

  const AfcTreeConfig& config() const { return config_; }

  // Paths below are canonical (canonical_afc_path).
  const AfcPathRules& rules(const std::string& path) const;
  AfcAnswer<std::vector<std::string>> file_info(const std::string& path) const;
  // ".", ".." then the names: Order first, the rest by name.
  AfcAnswer<std::vector<std::string>> list(const std::string& path) const;
  uint64_t remove(const std::string& path);
  // A regular file, for reading: its host entry.
  AfcAnswer<AfcHostEntry> open_for_reading(const std::string& path) const;
  // Brings every Pending path (and what lies below it) into the tree, removals of it forgotten:
  // the device has made those files anew.
  void move_pending();

 private:
  // The entry on the host, unless it was removed or a component on the way is no directory:
  // links are reported, never followed.
  std::optional<AfcHostEntry> find(const std::string& path) const;
  // Removed by a client, or pending: either way not in the tree.
  bool removed(const std::string& path) const;
  std::vector<std::string> children(const AfcHostEntry& directory, const std::string& path) const;

  const AfcTreeConfig config_;
  const ConfinedRoot root_;
  mutable std::mutex mutex_;                    // guards removed_ and pending_
  std::set<std::string, std::less<>> removed_;  // canonical paths
  std::set<std::string, std::less<>> pending_;  // canonical paths not yet moved in
};

}  // namespace devicesim
