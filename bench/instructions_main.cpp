// tw_bench_instructions NAME CALLS [WRAPPER]: the instruction figure's worker, run by tw_bench
// under `valgrind --tool=callgrind --collect-atstart=no`. It makes the benchmark's calls, ours
// through the fake JNIEnv and the floor directly (or through the fake JNIEnv too, for a floor that
// calls back into Java), alternating, and has callgrind dump the counts of each call on its own
// (the series in the dump's trigger), so tw_bench can take means. Collection runs only from just
// before a call to its end, so the loop, the FakeJvm's construction and the dumps themselves are in
// no figure. One process: the instruction counts of the device stack depend on nothing but the
// calls, the answers and the heap, so ours and the floor are compared over the same library code
// and the same device answers. WRAPPER, for a benchmark with oursInWorker, is the program that runs
// the library's worker under callgrind; each worker writes its counts, when it exits, to
// $TW_BENCH_WORKER_DUMP.<pid>.
#include <malloc.h>
#include <valgrind/callgrind.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "benchmark.h"
#include "worker/confinement.h"

namespace {

bool callFloor(const tw_bench::Benchmark& benchmark, fakejni::FakeJvm& jvm) {
  return benchmark.floorThroughFakeJni ? benchmark.floorThroughFakeJni(jvm) : benchmark.floor();
}

// Each call starts from a trimmed heap: how much a call costs the allocator depends on the free
// blocks that the calls before it left, by a few thousand instructions either way; trimming
// leaves every call the same start and narrows the floor against itself to a few hundred.
bool oursOnce(const tw_bench::Benchmark& benchmark) {
  fakejni::FakeJvm jvm;
  malloc_trim(0);
  CALLGRIND_ZERO_STATS;
  CALLGRIND_TOGGLE_COLLECT;
  const bool succeeded = benchmark.oursThroughFakeJni(jvm);
  CALLGRIND_TOGGLE_COLLECT;
  CALLGRIND_DUMP_STATS_AT("ours");
  return succeeded && jvm.clean();
}

// The dump's trigger names the series: "floor", or "floor-1" and "floor-2" for the phase of the
// floor against itself.
bool floorOnce(const tw_bench::Benchmark& benchmark, const char* series) {
  // A floor without JNI calls leaves it unused, but it holds the same blocks as ours' FakeJvm does
  // when its call begins, so that both start from the same heap; that narrows ours against the
  // floor by some 2,500 instructions.
  fakejni::FakeJvm jvm;
  malloc_trim(0);
  CALLGRIND_ZERO_STATS;
  CALLGRIND_TOGGLE_COLLECT;
  const bool succeeded = callFloor(benchmark, jvm);
  CALLGRIND_TOGGLE_COLLECT;
  CALLGRIND_DUMP_STATS_AT(series);
  return succeeded && jvm.clean();
}

// The worker mode's series of the native's floor, beside ours and the in-process call.
bool nativeFloorOnce(const tw_bench::Benchmark& benchmark) {
  fakejni::FakeJvm jvm;
  malloc_trim(0);
  CALLGRIND_ZERO_STATS;
  CALLGRIND_TOGGLE_COLLECT;
  const bool succeeded = benchmark.nativeFloorThroughFakeJni(jvm);
  CALLGRIND_TOGGLE_COLLECT;
  CALLGRIND_DUMP_STATS_AT("native-floor");
  return succeeded && jvm.clean();
}

// Where the workers' counts go: the warmup's are left out of every figure. The confined workers
// may write there, and callgrind may read the built worker.
void workerDumpsTo(const std::string& wrapper, const char* series) {
  const std::string folder = wrapper.substr(0, wrapper.rfind('/') + 1);
  setenv("TW_BENCH_WORKER_DUMP", (folder + series).c_str(), 1);
  tw::worker::allowCallgrindOfWorkers(TW_WORKER_PROGRAM, folder);
}

int failed(const tw_bench::Benchmark& benchmark) {
  std::fprintf(stderr, "tw_bench_instructions: a call of %s failed\n", benchmark.name.c_str());
  return 1;
}

bool warmUp(const tw_bench::Benchmark& benchmark) {
  fakejni::FakeJvm jvm;
  fakejni::FakeJvm floorJvm;
  fakejni::FakeJvm nativeFloorJvm;
  return benchmark.oursThroughFakeJni(jvm) && callFloor(benchmark, floorJvm) &&
         (!benchmark.nativeFloorThroughFakeJni ||
          benchmark.nativeFloorThroughFakeJni(nativeFloorJvm));
}

// The worker mode's calls take seconds each under callgrind and gate nothing: ours, the call
// in-process and the native's floor in turn, without the phase of the floor against itself.
int measureWorkerMode(const tw_bench::Benchmark& benchmark, int calls, const std::string& wrapper) {
  workerDumpsTo(wrapper, "worker-warmup");
  if (!warmUp(benchmark)) return failed(benchmark);
  workerDumpsTo(wrapper, "worker-ours");
  for (int i = 0; i < calls; ++i) {
    if (!oursOnce(benchmark) || !floorOnce(benchmark, "floor") ||
        (benchmark.nativeFloorThroughFakeJni && !nativeFloorOnce(benchmark))) {
      return failed(benchmark);
    }
  }
  return 0;
}

int measure(const tw_bench::Benchmark& benchmark, int calls) {
  // The first calls pay for lazy binding and the library's first contact with the device stack.
  if (!warmUp(benchmark)) return failed(benchmark);
  // Which goes first alternates: a call costs a few thousand instructions more or less depending
  // on the heap that the call before it left, and each series must see both kinds alike.
  for (int i = 0; i < calls; ++i) {
    const bool oursFirst = i % 2 == 0;
    const bool succeeded = oursFirst ? oursOnce(benchmark) && floorOnce(benchmark, "floor")
                                     : floorOnce(benchmark, "floor") && oursOnce(benchmark);
    if (!succeeded) return failed(benchmark);
  }
  for (int i = 0; i < calls; ++i) {
    const bool oneFirst = i % 2 == 0;
    const bool succeeded = oneFirst
                               ? floorOnce(benchmark, "floor-1") && floorOnce(benchmark, "floor-2")
                               : floorOnce(benchmark, "floor-2") && floorOnce(benchmark, "floor-1");
    if (!succeeded) return failed(benchmark);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: tw_bench_instructions BENCHMARK CALLS [WRAPPER]\n");
    return 2;
  }
  try {
    for (const tw_bench::Benchmark& benchmark : tw_bench::allBenchmarks()) {
      if (benchmark.name != argv[1] || !benchmark.oursThroughFakeJni) continue;
      if (!benchmark.oursInWorker) return measure(benchmark, std::atoi(argv[2]));
      if (argc != 4) break;
      setenv("TARNWICK_WORKER", argv[3], 1);
      return measureWorkerMode(benchmark, std::atoi(argv[2]), argv[3]);
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "tw_bench_instructions: %s\n", error.what());
    return 1;
  }
  std::fprintf(stderr, "tw_bench_instructions: no instruction benchmark %s\n", argv[1]);
  return 2;
}
