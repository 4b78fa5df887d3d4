#include "worker/placement.h"

#include <sched.h>

namespace tw::worker {

void placeNearCaller(pid_t worker) {
  const int cpu = sched_getcpu();
  if (worker <= 0 || cpu < 0 || cpu >= CPU_SETSIZE) return;
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  CPU_SET(cpu, &cpus);
  // A CPU outside the worker's cpuset, or a kernel that refuses: it runs unbound, as before.
  (void)sched_setaffinity(worker, sizeof cpus, &cpus);
}

}  // namespace tw::worker
