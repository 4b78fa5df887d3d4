// tw_bench_instructions NAME CALLS: the instruction figure's worker, run by tw_bench under
// `valgrind --tool=callgrind --collect-atstart=no`. It makes the benchmark's calls, ours through
// the fake JNIEnv and the floor directly (or through the fake JNIEnv too, for a floor that calls
// back into Java), alternating, and has callgrind dump the counts of each
// call on its own (the series in the dump's trigger), so tw_bench can take means.
// Collection runs only from just before a call to its end, so the loop, the FakeJvm's
// construction and the dumps themselves are in no figure. One process: the instruction counts of
// the device stack depend on nothing but the calls, the answers and the heap, so ours and the
// floor are compared over the same library code and the same device answers.
#include <malloc.h>
#include <valgrind/callgrind.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "benchmark.h"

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

int failed(const tw_bench::Benchmark& benchmark) {
  std::fprintf(stderr, "tw_bench_instructions: a call of %s failed\n", benchmark.name.c_str());
  return 1;
}

int measure(const tw_bench::Benchmark& benchmark, int calls) {
  // The first calls pay for lazy binding and the library's first contact with the device stack.
  const int warmupCalls = 1;
  for (int i = 0; i < warmupCalls; ++i) {
    fakejni::FakeJvm jvm;
    fakejni::FakeJvm floorJvm;
    if (!benchmark.oursThroughFakeJni(jvm) || !callFloor(benchmark, floorJvm)) {
      return failed(benchmark);
    }
  }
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
  if (argc != 3) {
    std::fprintf(stderr, "usage: tw_bench_instructions BENCHMARK CALLS\n");
    return 2;
  }
  try {
    for (const tw_bench::Benchmark& benchmark : tw_bench::allBenchmarks()) {
      if (benchmark.name == argv[1] && benchmark.oursThroughFakeJni)
        return measure(benchmark, std::atoi(argv[2]));
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "tw_bench_instructions: %s\n", error.what());
    return 1;
  }
  std::fprintf(stderr, "tw_bench_instructions: no instruction benchmark %s\n", argv[1]);
  return 2;
}
