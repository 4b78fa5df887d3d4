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

// Starts the program with its end of a socket pair as kWorkerSocketFd. On failure returns false
// and sets error to the reason (strerror text). mode is the worker's first argument: "--serve" for
// one call, "--session" for the calls of a device session until the socket closes.
bool startWorker(const std::string& program, Worker* worker, std::string* error,
                 const char* mode = "--serve");

// Kills (when still running) and reaps the worker, closes its socket; gives its wait status.
int killAndReap(Worker* worker);
// Reaps a worker that is exiting on its own; false when it is still running after the wait.
bool reapWithin(Worker* worker, int milliseconds, int* status);

}  // namespace tw::worker
