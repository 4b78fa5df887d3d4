// The benchmark program runs in-process (TARNWICK_ISOLATION=off, set by isolation_bench.cpp unless
// the environment says otherwise), so that the natives' rows measure their own code. A row of
// the worker mode wraps its calls, made in the VM's thread:
//
//   b.ours = [](JNIEnv* env) { return tw_bench::inWorker(makeCall(env)); };
#pragma once

#include <cstdlib>
#include <string>

#include "benchmark.h"

namespace tw_bench {

// The call in the worker mode, the setting back to in-process after it (the library reads it at
// every call). The library's own worker, as an application's calls get it (from the fork server):
// not the one the fake JNIEnv's support names by TARNWICK_WORKER, which the library runs by its
// path as a stand-in.
inline Call inWorker(Call call) {
  return [call] {
    const char* named = std::getenv("TARNWICK_WORKER");
    const std::string standIn = named ? named : "";
    unsetenv("TARNWICK_WORKER");
    setenv("TARNWICK_ISOLATION", "on", 1);
    const bool ok = call();
    setenv("TARNWICK_ISOLATION", "off", 1);
    if (!standIn.empty()) setenv("TARNWICK_WORKER", standIn.c_str(), 1);
    return ok;
  };
}

}  // namespace tw_bench
