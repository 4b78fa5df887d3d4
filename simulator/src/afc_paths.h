// Paths as an AFC service confines them to its tree: a client path made canonical lexically, so
// that no ".." leaves the tree, and host entries found beneath the tree's root without following
// any link, so that no link leads out of it either.
//
//   ConfinedRoot root("/srv/media");
//   struct stat info {};
//   bool found = root.stat_beneath(canonical_afc_path("//DCIM/../DCIM/x"), &info);  // "/DCIM/x"
#pragma once

#include <sys/stat.h>

#include <string>

namespace devicesim {

// "/" for the root, "/A/b" below it. Resolved the POSIX way, lexically: empty, "." and repeated
// slashes are nothing, ".." goes up and stops at the root.
std::string canonical_afc_path(const std::string& client_path);
// The canonical path of the entry name in the directory parent.
std::string child_path(const std::string& parent, const std::string& name);
// Whether one canonical path lies at or below another.
bool at_or_below(const std::string& path, const std::string& top);

// A host directory, opened once, beneath which entries are looked up.
class ConfinedRoot {
 public:
  explicit ConfinedRoot(const std::string& directory);  // empty: a root with nothing beneath it
  ~ConfinedRoot();
  ConfinedRoot(const ConfinedRoot&) = delete;
  ConfinedRoot& operator=(const ConfinedRoot&) = delete;

  // The lstat of the entry at a canonical path; false when it is missing, or when a component on
  // the way is a link or no directory. A link at the end is reported itself.
  bool stat_beneath(const std::string& path, struct stat* info) const;

 private:
  int fd_ = -1;  // O_PATH descriptor of the directory
};

}  // namespace devicesim
