// Where a worker runs: on the CPU of the thread that serves it. A call is a ping-pong between the
// two, each waiting while the other runs; on one CPU a message costs a switch between them, on
// two it costs waking the other CPU, some five times as much.
//
//   if (startWorker(program, &worker, &error)) placeNearCaller(worker.pid);
#pragma once

#include <sys/types.h>

namespace tw::worker {

// Binds the worker to the CPU the calling thread runs on now; a worker that cannot be bound runs
// where the system puts it. Called again for each call of a session, from whichever thread makes
// it, so that many calls at once spread over the CPUs as their threads do.
void placeNearCaller(pid_t worker);

}  // namespace tw::worker
