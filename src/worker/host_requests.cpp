#include "worker/host_requests.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string_view>

#include "bridge/host_files.h"
#include "bridge/java_text.h"
#include "worker/jni_requests.h"

namespace tw::worker {
namespace {

// A step's result as the worker's system call would give it: the value, and errno for a failure.
struct Outcome {
  int64_t result;
  int error;
};
Outcome outcomeOf(int64_t result) { return {result, result < 0 ? errno : 0}; }

bool answer(RequestContext& call, Outcome outcome) {
  return call.channel.reply(
      Writer().put64(uint64_t(outcome.result)).put64(uint64_t(outcome.error)));
}

// A descriptor the calling side opened for the worker: sent with the reply, and closed here
// whether or not it could be sent.
bool handOver(RequestContext& call, int descriptor) {
  if (descriptor < 0) return answer(call, outcomeOf(descriptor));
  const bool sent = call.channel.replyWithDescriptor(Writer().put64(0).put64(0), descriptor);
  close(descriptor);
  return sent;
}

bool refuse(RequestContext& call, const char* step, const std::string& path,
            const std::string& other = std::string()) {
  char reason[1024];
  std::snprintf(reason, sizeof reason, step, printable(path).c_str(), printable(other).c_str());
  call.refusal = reason;
  return false;
}

// What a refused step's line says it was.
const char* stepName(Op op) {
  switch (op) {
    case Op::HostExists:
      return "the status of '%s'";
    case Op::HostMakeFolder:
      return "the creation of the folder '%s'";
    case Op::HostSyncFolderHolding:
      return "a sync of the folder that holds '%s'";
    case Op::HostRemove:
      return "the removal of '%s'";
    case Op::HostOpenFile:
      return "the file '%s' to write";
    case Op::HostOpenFolder:
    case Op::HostOpenFolderBeneath:
      return "the folder '%s'";
    case Op::HostMakeFolderIn:
      return "the creation of the folder '%s' in its folder";
    case Op::HostEntryKind:
      return "the status of '%s' in its folder";
    case Op::HostCreateCopy:
      return "the creation of the file '%s' in its folder, the copy that is to be '%s'";
    case Op::HostRemoveEntry:
      return "the removal of '%s' from its folder";
    case Op::HostPublishCopy:
      return "the renaming of '%s' to '%s' in its folder";
    default:
      return "a host step on '%s'";
  }
}

// One name of an entry in a folder: no separator, not "." or "..", never empty, no NUL (which
// would end the name early for the system call).
bool isSingleComponent(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

bool takesPath(Op op) {
  return op == Op::HostExists || op == Op::HostMakeFolder || op == Op::HostSyncFolderHolding ||
         op == Op::HostRemove || op == Op::HostOpenFile || op == Op::HostOpenFolder;
}

bool takesName(Op op) {
  return op == Op::HostOpenFolderBeneath || op == Op::HostMakeFolderIn || op == Op::HostEntryKind ||
         op == Op::HostCreateCopy || op == Op::HostRemoveEntry || op == Op::HostPublishCopy;
}

bool takesTwoNames(Op op) { return op == Op::HostCreateCopy || op == Op::HostPublishCopy; }

}  // namespace

bool HostRequests::isHostArgument(uint64_t handle, HostAccess access) const {
  return grants_.host == access && int64_t(handle) == int64_t(grants_.hostArgument) + 1;
}

void HostRequests::readChars(uint64_t handle, const char* chars) {
  if (!isHostArgument(handle, HostAccess::OneFile) || pathKnown_) return;
  path_ = standardUtf8(chars);
  pathKnown_ = true;
}

void HostRequests::readLength(uint64_t handle, jsize length) {
  if (isHostArgument(handle, HostAccess::Beneath) && length_ < 0) length_ = length;
}

// The native reads the whole array (at most its readable bytes, which is the transfer's path
// limit); a reading that stops short of both the array's end and a zero names no folder.
void HostRequests::readBytes(uint64_t handle, int64_t start, const std::vector<jbyte>& bytes) {
  if (!isHostArgument(handle, HostAccess::Beneath) || pathKnown_ || start != 0) return;
  const auto zero = std::find(bytes.begin(), bytes.end(), jbyte(0));
  if (zero == bytes.end() && int64_t(bytes.size()) != length_) return;
  path_.assign(bytes.begin(), zero);
  pathKnown_ = true;
}

HostRequests::~HostRequests() {
  closeAll();
  if (unfinishedFolder_ >= 0) close(unfinishedFolder_);
}

void HostRequests::removeUnfinished() {
  if (unfinishedFolder_ < 0) return;
  directHostFiles().removeEntry(unfinishedFolder_, unfinishedName_.c_str());
  close(unfinishedFolder_);
  unfinishedFolder_ = -1;
}

void HostRequests::closeAll() {
  for (OpenFolder& folder : folders_) {
    if (folder.fd >= 0) directHostFiles().closeFolder(folder.fd);
    folder = OpenFolder();
  }
}

// The root, or a path textually beneath it: the root, then names that are single components.
// (Textually only: the link rule is the resolution's, which opens every folder beneath the root
// from the root's descriptor.)
bool HostRequests::isBeneathRoot(const std::string& path) const {
  if (!pathKnown_ || grants_.host != HostAccess::Beneath) return false;
  if (path == path_) return true;
  if (path_.empty()) return false;  // "" is no folder; "/..." is not beneath it
  const std::string base = path_.back() == '/' ? path_ : path_ + "/";
  if (path.compare(0, base.size(), base) != 0) return false;
  std::string_view rest = std::string_view(path).substr(base.size());
  for (;;) {
    const size_t slash = rest.find('/');
    if (!isSingleComponent(rest.substr(0, slash))) return false;
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

bool HostRequests::grantsPath(Op op, const std::string& path) const {
  switch (grants_.host) {
    case HostAccess::OneFile:
      return (op == Op::HostOpenFile || op == Op::HostRemove) && pathKnown_ && path == path_;
    case HostAccess::Beneath:
      // The folder that holds the root is synced once the call made the root, and never touched
      // otherwise.
      if (op == Op::HostSyncFolderHolding) return rootMade_ && path == path_;
      // By its path only the root itself is reached: what lies beneath it is reached from the
      // root's descriptor, never through a link. Files beneath are only ever created anew, and
      // nothing is removed by its path: what a transfer removes is its own temporary, by name in
      // its folder.
      return (op == Op::HostExists || op == Op::HostMakeFolder || op == Op::HostOpenFolder) &&
             pathKnown_ && path == path_;
    default:
      return false;
  }
}

// The root's own path joined with a relative path beneath it, for the grant's check and its line.
std::string HostRequests::beneathRoot(const std::string& relative) const {
  return (!path_.empty() && path_.back() == '/' ? path_ : path_ + "/") + relative;
}

template <typename Open>
bool HostRequests::openFolderFor(RequestContext& call, bool root, Open open) {
  const auto free = std::find_if(folders_.begin(), folders_.end(),
                                 [](const OpenFolder& folder) { return folder.fd < 0; });
  if (free == folders_.end() && folders_.size() >= kMostFolders) {
    call.refusal = "more than " + std::to_string(kMostFolders) + " host folders at once";
    return false;
  }
  const host::Folder folder = open();
  if (folder < 0) return answer(call, outcomeOf(folder));
  size_t slot = size_t(free - folders_.begin());
  if (free == folders_.end()) folders_.emplace_back();
  folders_[slot] = {folder, root};
  return answer(call, {int64_t(slot + 1), 0});
}

const HostRequests::OpenFolder* HostRequests::folderOf(uint64_t handle) const {
  if (handle == 0 || handle > folders_.size() || folders_[handle - 1].fd < 0) return nullptr;
  return &folders_[handle - 1];
}

// Folders beneath are opened from the root's descriptor only, on a path the grant allows.
bool HostRequests::openBeneath(RequestContext& call, const OpenFolder& root,
                               const std::string& relative) {
  const std::string path = beneathRoot(relative);
  if (!root.root || path == path_ || !isBeneathRoot(path)) {
    return refuse(call, stepName(Op::HostOpenFolderBeneath), path);
  }
  return openFolderFor(
      call, false, [&] { return directHostFiles().openFolderBeneath(root.fd, relative.c_str()); });
}

bool HostRequests::onPath(RequestContext& call, Op op, const std::string& path) {
  if (!grantsPath(op, path)) return refuse(call, stepName(op), path);
  const HostFiles& steps = directHostFiles();
  const char* text = path.c_str();
  switch (op) {
    case Op::HostExists:
      return answer(call, {steps.exists(text) ? 1 : 0, 0});
    case Op::HostMakeFolder: {
      const Outcome made = outcomeOf(steps.makeFolder(text));
      if (made.result == 0 && path == path_) rootMade_ = true;
      return answer(call, made);
    }
    case Op::HostSyncFolderHolding:
      return answer(call, outcomeOf(steps.syncFolderHolding(text)));
    case Op::HostRemove:
      return answer(call, outcomeOf(steps.remove(text)));
    case Op::HostOpenFile:
      return handOver(call, steps.openFile(text));
    case Op::HostOpenFolder:
      return openFolderFor(call, true, [&] { return steps.openFolder(text); });
    default:
      return false;
  }
}

bool HostRequests::onFolder(RequestContext& call, Op op, uint64_t handle, const std::string& name,
                            const std::string& other) {
  const OpenFolder* open = folderOf(handle);
  if (!open) return false;  // never given out, or closed
  const int folder = open->fd;
  const HostFiles& steps = directHostFiles();
  if (op == Op::HostCloseFolder) {
    steps.closeFolder(folder);
    folders_[handle - 1] = OpenFolder();
    return true;
  }
  if (op == Op::HostSyncOpenFolder) return answer(call, outcomeOf(steps.syncOpenFolder(folder)));
  if (op == Op::HostOpenFolderBeneath) return openBeneath(call, *open, name);
  if (!isSingleComponent(name) || (takesTwoNames(op) && !isSingleComponent(other))) {
    // The temporary first in the line: it is the name the step makes.
    if (op == Op::HostCreateCopy) return refuse(call, stepName(op), other, name);
    return refuse(call, stepName(op), name, other);
  }
  switch (op) {
    case Op::HostMakeFolderIn:
      return answer(call, outcomeOf(steps.makeFolderIn(folder, name.c_str())));
    case Op::HostEntryKind:
      return answer(call, {int64_t(steps.kindOf(folder, name.c_str())), 0});
    case Op::HostCreateCopy:  // the final name, then the temporary, which the call now writes
      return handOver(
          call, created(folder, other, steps.createCopy(folder, name.c_str(), other.c_str())));
    case Op::HostRemoveEntry:
      finished(name);
      return answer(call, outcomeOf(steps.removeEntry(folder, name.c_str())));
    case Op::HostPublishCopy: {  // the temporary, then its final name
      finished(name);
      const int published = steps.publishCopy(folder, name.c_str(), other.c_str());
      return answer(call, {published, published != 0 ? errno : 0});
    }
    default:
      return false;
  }
}

int HostRequests::created(int folder, const std::string& name, int descriptor) {
  if (descriptor < 0) return descriptor;
  if (unfinishedFolder_ >= 0) close(unfinishedFolder_);
  unfinishedFolder_ = fcntl(folder, F_DUPFD_CLOEXEC, 0);
  unfinishedName_ = name;
  return descriptor;
}

void HostRequests::finished(const std::string& name) {
  if (unfinishedFolder_ < 0 || name != unfinishedName_) return;
  close(unfinishedFolder_);
  unfinishedFolder_ = -1;
}

bool isHostRequest(Op op) { return op >= Op::HostExists && op <= Op::HostCloseFolder; }

bool serveHostRequest(RequestContext& call, Op op, Reader& in) {
  if (takesPath(op)) {
    const std::string path = in.getBytes();
    return in.finished() && call.host.onPath(call, op, path);
  }
  const uint64_t handle = in.get64();
  const std::string name = takesName(op) ? in.getBytes() : std::string();
  const std::string other = takesTwoNames(op) ? in.getBytes() : std::string();
  return in.finished() && call.host.onFolder(call, op, handle, name, other);
}

}  // namespace tw::worker
