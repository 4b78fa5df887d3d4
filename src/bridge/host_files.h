// The host file-system steps of the natives that write to the host (getAppIcon's icon file,
// transferSysDiagnose's archives), each one the system call it stands for. In-process they run
// here; inside a worker, which may open no host path at all, the calling side runs them on the
// worker's behalf and hands it only the descriptor of each file it is to fill:
//
//   const host::Folder output = host::openFolder("/home/me/archives");  // the caller's own path
//   const host::Folder folder = host::openFolderBeneath(output, "2024/May");  // never via a link
//   const int fd = host::createCopy(folder, "a.tar.gz", "a.tar.gz.partial");  // O_EXCL, no link
//   write(fd, ...); fsync(fd); close(fd);                                     // the worker's own
//   host::publishCopy(folder, "a.tar.gz.partial", "a.tar.gz");  // renamed, the folder synced
//   host::closeFolder(folder);
//   host::closeFolder(output);
//
// Like the system calls, each gives -1 with errno set when it fails (a descriptor or 0 when it
// succeeds), whichever side ran it. The copy's two steps each stand for the system calls of one
// stage of a durable copy, so that a worker waits for the calling side once a stage, not once a
// system call.
#pragma once

namespace tw {

namespace host {

// An open host folder for the steps on its entries: a descriptor in-process, the calling side's
// handle for one inside a worker; -1 for none.
using Folder = int;

// What an entry of a folder is, as fstatat sees it without following a link.
enum class EntryKind { Missing, Folder, Link, Other };

// lstat of path succeeds (a dangling link exists).
bool exists(const char* path);
// mkdir with mode 0755.
int makeFolder(const char* path);
// fsync of the folder that holds path: "." for a relative name of one level, "/" below the root.
int syncFolderHolding(const char* path);
// remove(3): a file or link is unlinked, an empty folder removed.
int remove(const char* path);
// A descriptor for writing path, created or truncated as fopen's "wb" does; a link at its last
// component is not followed (ELOOP).
int openFile(const char* path);

// The folder as the caller names it: links on its way are the caller's choice, and followed.
Folder openFolder(const char* path);
// The folder at relative (names joined by "/") beneath root, resolved from root's descriptor: a
// link anywhere on the way, or a ".." that leaves root, fails the open (ELOOP, EXDEV).
Folder openFolderBeneath(Folder root, const char* relative);
// mkdirat with mode 0755: the new folder is made in the open one, never through a link.
int makeFolderIn(Folder folder, const char* name);
EntryKind kindOf(Folder folder, const char* name);
// A descriptor of the new file temporaryName (O_CREAT | O_EXCL | O_NOFOLLOW, mode 0666), never
// through a link or into a file that is there, for a copy that is to take finalName: -1 with
// EISDIR or ELOOP when finalName is a folder or a link (the rename would replace it, and what a
// link names is the user's). A temporaryName that is there already is a stale one of an earlier
// run, removed and made afresh.
int createCopy(Folder folder, const char* finalName, const char* temporaryName);
int removeEntry(Folder folder, const char* name);
// The whole copy temporaryName renamed to finalName, then the folder synced: 0 once both are done;
// -1 when the rename failed (the temporary is then removed), with the rename's errno; 1 when it
// was renamed but the sync failed, with the sync's errno.
int publishCopy(Folder folder, const char* temporaryName, const char* finalName);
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
  virtual host::Folder openFolderBeneath(host::Folder root, const char* relative) const = 0;
  virtual int makeFolderIn(host::Folder folder, const char* name) const = 0;
  virtual host::EntryKind kindOf(host::Folder folder, const char* name) const = 0;
  virtual int createCopy(host::Folder folder, const char* finalName,
                         const char* temporaryName) const = 0;
  virtual int removeEntry(host::Folder folder, const char* name) const = 0;
  virtual int publishCopy(host::Folder folder, const char* temporaryName,
                          const char* finalName) const = 0;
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
