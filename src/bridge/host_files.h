// The host file-system steps of the natives that write to the host (getAppIcon's icon file,
// transferSysDiagnose's archives), each one the system call it stands for. In-process they run
// here; inside a worker, which may open no host path at all, the calling side runs them on the
// worker's behalf and hands it only the descriptor of each file it is to fill:
//
//   const host::Folder folder = host::openFolder("/home/me/archives");
//   const int fd = host::createFile(folder, "a.tar.gz.partial");  // O_CREAT | O_EXCL | O_NOFOLLOW
//   write(fd, ...); fsync(fd); close(fd);                         // the worker's own
//   host::renameEntry(folder, "a.tar.gz.partial", "a.tar.gz");
//   host::syncOpenFolder(folder);
//   host::closeFolder(folder);
//
// Like the system calls, each gives -1 with errno set when it fails (a descriptor or 0 when it
// succeeds), whichever side ran it.
#pragma once

namespace tw {

namespace host {

// An open host folder for the steps on its entries: a descriptor in-process, the calling side's
// handle for one inside a worker; -1 for none.
using Folder = int;

// lstat of path succeeds (a dangling link exists).
bool exists(const char* path);
// mkdir with mode 0755.
int makeFolder(const char* path);
// fsync of the folder that holds path: "." for a relative name of one level, "/" below the root.
int syncFolderHolding(const char* path);
// remove(3): a file or link is unlinked, an empty folder removed.
int remove(const char* path);
// A descriptor for writing path, created or truncated as fopen's "wb" does.
int openFile(const char* path);

Folder openFolder(const char* path);
// Whether the entry is a folder itself, not a link to one (fstatat without following).
bool isFolder(Folder folder, const char* name);
// A descriptor of a new file (O_CREAT | O_EXCL | O_NOFOLLOW, mode 0666): never through a link or
// into a file that is there.
int createFile(Folder folder, const char* name);
int removeEntry(Folder folder, const char* name);
int renameEntry(Folder folder, const char* from, const char* to);
int syncOpenFolder(Folder folder);
void closeFolder(Folder folder);

}  // namespace host

// Who runs the steps: the direct implementation below, or the worker's, which asks the calling
// side (worker/worker_host_files.cpp).
class HostFiles {
 public:
  virtual bool exists(const char* path) const = 0;
  virtual int makeFolder(const char* path) const = 0;
  virtual int syncFolderHolding(const char* path) const = 0;
  virtual int remove(const char* path) const = 0;
  virtual int openFile(const char* path) const = 0;
  virtual host::Folder openFolder(const char* path) const = 0;
  virtual bool isFolder(host::Folder folder, const char* name) const = 0;
  virtual int createFile(host::Folder folder, const char* name) const = 0;
  virtual int removeEntry(host::Folder folder, const char* name) const = 0;
  virtual int renameEntry(host::Folder folder, const char* from, const char* to) const = 0;
  virtual int syncOpenFolder(host::Folder folder) const = 0;
  virtual void closeFolder(host::Folder folder) const = 0;

 protected:
  ~HostFiles() = default;
};

// The steps as this process takes them itself: in-process, and on the calling side of a worker
// once the step is checked against the native's grants.
const HostFiles& directHostFiles();

// Makes the host:: functions go to steps (null: back to the direct ones); the worker calls it once
// before it serves a call.
void routeHostFiles(const HostFiles* steps);

}  // namespace tw
