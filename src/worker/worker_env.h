// The worker's side of a call: a JNIEnv whose functions are asked of the calling thread over the
// worker's socket, and the console stream that sends the native's printf lines the same way.
#pragma once

#include <string>

#include "worker/protocol.h"

namespace tw::worker {

// A request of the worker's own (its host file steps), in order with the JNI requests before it:
// ask waits for the reply's payload, tell sends without one. A caller that cannot be reached
// ends the worker.
std::string askCaller(Op op, const Writer& message);
void tellCaller(Op op, const Writer& message);
// Ends the worker as one whose caller is gone, for a reply that no caller sends.
[[noreturn]] void lostCaller();
// The descriptor that came with the last reply, or -1; its taker closes it. Any others that came
// are closed.
int takeDescriptor();

// Reads the Call message from fd, runs the native, sends its console tail and result. The exit
// status of the worker: 0 when the result was sent.
int serveCall(int fd);

// The calls of one device session, one after the other, each as serveCall serves it, until the
// parent closes the socket (status 0) or a call cannot be served (its status).
int serveSession(int fd);

}  // namespace tw::worker
