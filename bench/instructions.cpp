// The instruction figure, from callgrind's dumps of tw_bench_instructions (one dump per call).
//
// Ours runs through the fake JNIEnv, whose ledger and checks cost far more than a VM's JNI
// functions and are no part of the library; they are left out by subtracting, from each dump's
// total, the inclusive cost of every call that enters a function of the fake JNIEnv's sources
// from a function outside them. That takes out the JNI functions the native calls, and the
// frame bookkeeping of FakeJvm::invoke, with all that they call; it keeps the native, the device
// stack and the allocator, which are the same code as under the VM. (A callback body that calls
// the fake JNIEnv again would be subtracted twice: bodies in benchmarks should not.)
#include <dirent.h>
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

#include "child_process.h"
#include "phases.h"

namespace tw_bench {
namespace {

struct Dump {
  std::string trigger;  // "ours" or "floor"
  double total = 0;
  double fakeJni = 0;
  double library = 0;
};

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

bool isLibrarySource(const std::string& file) { return startsWith(file, TW_LIBRARY_SOURCES); }

bool isFakeJniSource(const std::string& file) {
  const std::string directory = "/fakejni/";
  const std::string suffix = ".cpp";
  return file.find(directory) != std::string::npos && file.size() > suffix.size() &&
         file.compare(file.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Names in the dump are compressed: "(12) name" defines id 12, "(12)" refers to it later.
class NameTable {
 public:
  std::string resolve(const std::string& text) {
    if (!startsWith(text, "(")) return text;
    const size_t close = text.find(')');
    const std::string id = text.substr(0, close + 1);
    if (close + 1 < text.size()) names_[id] = text.substr(close + 2);
    return names_[id];
  }

 private:
  std::map<std::string, std::string> names_;
};

struct Arc {
  std::string caller;
  std::string callee;
  double inclusive = 0;
};

// The first event of a cost line, after its position columns.
double firstEvent(const std::string& line, int positionColumns) {
  std::istringstream words(line);
  std::string word;
  for (int i = 0; i < positionColumns; ++i) words >> word;
  double value = 0;
  return words >> value ? value : 0;
}

Dump readDump(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  Dump dump;
  NameTable files;
  NameTable functions;
  std::map<std::string, std::string> fileOf;  // function -> its source file
  std::vector<Arc> arcs;
  std::string file;
  std::string function;
  std::string callee;
  int positionColumns = 1;
  bool callCostNext = false;
  std::string line;
  while (std::getline(in, line)) {
    if (callCostNext) {
      arcs.push_back({function, callee, firstEvent(line, positionColumns)});
      callCostNext = false;
    } else if (startsWith(line, "desc: Trigger: Client Request: ")) {
      dump.trigger = line.substr(std::string("desc: Trigger: Client Request: ").size());
    } else if (startsWith(line, "positions:")) {
      std::istringstream words(line.substr(10));
      std::string word;
      positionColumns = 0;
      while (words >> word) ++positionColumns;
    } else if (startsWith(line, "summary:")) {
      dump.total = std::stod(line.substr(8));
    } else if (startsWith(line, "fl=")) {
      file = files.resolve(line.substr(3));
    } else if (startsWith(line, "fi=") || startsWith(line, "fe=") || startsWith(line, "cfi=") ||
               startsWith(line, "cfl=")) {
      files.resolve(line.substr(line.find('=') + 1));  // inlined code: the function stays
    } else if (startsWith(line, "fn=")) {
      function = functions.resolve(line.substr(3));
      fileOf[function] = file;
    } else if (startsWith(line, "cfn=")) {
      callee = functions.resolve(line.substr(4));
    } else if (startsWith(line, "calls=")) {
      callCostNext = true;
    } else if (!line.empty() && (std::isdigit(static_cast<unsigned char>(line[0])) ||
                                 line[0] == '+' || line[0] == '-' || line[0] == '*')) {
      if (isLibrarySource(fileOf[function])) dump.library += firstEvent(line, positionColumns);
    }
  }
  for (const Arc& arc : arcs) {
    if (!isFakeJniSource(fileOf[arc.caller]) && isFakeJniSource(fileOf[arc.callee])) {
      dump.fakeJni += arc.inclusive;
    }
  }
  return dump;
}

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
      if (startsWith(name, (base + ".").c_str())) names.push_back(directory + "/" + name);
    }
    closedir(dir);
  }
  return names;
}

}  // namespace

InstructionFigures countInstructions(const std::string& worker, const Benchmark& benchmark) {
  InstructionFigures figures;
  if (!benchmark.oursThroughFakeJni) {
    figures.problem = "no fake-JNIEnv variant";
    return figures;
  }
#ifndef TW_VALGRIND
  figures.problem = "valgrind not found at build time";
  return figures;
#else
  const TempDirectory temp("tw-bench-callgrind-");
  const std::string& directory = temp.path();
  const std::string log = directory + "/valgrind.log";
  ChildProcess run({TW_VALGRIND, "--tool=callgrind", "--collect-atstart=no",
                    "--callgrind-out-file=" + directory + "/callgrind.out", worker, benchmark.name,
                    std::to_string(benchmark.instructionCalls)},
                   "/dev/null", log);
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
  for (const std::string& path : dumpFiles(directory, "callgrind.out")) {
    const Dump dump = readDump(path);
    if (dump.trigger == "ours") {
      ours.push_back(dump.total - dump.fakeJni);
      fakeJni.push_back(dump.fakeJni);
      library.push_back(dump.library);
    } else if (dump.trigger == "floor") {
      floor.push_back(dump.total);
    } else if (dump.trigger == "floor-1") {
      floorOne.push_back(dump.total);
    } else if (dump.trigger == "floor-2") {
      floorTwo.push_back(dump.total);
    }
  }
  if (ours.empty() || floor.empty() || floorOne.empty() || floorTwo.empty()) {
    figures.problem = "callgrind wrote no per-call dumps";
    return figures;
  }
  // Both are found by the source files that the dumps name; finding none means the build put
  // other names there, and every figure of ours would be wrong.
  if (mean(fakeJni) <= 0 || mean(library) <= 0) {
    figures.problem = "the dumps name neither the fake JNIEnv's nor the library's sources";
    return figures;
  }
  figures.measured = true;
  figures.perCall = {mean(ours), mean(floor)};
  figures.fakeJniPerCall = mean(fakeJni);
  figures.libraryPerCall = mean(library);
  figures.floorAgainstItself = {mean(floorOne), mean(floorTwo)};
  return figures;
#endif
}

}  // namespace tw_bench
