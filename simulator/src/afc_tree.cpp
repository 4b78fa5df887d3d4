#include "afc_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <memory>

namespace devicesim {
namespace {

const char* type_text(mode_t mode) {
  if (S_ISDIR(mode)) return "S_IFDIR";
  if (S_ISREG(mode)) return "S_IFREG";
  if (S_ISLNK(mode)) return "S_IFLNK";
  if (S_ISCHR(mode)) return "S_IFCHR";
  if (S_ISBLK(mode)) return "S_IFBLK";
  if (S_ISFIFO(mode)) return "S_IFIFO";
  return "S_IFSOCK";
}

std::string nanoseconds(const struct timespec& time) {
  return std::to_string(static_cast<int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec);
}

std::string link_target(const std::string& host_path) {
  std::string target(4096, '\0');
  const ssize_t length = readlink(host_path.c_str(), target.data(), target.size());
  target.resize(length < 0 ? 0 : static_cast<size_t>(length));
  return target;
}

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};

struct timespec now() {
  struct timespec time {};
  clock_gettime(CLOCK_REALTIME, &time);
  return time;
}

// What clients may make besides bytes: entries and their names are memory too, outside the write
// capacity, so each is bounded on its own (a device's names stop at 1,024 bytes as well).
constexpr size_t kMaxMadeEntries = 65536;
constexpr size_t kMaxPathLength = 1024;

std::string parent_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

// fstat's blocks of 512 bytes, as a device's file system allocates them: in 4 KiB.
blkcnt_t blocks_of(uint64_t size) { return static_cast<blkcnt_t>((size + 4095) / 4096 * 8); }

// The host file's bytes, at most limit of them; nullopt when it cannot be read, or holds more.
std::optional<std::string> host_bytes(const std::string& host_path, uint64_t limit) {
  const int fd = open(host_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0 || bytes.size() + static_cast<size_t>(got) > limit) {
      close(fd);
      if (got == 0) return bytes;
      return std::nullopt;
    }
    bytes.append(buffer, static_cast<size_t>(got));
  }
}

}  // namespace

std::optional<AfcOpenMode> afc_open_mode(uint64_t mode) {
  switch (mode) {
    case 1:
      return AfcOpenMode{true, false, false, false};
    case 2:
      return AfcOpenMode{true, true, false, false};
    case 3:
      return AfcOpenMode{false, true, true, false};
    case 4:
      return AfcOpenMode{true, true, true, false};
    case 5:
      return AfcOpenMode{false, true, false, true};
    case 6:
      return AfcOpenMode{true, true, false, true};
    default:
      return std::nullopt;
  }
}

const AfcPathRules& AfcTree::rules(const std::string& path) const {
  static const AfcPathRules kNone;
  auto found = config_.rules.find(path);
  return found == config_.rules.end() ? kNone : found->second;
}

AfcTree::AfcTree(AfcTreeConfig config) : config_(std::move(config)), root_(config_.root) {
  for (const auto& [path, rule] : config_.rules) {
    if (rule.pending) pending_.insert(path);
  }
}

bool AfcTree::removed(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (removed_.empty() && pending_.empty()) return false;
  const std::string_view whole(path);
  for (size_t end = path.size(); end > 0; end = path.rfind('/', end - 1)) {
    const std::string_view prefix = whole.substr(0, end);
    if (removed_.find(prefix) != removed_.end() || pending_.find(prefix) != pending_.end()) {
      return true;
    }
  }
  return false;
}

void AfcTree::move_pending() {
  std::lock_guard<std::mutex> lock(mutex_);
  pending_.clear();
  for (const auto& [path, rule] : config_.rules) {
    if (!rule.pending) continue;
    // The directories on its way come back with it.
    for (auto gone = removed_.begin(); gone != removed_.end();) {
      const bool related = at_or_below(*gone, path) || at_or_below(path, *gone);
      gone = related ? removed_.erase(gone) : std::next(gone);
    }
  }
}

std::optional<AfcHostEntry> AfcTree::find(const std::string& path) const {
  AfcHostEntry entry;
  if (auto made = memory_.find(path); made != memory_.end()) {
    const MemoryEntry& memory = made->second;
    entry.in_memory = true;
    entry.memory = memory.file;
    entry.info.st_mode = memory.file ? S_IFREG | 0644 : S_IFDIR | 0755;
    entry.info.st_nlink = memory.file ? 1 : 2;
    entry.info.st_size = memory.file ? static_cast<off_t>(memory.file->bytes_.size()) : 0;
    entry.info.st_blocks = memory.file ? blocks_of(memory.file->bytes_.size()) : 0;
    entry.info.st_mtim = memory.file ? memory.file->modified_ : memory.made;
    return entry;
  }
  if (config_.root.empty()) {
    if (path != "/") return std::nullopt;
    entry.info.st_mode = S_IFDIR | 0755;
    entry.info.st_nlink = 2;
    return entry;
  }
  if (removed(path) || !root_.stat_beneath(path, &entry.info)) return std::nullopt;
  entry.host_path = path == "/" ? config_.root : config_.root + path;
  return entry;
}

