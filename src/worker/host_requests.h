// The host file steps of a forwarded call's worker (bridge/host_files.h), taken on the calling
// thread: each one checked against the native's host grant before it is taken, on the path the
// calling side itself read from the native's argument. The worker opens no host path; it gets the
// descriptor of each file it is to fill, and nothing else.
#pragma once

#include <jni.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "worker/native_entry.h"
#include "worker/protocol.h"

namespace tw::worker {

struct RequestContext;

// What one call's host steps may reach, and the folders it has open.
class HostRequests {
 public:
  // A call holds its output folder and the folder of its walk's level at once.
  static constexpr size_t kMostFolders = 4;

  explicit HostRequests(const NativeEntry& native) : grants_(native.grants) {}
  ~HostRequests();
  HostRequests(const HostRequests&) = delete;
  HostRequests& operator=(const HostRequests&) = delete;

  // The host argument as the calling side read it for the worker's JNI requests: its chars (a
  // OneFile path, converted as the native converts it), its length and its bytes (a Beneath
  // folder, up to the first zero, once read from the start). The first complete reading is the
  // call's path; the worker cannot name another.
  void readChars(uint64_t handle, const char* chars);
  void readLength(uint64_t handle, jsize length);
  void readBytes(uint64_t handle, int64_t start, const std::vector<jbyte>& bytes);

  // Closes every folder the call still has open.
  void closeAll();
  // Removes the file the call created and had not yet renamed or removed (a transfer's temporary),
  // for a call that is stopped from outside, as its walk removes it after a failure.
  void removeUnfinished();

  // The steps, on the call's own state; false ends the call (refused or malformed).
  bool onPath(RequestContext& call, Op op, const std::string& path);
  bool onFolder(RequestContext& call, Op op, uint64_t handle, const std::string& name,
                const std::string& other);

 private:
  bool isHostArgument(uint64_t handle, HostAccess access) const;
  bool grantsPath(Op op, const std::string& path) const;
  // A folder the call has open; root when it was opened as the root itself, by its path.
  struct OpenFolder {
    int fd = -1;
    bool root = false;
  };

  bool isBeneathRoot(const std::string& path) const;
  std::string beneathRoot(const std::string& relative) const;
  template <typename Open>
  bool openFolderFor(RequestContext& call, bool root, Open open);
  bool openBeneath(RequestContext& call, const OpenFolder& root, const std::string& relative);
  const OpenFolder* folderOf(uint64_t handle) const;
  // Keeps what removeUnfinished needs of a file made in folder; gives back the descriptor.
  int created(int folder, const std::string& name, int descriptor);
  void finished(const std::string& name);

  const WorkerGrants& grants_;
  bool pathKnown_ = false;
  std::string path_;
  int64_t length_ = -1;  // of the byte[] argument, as the calling side read it
  bool rootMade_ = false;
  std::vector<OpenFolder> folders_;  // handle h names folders_[h - 1]; closed ones are -1
  // The newest file created and not yet renamed or removed, in a folder of its own descriptor.
  int unfinishedFolder_ = -1;
  std::string unfinishedName_;
};

bool isHostRequest(Op op);
// False when the request is malformed, refused or could not be answered: the call ends.
bool serveHostRequest(RequestContext& call, Op op, Reader& in);

}  // namespace tw::worker
