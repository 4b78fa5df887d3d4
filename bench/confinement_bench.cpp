// What the confinement costs a call: a worker started confined (no_new_privs, Landlock, seccomp;
// see src/worker/confinement.h) against the same start without it, each the whole life of a
// worker that gets no call: its start, its exec and loading under the confinement, its exit on
// the closed socket, and its reaping. Only this benchmark starts a worker unconfined.
#include "benchmark.h"
#include "worker/process.h"
#include "worker_life.h"

namespace {

using tw::worker::WorkerConfinement;

}  // namespace

TW_BENCHMARK(confinementCost) {
  tw_bench::Benchmark b;
  b.name = "worker start confined/unconfined";
  b.ours = [](JNIEnv*) -> tw_bench::Call {
    return [] { return tw_bench::workerLifeWithoutACall(WorkerConfinement::Full); };
  };
  b.floor = [] { return tw_bench::workerLifeWithoutACall(WorkerConfinement::NoneForTheBenchmark); };
  b.timedCalls = 300;
  b.targets.maxExtraMicroseconds = 300;
  return b;
}
