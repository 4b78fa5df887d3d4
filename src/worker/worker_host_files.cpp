#include "worker/worker_host_files.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "bridge/host_files.h"
#include "worker/protocol.h"
#include "worker/worker_env.h"

namespace tw::worker {
namespace {

// The step's result as its system call gives it, with errno as the calling side saw it.
int64_t resultOf(const std::string& payload) {
  Reader reply(payload);
  const auto result = int64_t(reply.get64());
  const auto error = int(reply.get64());
  if (!reply.finished()) lostCaller();
  if (result < 0) errno = error;
  return result;
}

int64_t onPath(Op op, const char* path) { return resultOf(askCaller(op, Writer().putText(path))); }

// A folder this worker was never given is the system call's bad descriptor, as in-process.
bool given(host::Folder folder) {
  if (folder >= 0) return true;
  errno = EBADF;
  return false;
}

int64_t onEntry(Op op, host::Folder folder, const char* name) {
  if (!given(folder)) return -1;
  return resultOf(askCaller(op, Writer().put64(uint64_t(folder)).putText(name)));
}

// A step on two names of a folder; its errno stands whenever the result is not 0 (publishCopy's 1
// has one too).
int64_t onTwoNames(Op op, host::Folder folder, const char* first, const char* second) {
  if (!given(folder)) return -1;
  const std::string payload =
      askCaller(op, Writer().put64(uint64_t(folder)).putText(first).putText(second));
  Reader reply(payload);
  const auto result = int64_t(reply.get64());
  const auto error = int(reply.get64());
  if (!reply.finished()) lostCaller();
  if (result != 0) errno = error;
  return result;
}

// A file the calling side opened for this worker: its descriptor came with the reply.
int receivedFile(int64_t result) {
  const int descriptor = takeDescriptor();
  if (result >= 0) {
    if (descriptor < 0) lostCaller();
    return descriptor;
  }
  const int failure = errno;
  if (descriptor >= 0) close(descriptor);
  errno = failure;
  return -1;
}

class CallerHostFiles final : public HostFiles {
 public:
  bool exists(const char* path) const override { return onPath(Op::HostExists, path) == 1; }
  int makeFolder(const char* path) const override { return int(onPath(Op::HostMakeFolder, path)); }
  int syncFolderHolding(const char* path) const override {
    return int(onPath(Op::HostSyncFolderHolding, path));
  }
  int remove(const char* path) const override { return int(onPath(Op::HostRemove, path)); }
  int openFile(const char* path) const override {
    return receivedFile(onPath(Op::HostOpenFile, path));
  }
  host::Folder openFolder(const char* path) const override {
    return host::Folder(onPath(Op::HostOpenFolder, path));
  }
  host::Folder openFolderBeneath(host::Folder root, const char* relative) const override {
    return host::Folder(onEntry(Op::HostOpenFolderBeneath, root, relative));
  }
  int makeFolderIn(host::Folder folder, const char* name) const override {
    return int(onEntry(Op::HostMakeFolderIn, folder, name));
  }
  // A failed status is no entry, as in-process.
  host::EntryKind kindOf(host::Folder folder, const char* name) const override {
    const int64_t kind = onEntry(Op::HostEntryKind, folder, name);
    return kind < 0 ? host::EntryKind::Missing : host::EntryKind(kind);
  }
  int createCopy(host::Folder folder, const char* finalName,
                 const char* temporaryName) const override {
    return receivedFile(onTwoNames(Op::HostCreateCopy, folder, finalName, temporaryName));
  }
  int removeEntry(host::Folder folder, const char* name) const override {
    return int(onEntry(Op::HostRemoveEntry, folder, name));
  }
  int publishCopy(host::Folder folder, const char* temporaryName,
                  const char* finalName) const override {
    return int(onTwoNames(Op::HostPublishCopy, folder, temporaryName, finalName));
  }
  int syncOpenFolder(host::Folder folder) const override {
    if (!given(folder)) return -1;
    return int(resultOf(askCaller(Op::HostSyncOpenFolder, Writer().put64(uint64_t(folder)))));
  }
  void closeFolder(host::Folder folder) const override {
    if (given(folder)) tellCaller(Op::HostCloseFolder, Writer().put64(uint64_t(folder)));
  }
};

const CallerHostFiles kCaller;

}  // namespace

void routeHostFilesToCaller() { routeHostFiles(&kCaller); }

}  // namespace tw::worker
