// The fork server: one process of the worker program per calling process (`--fork-server`), with
// the device stack linked and OpenSSL initialised, that forks a fresh child for each call. The
// child is as new as a spawned worker (no call ever ran in the server, which never reaches a
// device), confined as a spawned one before it reads anything of its call, without paying the
// exec and the dynamic linker again.
//
//   Worker worker;
//   if (!startFromForkServer(file, environment, &worker)) { /* spawn it instead */ }
//
// The children are forked with CLONE_PARENT: each is the calling process's own child, killed and
// reaped by it as a spawned worker is, with its exit status. The server is started by a thread of
// the library's that lives as long as the process, so a child's PR_SET_PDEATHSIG (the parent
// thread's death) means the process's death; the server itself watches the process with a pidfd.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "worker/confinement.h"
#include "worker/process.h"

namespace tw::worker {

// The control socket (SOCK_SEQPACKET: one request a message, so that any number of threads send at
// once). A request's payload is the worker's environment as the caller has it now, each entry
// ended by '\0'; with it, as SCM_RIGHTS, in this order: the child's end of the call socket, the
// write end of the report pipe, the caller's standard error, and the Landlock ruleset prepared
// for this child alone (absent without Landlock).
inline constexpr int kForkRequestLeastDescriptors = 3;
inline constexpr int kForkRequestMostDescriptors = 4;
inline constexpr size_t kMaxForkRequestBytes = 64 * 1024;

// What the report pipe carries, each record one write of 8 bytes: the server's Forked with the
// child's pid (or ForkFailed with errno), and the child's NotConfined with errno when it cannot
// enter its confinement. The pipe closes, every copy, once the child is confined.
enum class ForkReport : int32_t { Forked = 1, ForkFailed, NotConfined };
struct ForkRecord {
  ForkReport kind;
  int32_t value;
};

// In the calling process. A fresh worker for one call (`--serve`) of the library's own worker
// file, confined as startWorker confines it; false when there is no server ready for that file
// or it did not fork one: the caller spawns the worker then, and the server is (re)started for a
// later call. environment ends with a null entry; waiting and usbmuxdAddress as startWorker's.
bool startFromForkServer(const WorkerFile& file, char* const* environment,
                         const std::string& waiting, const std::string& usbmuxdAddress,
                         Worker* worker);

// The running server's pid, or -1; waitMs > 0 waits that long for one to be ready (for tests).
pid_t forkServerPid(int waitMs = 0);

// In the worker program: serves fork requests on kWorkerSocketFd until the caller closes it or
// ends; returns the exit status. Each child it forks ends inside it, with its call's status.
int serveForks(pid_t caller);

}  // namespace tw::worker
