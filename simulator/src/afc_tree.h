// A file tree as an AFC service serves it: a host directory, only ever read, with per-path
// overrides and faults from the device file, and what clients changed, which lasts as long as the
// Simulator: removals, and the files and directories they made, wrote, truncated or renamed, held
// in memory above the host tree (changing a host file is never wanted: the tree may be the shipped
// sample). A host file opened for writing is copied into memory first. Shared by every connection
// of one device, so it guards itself.
//
//   AfcTree tree(read_afc_tree_config(device, "MediaTree"));
//   AfcAnswer<std::vector<std::string>> info = tree.file_info(canonical_afc_path(client_path));
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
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
  kAfcNoResources = 3,
  kAfcReadError = 4,
  kAfcWriteError = 5,
  kAfcInvalidArg = 7,
  kAfcNotFound = 8,
  kAfcObjectIsDir = 9,
  kAfcPermDenied = 10,
  kAfcNotSupported = 15,
  kAfcObjectExists = 16,
  kAfcNoSpaceLeft = 18,
  kAfcWouldBlock = 19,
};

// The bytes of a file that a client wrote. They count against the tree's WriteCapacity for as
// long as the file lives: a removed file stays while a handle holds it, as on a device.
class MemoryFile {
 public:
  explicit MemoryFile(std::atomic<uint64_t>& used) : used_(used) {}
  ~MemoryFile() { used_ -= bytes_.size(); }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;

 private:
  friend class AfcTree;  // which changes them under its lock, counting each change
  std::atomic<uint64_t>& used_;
  std::string bytes_;
  struct timespec modified_ {};
};

// How FILE_OPEN's mode (AFC_FOPEN_RDONLY 1 ... AFC_FOPEN_RDAPPEND 6) opens a file, as fopen's
// r, r+, w, w+, a and a+ do; r+ creates a missing file too, as the client's header says.
struct AfcOpenMode {
  bool read = false;
  bool write = false;
  bool truncate = false;
  bool append = false;
};
std::optional<AfcOpenMode> afc_open_mode(uint64_t mode);

template <typename T>
struct AfcAnswer {
  uint64_t status = kAfcOk;  // non-zero: answered with this status, value unused
  T value{};
};

// An entry of the tree: on the host (its path and lstat), or in memory (its file, none for a
// directory, and a stat made for it).
struct AfcHostEntry {
  std::string host_path;  // empty in memory
  struct stat info {};
  bool in_memory = false;
  std::shared_ptr<MemoryFile> memory;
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
  // A regular file: the host entry for reading alone, else the file in memory (made, emptied or
  // copied from the host as the mode says).
  AfcAnswer<AfcHostEntry> open(const std::string& path, const AfcOpenMode& mode);
  uint64_t make_directory(const std::string& path);
  uint64_t rename(const std::string& from, const std::string& to);
  uint64_t truncate(const std::string& path, uint64_t size);

  // Files in memory, through the handles open on them.
  std::string read(const MemoryFile& file, uint64_t offset, uint64_t length) const;
  uint64_t write(MemoryFile& file, uint64_t offset, const std::string& bytes);
  uint64_t resize(MemoryFile& file, uint64_t size);
  uint64_t size(const MemoryFile& file) const;

  // flock(2) without waiting, AFC_LOCK_SH, _EX or _UN, by owner (one per open handle): a lock
  // another owner holds answers OP_WOULD_BLOCK rather than holding the connection up.
  uint64_t new_lock_owner();
  uint64_t lock(const std::string& path, uint64_t owner, uint64_t operation);
  void release_locks(uint64_t owner);
  // Brings every Pending path (and what lies below it) into the tree, removals of it forgotten:
  // the device has made those files anew.
  void move_pending();

 private:
  struct MemoryEntry {
    std::shared_ptr<MemoryFile> file;  // none: a directory
    struct timespec made {};
  };
  struct LockHolders {
    uint64_t exclusive = 0;
    std::set<uint64_t> shared;
  };

  // The entry in memory, else on the host unless it was removed or a component on the way is no
  // directory: links are reported, never followed. Called with tree_mutex_ held, as are the
  // helpers below.
  std::optional<AfcHostEntry> find(const std::string& path) const;
  bool is_directory(const std::string& path) const;
  // 0 when a client may make an entry at path, else the status that refuses it.
  uint64_t room_for(const std::string& path) const;
  uint64_t resize_locked(MemoryFile& file, uint64_t size);
  // A new file in memory, holding the host file's bytes when copy names one.
  AfcAnswer<std::shared_ptr<MemoryFile>> new_file(const std::string& path,
                                                  const std::string& copy = "");
  void forget(const std::string& path);  // removed from the tree, memory and host alike
  void revive(const std::string& path);  // made again where something was removed
  uint64_t move(const std::string& from, const AfcHostEntry& source, const std::string& to);
  // Removed by a client, or pending: either way not in the tree.
  bool removed(const std::string& path) const;
  std::vector<std::string> children(const AfcHostEntry& directory, const std::string& path) const;

  const AfcTreeConfig config_;
  const ConfinedRoot root_;
  std::atomic<uint64_t> used_bytes_{0};        // of every MemoryFile alive; outlives memory_
  mutable std::mutex tree_mutex_;              // guards what follows, and MemoryFile contents
  std::map<std::string, MemoryEntry> memory_;  // canonical path -> what clients made
  std::map<std::string, LockHolders> locks_;
  uint64_t next_owner_ = 1;
  mutable std::mutex mutex_;                    // guards removed_ and pending_; after tree_mutex_
  std::set<std::string, std::less<>> removed_;  // canonical paths
  std::set<std::string, std::less<>> pending_;  // canonical paths not yet moved in
};

}  // namespace devicesim
