// The worker's side of a call: a JNIEnv whose functions are asked of the calling thread over the
// worker's socket, and the console stream that sends the native's printf lines the same way.
#pragma once

namespace tw::worker {

// Reads the Call message from fd, runs the native, sends its console tail and result. The exit
// status of the worker: 0 when the result was sent.
int serveCall(int fd);

// The calls of one device session, one after the other, each as serveCall serves it, until the
// parent closes the socket (status 0) or a call cannot be served (its status).
int serveSession(int fd);

}  // namespace tw::worker
