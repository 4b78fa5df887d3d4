// The fixed cost of a call's worker: its whole life without a call (made and confined, its socket
// closed, its exit on that, and its reaping), forked by the fork server against spawned, as every
// worker was before the server and a stand-in named by TARNWICK_WORKER still is.
#include <cstdlib>

#include "benchmark.h"
#include "worker/fork_server.h"
#include "worker_life.h"

namespace {

constexpr int kServerStartMs = 5000;

// The built worker is the library's own unless TARNWICK_WORKER names it (the fake JNIEnv's
// support does), which makes it a stand-in.
bool lifeOfAWorker(bool forked) {
  if (forked) {
    unsetenv("TARNWICK_WORKER");
  } else {
    setenv("TARNWICK_WORKER", TW_WORKER_PROGRAM, 1);
  }
  const bool lived = tw_bench::workerLifeWithoutACall();
  setenv("TARNWICK_WORKER", TW_WORKER_PROGRAM, 1);
  return lived;
}

}  // namespace

TW_BENCHMARK(forkServerCost) {
  tw_bench::Benchmark b;
  b.name = "worker life forked/spawned";
  b.ours = [](JNIEnv*) -> tw_bench::Call {
    // The first start asks for the server, which the timed ones then find ready.
    lifeOfAWorker(true);
    tw::worker::forkServerPid(kServerStartMs);
    return [] { return lifeOfAWorker(true); };
  };
  b.floor = [] { return lifeOfAWorker(false); };
  b.timedCalls = 300;
  return b;
}
