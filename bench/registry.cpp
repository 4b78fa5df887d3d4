#include <algorithm>
#include <stdexcept>
#include <string>

#include "benchmark.h"

namespace tw_bench {
namespace {

// Filled by the static initialisers of the benchmark files, read once main() runs.
std::vector<Benchmark (*)()>& registered() {
  static std::vector<Benchmark (*)()> makers;
  return makers;
}

}  // namespace

bool registerBenchmark(Benchmark (*make)()) {
  registered().push_back(make);
  return true;
}

std::vector<Benchmark> allBenchmarks() {
  std::vector<Benchmark> benchmarks;
  for (auto make : registered()) benchmarks.push_back(make());
  std::sort(benchmarks.begin(), benchmarks.end(),
            [](const Benchmark& a, const Benchmark& b) { return a.name < b.name; });
  return benchmarks;
}

StaticMethod findStaticMethod(JNIEnv* env, const char* method, const char* signature) {
  jclass local = env->FindClass("DeviceBattery");
  if (!local) throw std::runtime_error("DeviceBattery is not on the class path");
  StaticMethod found;
  found.id = env->GetStaticMethodID(local, method, signature);
  if (!found.id) {
    env->ExceptionClear();
    env->DeleteLocalRef(local);
    throw std::runtime_error(std::string("DeviceBattery has no static ") + method + signature);
  }
  found.type = static_cast<jclass>(env->NewGlobalRef(local));
  env->DeleteLocalRef(local);
  return found;
}

}  // namespace tw_bench
