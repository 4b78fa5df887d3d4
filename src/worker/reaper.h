// Where a call's worker ends once its result is in: the result goes back to Java at once, and a
// thread of the library's awaits the worker's exit, kills a worker that has not exited within the
// grace, and reaps it. Every other ending of a call still kills and reaps its worker before the
// native returns.
//
//   if (resultChecked) reapLater(&worker, kExitGraceMs);  // worker.pid -1, its socket closed
#pragma once

#include "worker/process.h"

namespace tw::worker {

// Takes the worker over: its socket is closed now, its process reaped within graceMs (killed at
// the end of it). Where no thread can wait for it (no pidfd, as under valgrind), it is reaped
// here, as before.
void reapLater(Worker* worker, int graceMs);

}  // namespace tw::worker
