// tw_bench_instructions NAME: the instruction figure's worker, run by tw_bench under
// `valgrind --tool=callgrind --collect-atstart=no`. It makes the benchmark's calls, ours through
// the fake JNIEnv and the floor directly, alternating, and has callgrind dump the counts of each
// call on its own ("ours" or "floor" in the dump's trigger), so tw_bench can take medians.
// Collection runs only from just before a call to its end, so the loop, the FakeJvm's
// construction and the dumps themselves are in no figure.
#include <valgrind/callgrind.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "benchmark.h"

namespace {

bool oursOnce(const tw_bench::Benchmark& benchmark) {
  fakejni::FakeJvm jvm;
  CALLGRIND_ZERO_STATS;
  CALLGRIND_TOGGLE_COLLECT;
  const bool succeeded = benchmark.oursThroughFakeJni(jvm);
  CALLGRIND_TOGGLE_COLLECT;
  CALLGRIND_DUMP_STATS_AT("ours");
  return succeeded && jvm.clean();
}

bool floorOnce(const tw_bench::Benchmark& benchmark) {
  CALLGRIND_ZERO_STATS;
  CALLGRIND_TOGGLE_COLLECT;
  const bool succeeded = benchmark.floor();
  CALLGRIND_TOGGLE_COLLECT;
  CALLGRIND_DUMP_STATS_AT("floor");
  return succeeded;
}

int measure(const tw_bench::Benchmark& benchmark) {
  // The first calls pay for lazy binding and the library's first contact with the device stack.
  const int warmupCalls = 3;
  for (int i = 0; i < warmupCalls; ++i) {
    fakejni::FakeJvm jvm;
    if (!benchmark.oursThroughFakeJni(jvm) || !benchmark.floor()) return 1;
  }
  for (int i = 0; i < benchmark.instructionCalls; ++i) {
    const bool oursFirst = i % 2 == 0;
    const bool succeeded = oursFirst ? oursOnce(benchmark) && floorOnce(benchmark)
                                     : floorOnce(benchmark) && oursOnce(benchmark);
    if (!succeeded) {
      std::fprintf(stderr, "tw_bench_instructions: a call of %s failed\n", benchmark.name.c_str());
      return 1;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tw_bench_instructions BENCHMARK\n");
    return 2;
  }
  try {
    for (const tw_bench::Benchmark& benchmark : tw_bench::allBenchmarks()) {
      if (benchmark.name == argv[1] && benchmark.oursThroughFakeJni) return measure(benchmark);
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "tw_bench_instructions: %s\n", error.what());
    return 1;
  }
  std::fprintf(stderr, "tw_bench_instructions: no instruction benchmark %s\n", argv[1]);
  return 2;
}
