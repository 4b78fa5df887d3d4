// A worker's whole life without a call, the figure of what a worker costs before its call's own
// work: started (confined, unless the benchmark says otherwise), its socket closed, its exit on
// that, and its reaping. TW_WORKER_PROGRAM is the built worker.
#pragma once

#include <unistd.h>

#include <string>

#include "worker/process.h"

namespace tw_bench {

inline bool workerLifeWithoutACall(
    tw::worker::WorkerConfinement confined = tw::worker::WorkerConfinement::Full) {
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

}  // namespace tw_bench
