// A file tree as an AFC service serves it: a host directory, only ever read, with per-path
// overrides and faults from the device file, and the removals that clients made, which last as
// long as the Simulator (removing a host file is never wanted: the tree may be the shipped
// sample). Shared by every connection of one device, so it guards itself.
//
//   AfcTree tree(read_afc_tree_config(device, "MediaTree"));
//   std::optional<std::string> path = tree.canonical(client_path);  // "/" or "/A/b"
//   AfcAnswer<std::vector<std::string>> info = tree.file_info(*path);
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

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

// What the device file says about one path (simulator/README.md, "AFC file trees").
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
};

// The tree under the device file's key; a device without the key has an empty tree. Throws
// std::runtime_error naming the device file, the key and the problem.
AfcTreeConfig read_afc_tree_config(const DeviceDescription& device, const std::string& key);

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
  ~AfcTree();
  AfcTree(const AfcTree&) = delete;
  AfcTree& operator=(const AfcTree&) = delete;

  const AfcTreeConfig& config() const { return config_; }

  // "/" for the root, "/A/b" below it. Resolved the POSIX way, lexically: empty, "." and repeated
  // slashes are nothing, ".." goes up and stops at the root, so no client path leaves the tree.
  static std::string canonical(const std::string& client_path);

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

  // The entry's stat, found from the root without following any link on the way.
  bool stat_beneath(const std::string& path, struct stat* info) const;

  const AfcTreeConfig config_;
  int root_fd_ = -1;                            // O_PATH descriptor of config_.root
  mutable std::mutex mutex_;                    // guards removed_ and pending_
  std::set<std::string, std::less<>> removed_;  // canonical paths
  std::set<std::string, std::less<>> pending_;  // canonical paths not yet moved in
};

}  // namespace devicesim
