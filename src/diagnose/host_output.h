// The transfer's side on the host: the output folder, opened once for the walk as the caller names
// it; every folder beneath it reached from that descriptor and never through a link; and the
// durable copy of one archive (a temporary created afresh, synced and closed, renamed to its final
// name, its folder synced).
//
//   HostTree tree(outputDirectory);
//   const host::Folder folder = tree.levelFolder(level, "A/B");  // "" is the output folder
//   HostCopy copy;
//   if (copy.create(folder, "a.tar.gz", 8, temporaryName)) { write(copy.fd(), ...); ... }
#pragma once

#include <cstddef>
#include <string_view>

#include "bridge/host_files.h"
#include "diagnose/copy_and_remove.h"

namespace tw {

// What a device folder meets under its name in its host folder.
enum class Subfolder {
  Made,        // made, and its name synced in its folder
  NotDurable,  // made, but its folder's sync failed: what is copied into it may not last
  There,       // a folder was there already, and is used as it is
  NotAFolder,  // a link, a file or anything else but a folder has the name
  Unusable,    // it could not be made (no permission, no folder to make it in)
};

// The output folder and the folder of the level being walked beneath it.
class HostTree {
 public:
  explicit HostTree(const char* outputDirectory);
  ~HostTree();
  HostTree(const HostTree&) = delete;
  HostTree& operator=(const HostTree&) = delete;

  // The folder at relative beneath the output folder ("" for the output folder itself), opened
  // once for the entries of one level and again after a subfolder's level had its own; -1 when
  // it cannot be opened (a link on the way is refused).
  host::Folder levelFolder(unsigned level, std::string_view relative);
  // The subfolder name of folder, made when missing; *failure is the errno of a failed step.
  Subfolder makeSubfolder(host::Folder folder, const char* name, int* failure);

 private:
  void closeLevel();

  host::Folder output_;
  host::Folder level_ = -1;
  unsigned levelNumber_ = 0;  // levels count from 1
  char relative_[kTransferPathLimit + 1];
};

// A descriptor closed once, on the way out unless closed (and checked) before.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() { reset(-1); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  void reset(int fd);
  bool close();

 private:
  int fd_;
};

// The host copy of one archive, in the archive's host folder: written under its temporary name,
// which only publish() turns into the final name. Until then an existing file of the final name
// is left as it is, and a copy that fails or is abandoned leaves only its temporary behind.
class HostCopy {
 public:
  // Creates the temporary afresh in the open folder (host::createCopy); false when the final name
  // is a folder or a link or the temporary cannot be made.
  bool create(host::Folder folder, const char* finalName, size_t finalLength, char* temporaryName);
  int fd() const { return file_.get(); }
  // Written out to the disk and closed, both checked.
  bool syncAndClose();
  void discard() { host::removeEntry(folder_, temporaryName_); }
  // The final name given to the whole copy, lasting once the folder is on the disk too. 0, or
  // the errno of the step that failed; after a failed rename the temporary is removed.
  int publish(bool* renamed);

 private:
  host::Folder folder_ = -1;  // the tree's, for the level
  Descriptor file_;
  const char* finalName_ = nullptr;
  const char* temporaryName_ = nullptr;
};

}  // namespace tw
