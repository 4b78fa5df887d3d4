#include "afc_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <stdexcept>

#include "plist_io.h"

namespace devicesim {
namespace {

class ConfigProblem : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

void require_type(plist_t node, plist_type type, const std::string& where, const char* what) {
  if (plist_get_node_type(node) != type) {
    throw ConfigProblem(where + " must be " + what + ", found " + type_name(node));
  }
}

std::string string_of(plist_t node, const std::string& where) {
  require_type(node, PLIST_STRING, where, "a string");
  char* raw = nullptr;
  plist_get_string_val(node, &raw);
  std::string text(raw ? raw : "");
  free(raw);
  return text;
}

uint64_t uint_of(plist_t node, const std::string& where) {
  require_type(node, PLIST_UINT, where, "an integer");
  uint64_t value = 0;
  plist_get_uint_val(node, &value);
  return value;
}

std::vector<std::string> strings_of(plist_t node, const std::string& where) {
  require_type(node, PLIST_ARRAY, where, "an array of strings");
  std::vector<std::string> strings;
  for (uint32_t i = 0; i < plist_array_get_size(node); ++i) {
    strings.push_back(
        string_of(plist_array_get_item(node, i), where + "[" + std::to_string(i) + "]"));
  }
  return strings;
}

uint64_t status_of(plist_t node, const std::string& where) {
  const uint64_t status = uint_of(node, where);
  if (status == 0) throw ConfigProblem(where + " must be a non-zero AFC status");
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
      require_type(value, PLIST_BOOLEAN, at, "a boolean");
      uint8_t pending = 0;
      plist_get_bool_val(value, &pending);
      rules.pending = pending != 0;
    } else {
      // A misspelt fault would silently test nothing.
      throw ConfigProblem(where + " has unknown key " + name);
    }
  });
  return rules;
}

AfcTreeConfig config_of(const DeviceDescription& device, plist_t node, const std::string& key) {
  require_type(node, PLIST_DICT, key, "a dictionary");
  AfcTreeConfig config;
  for_each_entry(node, [&](const std::string& name, plist_t value) {
    const std::string at = key + "." + name;
    if (name == "Root") {
      config.root = resolve_data_file(device, string_of(value, at));
      struct stat info {};
      if (stat(config.root.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        throw ConfigProblem(at + ": no directory " + config.root);
      }
    } else if (name == "Removals") {
      const std::string mode = string_of(value, at);
      if (mode != "Lasting" && mode != "PerConnection") {
        throw ConfigProblem(at + " must be \"Lasting\" or \"PerConnection\", found \"" + mode +
                            "\"");
      }
      config.removals_per_connection = mode == "PerConnection";
    } else if (name == "DirectorySize") {
      config.directory_size = static_cast<int64_t>(uint_of(value, at));
    } else if (name == "Paths") {
      require_type(value, PLIST_DICT, at, "a dictionary");
      for_each_entry(value, [&](const std::string& path, plist_t rules) {
        config.rules[AfcTree::canonical(path)] = rules_of(rules, at + "." + path);
      });
    } else {
      throw ConfigProblem(key + " has unknown key " + name);
    }
  });
  return config;
}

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

std::string child_path(const std::string& parent, const std::string& name) {
  return parent == "/" ? "/" + name : parent + "/" + name;
}

// Whether one canonical path lies at or below another.
bool at_or_below(const std::string& path, const std::string& top) {
  if (top == "/") return true;
  return path.compare(0, top.size(), top) == 0 &&
         (path.size() == top.size() || path[top.size()] == '/');
}

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};

}  // namespace

AfcTreeConfig read_afc_tree_config(const DeviceDescription& device, const std::string& key) {
  auto found = device.extensions.find(key);
  if (found == device.extensions.end()) return AfcTreeConfig{};
  try {
    return config_of(device, found->second.get(), key);
  } catch (const ConfigProblem& problem) {
    const std::string& file = device.source_file.empty() ? device.udid : device.source_file;
    throw std::runtime_error("device file " + file + ": " + problem.what());
  }
}

