// The measuring phases of tw_bench, each over ours and the floor of one benchmark.
#pragma once

#include <string>

#include "benchmark.h"

namespace tw_bench {

struct PerSide {
  double ours = 0;
  double floor = 0;
};

// Median seconds per call, ours and floor called in alternation (which goes first alternates
// too), after warmup calls of each, and the median ratio of the two calls of a round. The rounds
// are at most calls, and fewer when the warmup shows that they would take longer than
// budgetSeconds (never fewer than a handful); a phase without warmup makes exactly calls rounds.
// Given the floor twice, it tells how far apart two series of the same calls come out: the noise
// of the ratio.
struct TimeFigures {
  PerSide seconds;
  double ratio = 0;  // ours / floor
  PerSide cpu;       // median CPU time of the calling thread per call
  int rounds = 0;
  // The standard error of the median ratio, from the spread of the rounds' ratios.
  double ratioError = 0;
};
TimeFigures timeCalls(const Call& ours, const Call& floor, int calls, int warmupCalls,
                      double budgetSeconds);

// How far the time ratio can lie off in this run, as a share of it: the floor against itself's
// distance from 1 (two series of the same calls), plus twice the larger relative standard error
// of the two median ratios. A time ratio beyond its target by less than this share of the target
// is no miss the run can show.
double timeNoise(const TimeFigures& oursAgainstFloor, const TimeFigures& floorAgainstItself);

// The most heap one call held at once (bytes above the level when it began), over calls of each
// in alternation after warmup calls of each, and the most any call kept when it returned.
struct HeapFigures {
  PerSide peak;
  PerSide held;
};
HeapFigures heapPerCall(const Call& ours, const Call& floor, int calls, int warmupCalls);

// Instructions per call under callgrind, from the dumps of tw_bench_instructions.
struct InstructionFigures {
  bool measured = false;
  std::string problem;         // why not, when not measured
  PerSide perCall;             // means; ours without the fake JNIEnv's own instructions
  double fakeJniPerCall = 0;   // the fake JNIEnv's instructions that were left out of ours
  double libraryPerCall = 0;   // of ours, those in the library's own code (not what it calls)
  PerSide floorAgainstItself;  // a second phase of floor against floor: the noise of the ratio
  // Benchmarks with oursInWorker: of ours, the worker process's instructions (the rest is the
  // calling process's), and the native's floor.
  double workerPerCall = 0;
  double nativeFloorPerCall = 0;
};
InstructionFigures countInstructions(const std::string& worker, const Benchmark& benchmark);

}  // namespace tw_bench
