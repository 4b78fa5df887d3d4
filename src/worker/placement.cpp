#include "worker/placement.h"

#include <mutex>

namespace tw::worker {
namespace {

// The calls of this process bound to each CPU now. Two calls bound to one CPU could not move
// apart when another CPU falls idle: with 32 calls at once on 15 CPUs that cost a third of the
// throughput. So a CPU takes one call, and a call that finds every CPU of its thread taken runs
// unbound, where the scheduler balances it (as fast, once every CPU is busy).
std::mutex placing;
int boundCalls[CPU_SETSIZE];

// The thread's own CPU when it is free, else the first free one it may run on; -1: none.
int freeCpu(const cpu_set_t& allowed, int current) {
  if (boundCalls[current] == 0) return current;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &allowed) && boundCalls[cpu] == 0) return cpu;
  }
  return -1;
}

}  // namespace

SharedCpu::SharedCpu(pid_t worker) {
  const int current = sched_getcpu();
  if (worker <= 0 || current < 0 || current >= CPU_SETSIZE) return;
  if (sched_getaffinity(0, sizeof threadCpus_, &threadCpus_) != 0) return;
  const std::lock_guard<std::mutex> lock(placing);
  const int cpu = freeCpu(threadCpus_, current);
  if (cpu < 0) return;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  // The worker first: a thread bound without its worker would only lose the CPUs it had.
  if (sched_setaffinity(worker, sizeof one, &one) != 0) return;
  if (sched_setaffinity(0, sizeof one, &one) != 0) return;
  cpu_ = cpu;
  ++boundCalls[cpu];
}

SharedCpu::~SharedCpu() {
  if (cpu_ < 0) return;
  (void)sched_setaffinity(0, sizeof threadCpus_, &threadCpus_);
  const std::lock_guard<std::mutex> lock(placing);
  --boundCalls[cpu_];
}

}  // namespace tw::worker