bool AfcTree::is_directory(const std::string& path) const {
  const std::optional<AfcHostEntry> entry = find(path);
  return entry && S_ISDIR(entry->info.st_mode);
}

AfcAnswer<std::vector<std::string>> AfcTree::file_info(const std::string& path) const {
  std::lock_guard<std::mutex> tree_lock(tree_mutex_);
  const AfcPathRules& rule = rules(path);
  if (rule.info_error) return {rule.info_error, {}};
  const std::optional<AfcHostEntry> entry = find(path);
  if (!entry) return {kAfcNotFound, {}};
  const struct stat& info = entry->info;
  const bool directory = S_ISDIR(info.st_mode);
  const int64_t size =
      rule.size.value_or(directory ? config_.directory_size : static_cast<int64_t>(info.st_size));
  std::vector<std::string> pairs = {"st_size",      std::to_string(size),
                                    "st_blocks",    std::to_string(directory ? 0 : info.st_blocks),
                                    "st_nlink",     std::to_string(info.st_nlink),
                                    "st_ifmt",      rule.type.value_or(type_text(info.st_mode)),
                                    "st_mtime",     nanoseconds(info.st_mtim),
                                    "st_birthtime", nanoseconds(info.st_mtim)};
  if (S_ISLNK(info.st_mode)) {
    pairs.push_back("LinkTarget");
    pairs.push_back(link_target(entry->host_path));
  }
  pairs.insert(pairs.end(), rule.extra_info.begin(), rule.extra_info.end());
  return {kAfcOk, std::move(pairs)};
}

