// What the confinement costs a call: a worker started confined (no_new_privs, Landlock, seccomp;
// see src/worker/confinement.h) against the same start without it, each the whole life of a
// worker that gets no call: its start, its exec and loading under the confinement, its exit on
// the closed socket, and its reaping. Only this benchmark starts a worker unconfined.
#include <unistd.h>

#include <string>

#include "benchmark.h"
#include "worker/process.h"

namespace {

using tw::worker::WorkerConfinement;

bool startAndEnd(WorkerConfinement confined) {
  tw::worker::Worker worker;
  std::string error;
  if (!tw::worker::startWorker(TW_WORKER_PROGRAM, &worker, &error, "--serve", confined)) {
    return false;
  }
  close(worker.socket);
  worker.socket = -1;
  int status = 0;
  const bool ended = tw::worker::reapWithin(&worker, 5000, &status);
  tw::worker::killAndReap(&worker);
  return ended;
}

}  // namespace

TW_BENCHMARK(confinementCost) {
  tw_bench::Benchmark b;
  b.name = "worker start confined/unconfined";
  b.ours = [](JNIEnv*) -> tw_bench::Call {
    return [] { return startAndEnd(WorkerConfinement::Full); };
  };
  b.floor = [] { return startAndEnd(WorkerConfinement::NoneForTheBenchmark); };
  b.timedCalls = 300;
  b.targets.maxExtraMicroseconds = 300;
  return b;
}