std::string AfcTree::canonical(const std::string& client_path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= client_path.size()) {
    size_t end = client_path.find('/', start);
    if (end == std::string::npos) end = client_path.size();
    const std::string part = client_path.substr(start, end - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string path;
  for (const std::string& part : parts) path += "/" + part;
  return path.empty() ? "/" : path;
}

const AfcPathRules& AfcTree::rules(const std::string& path) const {
  static const AfcPathRules kNone;
  auto found = config_.rules.find(path);
  return found == config_.rules.end() ? kNone : found->second;
}

AfcTree::AfcTree(AfcTreeConfig config) : config_(std::move(config)) {
  if (!config_.root.empty()) {
    root_fd_ = open(config_.root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  }
  for (const auto& [path, rule] : config_.rules) {
    if (rule.pending) pending_.insert(path);
  }
}

AfcTree::~AfcTree() {
  if (root_fd_ >= 0) close(root_fd_);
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

namespace {

struct FdGuard {
  int fd;
  ~FdGuard() {
    if (fd >= 0) close(fd);
  }
};

// The component walk by hand, one openat per name, for kernels without openat2: a path through a
// link fails, a link at the end is opened itself.
int open_beneath_by_hand(int root_fd, const std::string& relative) {
  int fd = dup(root_fd);
  size_t start = 0;
  while (fd >= 0 && start < relative.size()) {
    size_t end = relative.find('/', start);
    if (end == std::string::npos) end = relative.size();
    const std::string name = relative.substr(start, end - start);
    const int next = openat(fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    close(fd);
    fd = next;
    start = end + 1;
    if (fd < 0 || start >= relative.size()) break;
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISDIR(info.st_mode)) {
      close(fd);
      fd = -1;
    }
  }
  return fd;
}

}  // namespace

bool AfcTree::stat_beneath(const std::string& path, struct stat* info) const {
  if (root_fd_ < 0) return false;
  const std::string relative = path.substr(1);  // canonical: "/" then names
  // The kernel resolves beneath the root and refuses every link on the way, in one call and in
  // time linear in the depth (deep trees stay fast); a link at the end is opened itself.
  open_how how{};
  how.flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  FdGuard entry{static_cast<int>(
      syscall(SYS_openat2, root_fd_, relative.empty() ? "." : relative.c_str(), &how, sizeof how))};
  // ENOSYS on old kernels, EPERM where a container's seccomp filter does not know the call.
  if (entry.fd < 0 && (errno == ENOSYS || errno == EPERM)) {
    entry.fd = open_beneath_by_hand(root_fd_, relative);
  }
  return entry.fd >= 0 && fstat(entry.fd, info) == 0;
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
  if (config_.root.empty()) {
    if (path != "/") return std::nullopt;
    entry.info.st_mode = S_IFDIR | 0755;
    entry.info.st_nlink = 2;
    return entry;
  }
  if (removed(path) || !stat_beneath(path, &entry.info)) return std::nullopt;
  entry.host_path = path == "/" ? config_.root : config_.root + path;
  return entry;
}

AfcAnswer<std::vector<std::string>> AfcTree::file_info(const std::string& path) const {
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
  if (directory.host_path.empty()) return names;
  std::unique_ptr<DIR, DirCloser> dir(opendir(directory.host_path.c_str()));
  if (!dir) return names;
  while (const dirent* entry = readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (name == "." || name == ".." || removed(child_path(path, name))) continue;
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

AfcAnswer<std::vector<std::string>> AfcTree::list(const std::string& path) const {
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
  const AfcPathRules& rule = rules(path);
  if (rule.remove_error) return rule.remove_error;
  // The root of a service's tree is not the client's to remove.
  if (path == "/") return kAfcPermDenied;
  const std::optional<AfcHostEntry> entry = find(path);
  if (!entry) return kAfcNotFound;
  if (S_ISDIR(entry->info.st_mode) && !children(*entry, path).empty()) return kAfcDirNotEmpty;
  std::lock_guard<std::mutex> lock(mutex_);
  removed_.insert(path);
  return kAfcOk;
}

AfcAnswer<AfcHostEntry> AfcTree::open_for_reading(const std::string& path) const {
  const AfcPathRules& rule = rules(path);
  if (rule.open_error) return {rule.open_error, {}};
  const std::optional<AfcHostEntry> entry = find(path);
  if (!entry) return {kAfcNotFound, {}};
  if (S_ISDIR(entry->info.st_mode)) return {kAfcObjectIsDir, {}};
  // Links are not followed, so nothing outside the tree is ever read.
  if (!S_ISREG(entry->info.st_mode)) return {kAfcNotFound, {}};
  return {kAfcOk, *entry};
}

}  // namespace devicesim