std::vector<std::string> AfcTree::children(const AfcHostEntry& directory,
                                           const std::string& path) const {
  std::vector<std::string> names;
  const std::string prefix = path == "/" ? "/" : path + "/";
  for (auto made = memory_.lower_bound(prefix);
       made != memory_.end() && made->first.compare(0, prefix.size(), prefix) == 0; ++made) {
    const std::string name = made->first.substr(prefix.size());
    if (name.find('/') == std::string::npos) names.push_back(name);
  }
  std::unique_ptr<DIR, DirCloser> dir(
      directory.host_path.empty() ? nullptr : opendir(directory.host_path.c_str()));
  while (const dirent* entry = dir ? readdir(dir.get()) : nullptr) {
    const std::string name = entry->d_name;
    if (name == "." || name == ".." || removed(child_path(path, name))) continue;
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  // A host file that a client wrote is in memory too.
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

AfcAnswer<std::vector<std::string>> AfcTree::list(const std::string& path) const {
  std::lock_guard<std::mutex> tree_lock(tree_mutex_);
  const AfcPathRules& rule = rules(path);
  if (rule.list_error) return {rule.list_error, {}};
  const std::optional<AfcHostEntry> entry = find(path);
  if (!entry) return {kAfcNotFound, {}};
  if (!S_ISDIR(entry->info.st_mode)) return {kAfcReadError, {}};
  std::vector<std::string> rest = children(*entry, path);
  std::vector<std::string> names = {".", ".."};
  for (const std::string& name : rule.order) {
    auto found = std::find(rest.begin(), rest.end(), name);
    if (found == rest.end()) continue;
    names.push_back(name);
    rest.erase(found);
  }
  names.insert(names.end(), rest.begin(), rest.end());
  names.insert(names.end(), rule.extra_names.begin(), rule.extra_names.end());
  return {kAfcOk, std::move(names)};
}

uint64_t AfcTree::remove(const std::string& path) {
  std::lock_guard<std::mutex> tree_lock(tree_mutex_);
  const AfcPathRules& rule = rules(path);
  if (rule.remove_error) return rule.remove_error;
  // The root of a service's tree is not the client's to remove.
  if (path == "/") return kAfcPermDenied;
  const std::optional<AfcHostEntry> entry = find(path);
  if (!entry) return kAfcNotFound;
  if (S_ISDIR(entry->info.st_mode) && !children(*entry, path).empty()) return kAfcDirNotEmpty;
  forget(path);
  return kAfcOk;
}

void AfcTree::forget(const std::string& path) {
  memory_.erase(path);
  std::lock_guard<std::mutex> lock(mutex_);
  removed_.insert(path);
}

void AfcTree::revive(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  removed_.erase(path);
}

uint64_t AfcTree::room_for(const std::string& path) const {
  if (path.size() > kMaxPathLength) return kAfcInvalidArg;
  if (memory_.size() >= kMaxMadeEntries && memory_.count(path) == 0) return kAfcNoSpaceLeft;
  return kAfcOk;
}

AfcAnswer<std::shared_ptr<MemoryFile>> AfcTree::new_file(const std::string& path,
                                                         const std::string& copy) {
  if (const uint64_t status = room_for(path)) return {status, {}};
  auto file = std::make_shared<MemoryFile>(used_bytes_);
  if (!copy.empty()) {
    const uint64_t room =
        config_.write_capacity - std::min(config_.write_capacity, used_bytes_.load());
    std::optional<std::string> bytes = host_bytes(copy, room);
    if (!bytes) return {kAfcNoSpaceLeft, {}};
    used_bytes_ += bytes->size();
    file->bytes_ = std::move(*bytes);
  }
  file->modified_ = now();
  memory_[path] = MemoryEntry{file, file->modified_};
  revive(path);
  return {kAfcOk, file};
}

AfcAnswer<AfcHostEntry> AfcTree::open(const std::string& path, const AfcOpenMode& mode) {
  std::lock_guard<std::mutex> tree_lock(tree_mutex_);
  const AfcPathRules& rule = rules(path);
  if (rule.open_error) return {rule.open_error, {}};
  std::optional<AfcHostEntry> entry = find(path);
  if (!entry) {
    if (!mode.write || path == "/") return {kAfcNotFound, {}};
    if (!is_directory(parent_of(path))) return {kAfcNotFound, {}};
    AfcAnswer<std::shared_ptr<MemoryFile>> made = new_file(path);
    return {made.status, find(path).value_or(AfcHostEntry{})};
  }
  if (S_ISDIR(entry->info.st_mode)) return {kAfcObjectIsDir, {}};
  // Links are not followed, so nothing outside the tree is ever read.
  if (!S_ISREG(entry->info.st_mode)) return {kAfcNotFound, {}};
  if (entry->in_memory) {
    if (mode.truncate) resize_locked(*entry->memory, 0);
    return {kAfcOk, *entry};
  }
  if (!mode.write) return {kAfcOk, *entry};
  AfcAnswer<std::shared_ptr<MemoryFile>> copied =
      new_file(path, mode.truncate ? "" : entry->host_path);
  if (copied.status) return {copied.status, {}};
  return {kAfcOk, *find(path)};
}

uint64_t AfcTree::make_directory(const std::string& path) {
  std::lock_guard<std::mutex> tree_lock(tree_mutex_);
  if (const std::optional<AfcHostEntry> entry = find(path)) {
    return S_ISDIR(entry->info.st_mode) ? kAfcOk : kAfcObjectExists;
  }
  if (!is_directory(parent_of(path))) return kAfcNotFound;
  if (const uint64_t status = room_for(path)) return status;
  memory_[path] = MemoryEntry{nullptr, now()};
  revive(path);
  return kAfcOk;
}

uint64_t AfcTree::truncate(const std::string& path, uint64_t size) {
  std::lock_guard<std::mutex> tree_lock(tree_mutex_);
  const std::optional<AfcHostEntry> entry = find(path);
  if (!entry) return kAfcNotFound;
  if (S_ISDIR(entry->info.st_mode)) return kAfcObjectIsDir;
  if (!S_ISREG(entry->info.st_mode)) return kAfcNotFound;
  std::shared_ptr<MemoryFile> file = entry->memory;
  if (!entry->in_memory) {
    AfcAnswer<std::shared_ptr<MemoryFile>> copied = new_file(path, entry->host_path);
    if (copied.status) return copied.status;
    file = copied.value;
  }
  return resize_locked(*file, size);
}

uint64_t AfcTree::rename(const std::string& from, const std::string& to) {
  std::lock_guard<std::mutex> tree_lock(tree_mutex_);
  if (from == "/" || to == "/") return kAfcPermDenied;
  const std::optional<AfcHostEntry> source = find(from);
  if (!source) return kAfcNotFound;
  if (from == to) return kAfcOk;
  if (at_or_below(to, from)) return kAfcInvalidArg;  // a directory into itself
  if (!is_directory(parent_of(to))) return kAfcNotFound;
  // A moved subtree keeps its depth below the new name.
  if (to.size() > from.size() && to.size() - from.size() > kMaxPathLength) return kAfcInvalidArg;
  if (const uint64_t status = room_for(to)) return status;
  if (const std::optional<AfcHostEntry> target = find(to)) {
    // A file replaces a file, as rename(2) does; directories are not merged.
    if (S_ISDIR(target->info.st_mode) || S_ISDIR(source->info.st_mode)) return kAfcObjectExists;
    forget(to);
  }
  return move(from, *source, to);
}

uint64_t AfcTree::move(const std::string& from, const AfcHostEntry& source, const std::string& to) {
  if (source.in_memory) {
    std::map<std::string, MemoryEntry> moved;
    for (auto made = memory_.begin(); made != memory_.end();) {
      if (!at_or_below(made->first, from)) {
        ++made;
        continue;
      }
      moved[to + made->first.substr(from.size())] = std::move(made->second);
      made = memory_.erase(made);
    }
    memory_.insert(moved.begin(), moved.end());
  } else if (S_ISREG(source.info.st_mode)) {
    AfcAnswer<std::shared_ptr<MemoryFile>> copied = new_file(to, source.host_path);
    if (copied.status) return copied.status;
  } else if (S_ISDIR(source.info.st_mode) && children(source, from).empty()) {
    memory_[to] = MemoryEntry{nullptr, now()};
  } else {
    // The host tree is only read: its directories with content, and links, stay where they are.
    return kAfcPermDenied;
  }
  forget(from);
  revive(to);
  return kAfcOk;
}

std::string AfcTree::read(const MemoryFile& file, uint64_t offset, uint64_t length) const {
  std::lock_guard<std::mutex> tree_lock(tree_mutex_);
  if (offset >= file.bytes_.size()) return {};
  return file.bytes_.substr(offset, length);
}

uint64_t AfcTree::resize_locked(MemoryFile& file, uint64_t size) {
  const uint64_t old_size = file.bytes_.size();
  if (size > old_size) {
    const uint64_t used = used_bytes_;
    if (size - old_size > config_.write_capacity - std::min(config_.write_capacity, used)) {
      return kAfcNoSpaceLeft;
    }
    used_bytes_ += size - old_size;
  } else {
    used_bytes_ -= old_size - size;
  }
  file.bytes_.resize(size, '\0');
  file.modified_ = now();
  return kAfcOk;
}

uint64_t AfcTree::resize(MemoryFile& file, uint64_t size) {
  std::lock_guard<std::mutex> tree_lock(tree_mutex_);
  return resize_locked(file, size);
}

uint64_t AfcTree::write(MemoryFile& file, uint64_t offset, const std::string& bytes) {
  std::lock_guard<std::mutex> tree_lock(tree_mutex_);
  if (offset > config_.write_capacity) return kAfcNoSpaceLeft;
  const uint64_t end = offset + bytes.size();
  if (end > file.bytes_.size()) {
    if (const uint64_t status = resize_locked(file, end)) return status;
  }
  file.bytes_.replace(offset, bytes.size(), bytes);
  file.modified_ = now();
  return kAfcOk;
}

uint64_t AfcTree::size(const MemoryFile& file) const {
  std::lock_guard<std::mutex> tree_lock(tree_mutex_);
  return file.bytes_.size();
}

uint64_t AfcTree::new_lock_owner() {
  std::lock_guard<std::mutex> tree_lock(tree_mutex_);
  return next_owner_++;
}

uint64_t AfcTree::lock(const std::string& path, uint64_t owner, uint64_t operation) {
  constexpr uint64_t kShared = 1;
  constexpr uint64_t kExclusive = 2;
  constexpr uint64_t kUnlock = 8;
  std::lock_guard<std::mutex> tree_lock(tree_mutex_);
  LockHolders& holders = locks_[path];
  const bool other_exclusive = holders.exclusive != 0 && holders.exclusive != owner;
  const bool other_shared = holders.shared.size() > (holders.shared.count(owner) ? 1u : 0u);
  switch (operation & ~uint64_t{4} /* LOCK_NB: never waited for */) {
    case kUnlock:
      if (holders.exclusive == owner) holders.exclusive = 0;
      holders.shared.erase(owner);
      break;
    case kExclusive:
      if (other_exclusive || other_shared) return kAfcWouldBlock;
      holders.exclusive = owner;
      holders.shared.erase(owner);
      break;
    case kShared:
      if (other_exclusive) return kAfcWouldBlock;
      if (holders.exclusive == owner) holders.exclusive = 0;
      holders.shared.insert(owner);
      break;
    default:
      return kAfcInvalidArg;
  }
  if (holders.exclusive == 0 && holders.shared.empty()) locks_.erase(path);
  return kAfcOk;
}

void AfcTree::release_locks(uint64_t owner) {
  std::lock_guard<std::mutex> tree_lock(tree_mutex_);
  for (auto held = locks_.begin(); held != locks_.end();) {
    LockHolders& holders = held->second;
    if (holders.exclusive == owner) holders.exclusive = 0;
    holders.shared.erase(owner);
    held = holders.exclusive == 0 && holders.shared.empty() ? locks_.erase(held) : std::next(held);
  }
}

}  // namespace devicesim
