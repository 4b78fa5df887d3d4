#include "diagnose/host_output.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace tw {
namespace {

constexpr std::string_view kTemporaryEnding = kTemporarySuffix;

}  // namespace

HostTree::HostTree(const char* outputDirectory) : output_(host::openFolder(outputDirectory)) {}

HostTree::~HostTree() {
  closeLevel();
  if (output_ >= 0) host::closeFolder(output_);
}

void HostTree::closeLevel() {
  if (level_ >= 0 && level_ != output_) host::closeFolder(level_);
  level_ = -1;
}

host::Folder HostTree::levelFolder(unsigned level, std::string_view relative) {
  if (levelNumber_ == level) return level_;
  closeLevel();
  levelNumber_ = level;
  if (relative.empty()) {
    level_ = output_;
  } else if (output_ >= 0 && relative.size() < sizeof relative_) {
    std::memcpy(relative_, relative.data(), relative.size());
    relative_[relative.size()] = '\0';
    level_ = host::openFolderBeneath(output_, relative_);
  }
  return level_;
}

Subfolder HostTree::makeSubfolder(host::Folder folder, const char* name, int* failure) {
  if (host::makeFolderIn(folder, name) == 0) {
    // The copies inside it are durable only if its own name is.
    if (host::syncOpenFolder(folder) == 0) return Subfolder::Made;
    *failure = errno;
    return Subfolder::NotDurable;
  }
  *failure = errno;
  if (*failure != EEXIST) return Subfolder::Unusable;
  return host::kindOf(folder, name) == host::EntryKind::Folder ? Subfolder::There
                                                               : Subfolder::NotAFolder;
}

void Descriptor::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

bool Descriptor::close() {
  const int fd = fd_;
  fd_ = -1;
  return ::close(fd) == 0;
}

bool HostCopy::create(host::Folder folder, const char* finalName, size_t finalLength,
                      char* temporaryName) {
  folder_ = folder;
  if (folder_ < 0) return false;
  // A name near the file system's limit is cut so that its ending fits; the ending alone tells a
  // temporary, and the walk never copies a file whose host name has it.
  const size_t kept = std::min(finalLength, size_t(NAME_MAX) - kTemporaryEnding.size());
  std::memcpy(temporaryName, finalName, kept);
  std::memcpy(temporaryName + kept, kTemporarySuffix, sizeof kTemporarySuffix);
  finalName_ = finalName;
  temporaryName_ = temporaryName;
  file_.reset(host::createCopy(folder_, finalName, temporaryName));
  return file_.get() >= 0;
}

bool HostCopy::syncAndClose() {
  const bool synced = fsync(file_.get()) == 0;
  return file_.close() && synced;
}

int HostCopy::publish(bool* renamed) {
  const int published = host::publishCopy(folder_, temporaryName_, finalName_);
  *renamed = published >= 0;
  return published == 0 ? 0 : errno;
}

}  // namespace tw
