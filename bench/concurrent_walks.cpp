// tw_concurrent_walks THREADS DIRECTORIES ROUNDS: getMediaDirectorySizes through the fake JNIEnv
// on THREADS threads at once, each on a device of its own serving one tree of DIRECTORIES
// directories, in-process and in the worker mode in alternation; prints the median wall time of
// a round of each, their ratio, and the worker's extra time a callback. The benchmarks call on
// one thread; this shows what binding each call's thread and worker to one CPU does to many
// calls at once (placement.h).
#include <DeviceBattery.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "fake_jvm.h"
#include "support/media_tree.h"
#include "support/virtual_device.h"

namespace {

using Clock = std::chrono::steady_clock;

// 100 directories holding the rest, as the benchmarks' trees.
void makeTree(const std::string& root, int directories) {
  mkdir((root + "/m").c_str(), 0755);
  for (int i = 0; i < 100; ++i) {
    const std::string parent = root + "/m/d" + std::to_string(i);
    mkdir(parent.c_str(), 0755);
    for (int j = 0; j < directories / 100 - 1; ++j) {
      mkdir((parent + "/e" + std::to_string(j)).c_str(), 0755);
    }
  }
}

double walkOnEveryThread(int threads) {
  const auto start = Clock::now();
  std::vector<std::thread> walks;
  for (int t = 0; t < threads; ++t) {
    walks.emplace_back([t] {
      fakejni::FakeJvm jvm;  // a JNIEnv belongs to its thread
      jobject listener = fakejni::ListenerBuilder(jvm, "SizeListener")
                             .method("recordSize", "(Ljava/lang/String;J)V")
                             .build();
      jvm.invoke(Java_DeviceBattery_getMediaDirectorySizes, jvm.newString(tw_test::numberedUdid(t)),
                 listener);
    });
  }
  for (std::thread& walk : walks) walk.join();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s THREADS DIRECTORIES ROUNDS\n", argv[0]);
    return 2;
  }
  const int threads = std::atoi(argv[1]);
  const int directories = std::atoi(argv[2]);
  const int rounds = std::atoi(argv[3]);
  if (threads < 1 || directories < 200 || rounds < 1) return 2;
  setenv("TARNWICK_WORKER", TW_WORKER_PROGRAM, 0);
  if (!std::freopen("/dev/null", "w", stdout)) return 1;  // the walks' lines
  tw_test::MediaTree tree;
  makeTree(tree.root(), directories);
  std::vector<devicesim::DeviceDescription> described;
  for (int t = 0; t < threads; ++t) described.push_back(tree.device(tw_test::numberedUdid(t)));
  const tw_test::VirtualDevices devices(described);
  std::vector<double> inProcess, worker;
  for (int round = 0; round <= rounds; ++round) {  // round 0 warms both up
    setenv("TARNWICK_ISOLATION", "off", 1);
    const double plain = walkOnEveryThread(threads);
    unsetenv("TARNWICK_ISOLATION");
    const double isolated = walkOnEveryThread(threads);
    if (round == 0) continue;
    inProcess.push_back(plain);
    worker.push_back(isolated);
  }
  const double plain = median(inProcess);
  const double isolated = median(worker);
  std::fprintf(stderr,
               "%d threads, %d directories each: in-process %.3f s, worker %.3f s, x%.3f "
               "(throughput x%.3f), %+.1f us a callback\n",
               threads, directories, plain, isolated, isolated / plain, plain / isolated,
               (isolated - plain) * 1e6 / directories);
  return 0;
}
