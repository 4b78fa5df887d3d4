// Where a call's two sides run: the calling thread and its worker on one CPU while the call
// lasts. A call is a ping-pong between them, each waiting while the other runs; on one CPU a
// message costs a switch between the two, on two it costs waking the other CPU, some six times
// as much (8 against 47 us a round trip on this project's build machine). Binding the worker alone
// does not do: the scheduler wakes the calling thread on whichever CPU is idle, away from its
// worker, so the thread is bound too, and given back the CPUs it had when the call ends.
//
//   SharedCpu placement(worker.pid);  // from the worker's start to the call's end
#pragma once

#include <sched.h>
#include <sys/types.h>

namespace tw::worker {

class SharedCpu {
 public:
  // Binds both to the calling thread's CPU, or, when another call is bound there now, to another
  // CPU of the thread's that has none; when each has one, or either cannot be bound, the call
  // runs where the system puts it.
  explicit SharedCpu(pid_t worker);
  ~SharedCpu();
  SharedCpu(const SharedCpu&) = delete;
  SharedCpu& operator=(const SharedCpu&) = delete;

 private:
  cpu_set_t threadCpus_;  // the calling thread's, to give back
  int cpu_ = -1;          // the one the call is bound to; -1: none
};

}  // namespace tw::worker
