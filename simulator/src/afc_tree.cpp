#include "afc_tree.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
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

}  // namespace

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
