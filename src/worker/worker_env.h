// The worker's side of a call: a JNIEnv whose functions are asked of the calling thread over the
// worker's socket, and the console stream that sends the native's printf lines the same way.
#pragma once

namespace tw::worker {

// Reads the Call message from fd, runs the native, sends its console tail and result. The exit
// status of the worker: 0 when the result was sent.
int serveCall(int fd);

}  // namespace tw::worker
