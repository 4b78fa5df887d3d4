// The instruction figure, from callgrind's dumps of tw_bench_instructions (one dump per call; see
// callgrind_dump.h for what is counted in each).
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <numeric>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "callgrind_dump.h"
#include "child_process.h"
#include "phases.h"

namespace tw_bench {
namespace {

double mean(const std::vector<double>& values) {
  return values.empty() ? 0 : std::accumulate(values.begin(), values.end(), 0.0) / values.size();
}

std::string tailOf(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::string tail;
  for (size_t i = lines.size() > 8 ? lines.size() - 8 : 0; i < lines.size(); ++i) {
    tail += "\n    " + lines[i];
  }
  return tail;
}

std::vector<std::string> dumpFiles(const std::string& directory, const std::string& base) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(directory.c_str())) {
    while (dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name.rfind(base + ".", 0) == 0) names.push_back(directory + "/" + name);
    }
    closedir(dir);
  }
  return names;
}

#ifdef TW_VALGRIND
// Runs the built worker under callgrind, whatever the calling process asks of it; callgrind of the
// calling process cannot follow it, as that one collects only around the calls. The worker is
// confined as any: valgrind may write nothing but callgrind's counts (no vgdb pipes), beneath the
// folder tw_bench_instructions allows (allowCallgrindOfWorkers).
std::string writeWorkerWrapper(const std::string& directory) {
  const std::string path = directory + "/worker-under-callgrind";
  std::ofstream(path) << "#!/bin/sh\nexec " TW_VALGRIND
                         " -q --vgdb=no --tool=callgrind "
                         "--callgrind-out-file=\"$TW_BENCH_WORKER_DUMP.%p\" " TW_WORKER_PROGRAM
                         " \"$@\"\n";
  if (chmod(path.c_str(), 0755) != 0) throw std::runtime_error("cannot make " + path);
  return path;
}

// The workers of ours' calls, each process's whole count, per call of ours.
double workerInstructions(const std::string& directory, size_t oursCalls) {
  double total = 0;
  for (const std::string& path : dumpFiles(directory, "worker-ours")) {
    total += readCallgrindDump(path, TW_LIBRARY_SOURCES).total;
  }
  return oursCalls ? total / double(oursCalls) : 0;
}
#endif

}  // namespace

InstructionFigures countInstructions(const std::string& worker, const Benchmark& benchmark) {
  InstructionFigures figures;
  if (!benchmark.oursThroughFakeJni) {
    figures.problem = "no fake-JNIEnv variant";
    return figures;
  }
#ifndef TW_VALGRIND
  (void)worker;
  figures.problem = "valgrind not found at build time";
  return figures;
#else
  const tw_test::TempDirectory temp("tw-bench-callgrind-");
  const std::string& directory = temp.path();
  const std::string log = directory + "/valgrind.log";
  std::vector<std::string> command = {TW_VALGRIND,
                                      "--tool=callgrind",
                                      "--collect-atstart=no",
                                      "--callgrind-out-file=" + directory + "/callgrind.out",
                                      worker,
                                      benchmark.name,
                                      std::to_string(benchmark.instructionCalls)};
  if (benchmark.oursInWorker) command.push_back(writeWorkerWrapper(directory));
  ChildProcess run(command, "/dev/null", log);
  if (run.wait() != 0) {
    figures.problem = "the callgrind run failed:" + tailOf(log);
    return figures;
  }
  std::vector<double> ours;
  std::vector<double> floor;
  std::vector<double> fakeJni;
  std::vector<double> library;
  std::vector<double> floorOne;
  std::vector<double> floorTwo;
  std::vector<double> nativeFloor;
  for (const std::string& path : dumpFiles(directory, "callgrind.out")) {
    const CallgrindDump dump = readCallgrindDump(path, TW_LIBRARY_SOURCES);
    if (dump.trigger == "ours") {
      ours.push_back(dump.total - dump.fakeJni);
      fakeJni.push_back(dump.fakeJni);
      library.push_back(dump.library);
    } else if (dump.trigger == "floor") {
      // A floor that is a twin native through the fake JNIEnv leaves the fake out too.
      floor.push_back(dump.total - dump.fakeJni);
    } else if (dump.trigger == "floor-1") {
      floorOne.push_back(dump.total - dump.fakeJni);
    } else if (dump.trigger == "floor-2") {
      floorTwo.push_back(dump.total - dump.fakeJni);
    } else if (dump.trigger == "native-floor") {
      nativeFloor.push_back(dump.total - dump.fakeJni);
    }
  }
  const bool itselfExpected = !benchmark.oursInWorker;
  if (ours.empty() || floor.empty() || (itselfExpected && (floorOne.empty() || floorTwo.empty()))) {
    figures.problem = "callgrind wrote no per-call dumps";
    return figures;
  }
  // Both are found by the source files that the dumps name; finding none means the build put
  // other names there, and every figure of ours would be wrong.
  if (mean(fakeJni) <= 0 || mean(library) <= 0) {
    figures.problem = "the dumps do not name the fake JNIEnv's and the library's sources";
    return figures;
  }
  figures.measured = true;
  figures.perCall = {mean(ours), mean(floor)};
  figures.fakeJniPerCall = mean(fakeJni);
  figures.libraryPerCall = mean(library);
  figures.floorAgainstItself = {mean(floorOne), mean(floorTwo)};
  if (benchmark.oursInWorker) {
    figures.workerPerCall = workerInstructions(directory, ours.size());
    if (figures.workerPerCall <= 0) {
      figures.measured = false;
      figures.problem = "no worker under callgrind wrote its counts";
    }
    figures.perCall.ours += figures.workerPerCall;
    figures.nativeFloorPerCall = mean(nativeFloor);
  }
  return figures;
#endif
}

}  // namespace tw_bench
