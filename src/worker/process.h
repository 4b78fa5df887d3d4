// The worker's process: where its program is, starting it, watching it, and reaping it.
#pragma once

#include <sys/types.h>

#include <string>

namespace tw::worker {

// The worker program: $TARNWICK_WORKER when set (tests, unusual layouts), else beside this
// library: "tarnwick/tarnwick-worker" in its own folder (the build tree) or in the folder above
// (an installed tree: lib/<triplet>/jni/../tarnwick). The first candidate when none exists, so
// that the failure names a path.
std::string workerProgram();

struct Worker {
  pid_t pid = -1;
  int socket = -1;  // the parent's end: close-on-exec, non-blocking
};

// The library confines every worker it starts (worker/confinement.h). Only the benchmark's
// figure of what that costs starts one without.
enum class WorkerConfinement { Full, NoneForTheBenchmark };

// Starts the program, confined, with its end of a socket pair as kWorkerSocketFd, standard input
// from /dev/null, standard output and error the caller's, and no other descriptor. The library's
// own worker runs from a descriptor opened once and checked (a regular file of root or this
// user, writable by no one else); a stand-in named by TARNWICK_WORKER runs by its path. On
// failure returns false and sets error to the reason (strerror text, or what was wrong with the
// file). mode is the worker's first argument: "--serve" for one call, tied to the calling
// thread; "--session" for the calls of a device session until the socket closes, tied to the
// calling process (the worker watches it). waiting is written on the socket before the worker
// starts (a call's message, far less than a socket's buffer): the worker finds its call there
// once it is confined, without waiting for the calling thread to wake and send it.
// usbmuxdAddress, when not empty, is the worker's USBMUXD_SOCKET_ADDRESS in place of the caller's
// and the one usbmuxd its confinement lets it reach (worker/call_host.h).
bool startWorker(const std::string& program, Worker* worker, std::string* error,
                 const char* mode = "--serve", WorkerConfinement confined = WorkerConfinement::Full,
                 const std::string& waiting = {}, const std::string& usbmuxdAddress = {});

struct WorkerFile;
// The fork server (worker/fork_server.h), confined as a server; tied to the calling process,
// which it watches, not to the calling thread.
bool spawnForkServer(const WorkerFile& file, Worker* server, std::string* error);

// Kills (when still running) and reaps the worker, closes its socket; gives its wait status.
int killAndReap(Worker* worker);
// Reaps a worker that is exiting on its own; false when it is still running after the wait.
bool reapWithin(Worker* worker, int milliseconds, int* status);

}  // namespace tw::worker
