// The three media tree walks over generated trees of 1,000 and 10,000 directories, and the report
// walk over one of 100,000, each against its floor (walk_floors.h): the same AFC requests through
// the same device stack in the same order, the same console lines, flushes and callbacks, to a
// listener that does nothing.
#include <DeviceBattery.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "benchmark.h"
#include "support/jvm.h"
#include "support/media_tree.h"
#include "support/virtual_device.h"
#include "walk_floors.h"

namespace {

constexpr char kRemovedPath[] = "/m";
constexpr char kQuietListener[] = "WalkProbe$Quiet";

void sparseFile(const std::string& path, off_t size) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const bool made = fd >= 0 && ftruncate(fd, size) == 0;
  if (fd >= 0) close(fd);
  if (!made) throw std::runtime_error("cannot make " + path);
}

// The directory m holding 100 directories, each holding directories up to the given total, and
// in each of those one file: a removal of m removes the whole tree but its root, and every walk
// meets as many files as directories. The files are sparse, sizes without disk. Made in the
// device's process, served with removals that each connection starts afresh, and removed from
// the host when that process ends.
std::vector<devicesim::DeviceDescription> generatedTree(int directories) {
  static std::vector<std::unique_ptr<tw_test::MediaTree>> trees;
  trees.push_back(std::make_unique<tw_test::MediaTree>());
  tw_test::MediaTree& tree = *trees.back();
  tree.treeKey("Removals", "PerConnection");
  const int top = 100;
  const int below = directories / top - 1;
  mkdir((tree.root() + "/m").c_str(), 0755);
  for (int i = 0; i < top; ++i) {
    const std::string parent = tree.root() + "/m/d" + std::to_string(i);
    mkdir(parent.c_str(), 0755);
    for (int j = 0; j < below; ++j) {
      const std::string leaf = parent + "/e" + std::to_string(j);
      mkdir(leaf.c_str(), 0755);
      sparseFile(leaf + "/f", off_t(4096) * (j + 1));
    }
  }
  return {tree.device()};
}

jobject quietListener(JNIEnv* env) {
  jclass type = env->FindClass(kQuietListener);
  if (!type) throw std::runtime_error("WalkProbe is not on the class path");
  jobject listener = env->NewObject(type, env->GetMethodID(type, "<init>", "()V"));
  env->DeleteLocalRef(type);
  return listener;
}

jobject fakeListener(fakejni::FakeJvm& jvm) {
  return fakejni::ListenerBuilder(jvm, kQuietListener)
      .method("recordSize", "(Ljava/lang/String;J)V")
      .method("recordDelete", "(Ljava/lang/String;)V")
      .build();
}

// What the JVM side of a floor is called with: the UDID, the removed path and the listener, as
// global references that outlive the frame they were made in.
struct FloorArguments {
  jstring udid;
  jstring path;
  jobject listener;
};

FloorArguments floorArguments(JNIEnv* env) {
  return {tw_bench::keep(env, tw_test::javaString(env, tw_test::kSampleUdid)),
          tw_bench::keep(env, tw_test::javaString(env, kRemovedPath)),
          tw_bench::keep(env, quietListener(env))};
}

// The three walks over a tree of the given size; the instruction figure only on the smaller trees,
// where callgrind takes minutes rather than hours. The trees of 1,000 are in the test suite's
// smoke run; the larger ones take seconds a call, and their few timed calls are a report of the
// time, whose target is the instruction figure of the smaller trees.
tw_bench::Benchmark walk(const char* name, int directories, bool instructions) {
  tw_bench::Benchmark b;
  b.name = name + std::string(" ") + std::to_string(directories / 1000) + "k";
  b.devices = [directories] { return generatedTree(directories); };
  b.inSmokeRun = directories <= 1000;
  b.timedCalls = directories > 10000 ? 1 : directories > 1000 ? 3 : 12;
  b.warmupCalls = 1;  // the first call on a fresh device takes longer on both sides
  b.memoryCalls = 1;
  // Two calls a side, one of each first: a call costs some tenths of a percent more or less
  // after the other side's than after its own, and both orders must count alike.
  b.instructionCalls = 2;
  // A single timed call a side shows no noise to judge it by: the largest tree's time is a report,
  // and the smaller trees' hold the walk to its target.
  if (b.timedCalls >= 3) b.targets.maxTimeRatio = 1.03;
  if (instructions) {
    b.targets.maxInstructionRatio = 1.01;
    // Each directory of these trees holds a file, whose facts the walks read too.
    b.targets.maxLibraryInstructions = 1000L * directories;
  }
  // The callback strings and the 1 KiB path: nothing that grows with the tree.
  b.targets.maxExtraPeakBytes = 16 * 1024;
  return b;
}

tw_bench::Benchmark sizeWalk(int directories, bool instructions) {
  tw_bench::Benchmark b = walk("printMediaDirectory", directories, instructions);
  b.ours = [](JNIEnv* env) {
    return tw_bench::staticVoidCall(env, "printMediaDirectory", "(Ljava/lang/String;)V",
                                    tw_test::javaString(env, tw_test::kSampleUdid));
  };
  b.floorThroughJni = [](JNIEnv* env) -> tw_bench::Call {
    const FloorArguments with = floorArguments(env);
    return [env, with] { return tw_bench::bareMediaDirectory(env, with.udid); };
  };
  if (!instructions) return b;
  b.oursThroughFakeJni = [](fakejni::FakeJvm& jvm) {
    jvm.invoke(Java_DeviceBattery_printMediaDirectory, jvm.newString(tw_test::kSampleUdid));
    return true;
  };
  b.floorThroughFakeJni = [](fakejni::FakeJvm& jvm) {
    return jvm.invokeWithEnv(tw_bench::bareMediaDirectory, jvm.newString(tw_test::kSampleUdid));
  };
  return b;
}

tw_bench::Benchmark reportWalk(int directories, bool instructions) {
  tw_bench::Benchmark b = walk("getMediaDirectorySizes", directories, instructions);
  b.ours = [](JNIEnv* env) {
    return tw_bench::staticVoidCall(
        env, "getMediaDirectorySizes", "(Ljava/lang/String;Ljava/lang/Object;)V",
        tw_test::javaString(env, tw_test::kSampleUdid), quietListener(env));
  };
  b.floorThroughJni = [](JNIEnv* env) -> tw_bench::Call {
    const FloorArguments with = floorArguments(env);
    return [env, with] { return tw_bench::bareDirectorySizes(env, with.udid, with.listener); };
  };
  if (!instructions) return b;
  b.oursThroughFakeJni = [](fakejni::FakeJvm& jvm) {
    jvm.invoke(Java_DeviceBattery_getMediaDirectorySizes, jvm.newString(tw_test::kSampleUdid),
               fakeListener(jvm));
    return !jvm.exceptionPending();
  };
  b.floorThroughFakeJni = [](fakejni::FakeJvm& jvm) {
    return jvm.invokeWithEnv(tw_bench::bareDirectorySizes, jvm.newString(tw_test::kSampleUdid),
                             fakeListener(jvm));
  };
  return b;
}

tw_bench::Benchmark removalWalk(int directories, bool instructions) {
  tw_bench::Benchmark b = walk("deletePath", directories, instructions);
  b.ours = [](JNIEnv* env) {
    return tw_bench::staticIntCall(env, "deletePath",
                                   "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/Object;)I",
                                   tw_test::javaString(env, tw_test::kSampleUdid),
                                   tw_test::javaString(env, kRemovedPath), quietListener(env));
  };
  b.floorThroughJni = [](JNIEnv* env) -> tw_bench::Call {
    const FloorArguments with = floorArguments(env);
    return [env, with] {
      return tw_bench::bareRemoval(env, with.udid, with.path, with.listener) == 0;
    };
  };
  if (!instructions) return b;
  b.oursThroughFakeJni = [](fakejni::FakeJvm& jvm) {
    return jvm.invoke(Java_DeviceBattery_deletePath, jvm.newString(tw_test::kSampleUdid),
                      jvm.newString(kRemovedPath), fakeListener(jvm)) == 0;
  };
  b.floorThroughFakeJni = [](fakejni::FakeJvm& jvm) {
    return jvm.invokeWithEnv(tw_bench::bareRemoval, jvm.newString(tw_test::kSampleUdid),
                             jvm.newString(kRemovedPath), fakeListener(jvm)) == 0;
  };
  return b;
}

}  // namespace

TW_BENCHMARK(sizeWalk1k) { return sizeWalk(1000, true); }
TW_BENCHMARK(reportWalk1k) { return reportWalk(1000, true); }
TW_BENCHMARK(removalWalk1k) { return removalWalk(1000, true); }
TW_BENCHMARK(sizeWalk10k) { return sizeWalk(10000, true); }
TW_BENCHMARK(reportWalk10k) { return reportWalk(10000, true); }
// The largest tree for the walk that makes a Java string and a callback for every directory: its
// time and heap beside the smaller trees' show that neither grows but by the tree. (A call takes
// some ten seconds; the other walks' rows of this size would add minutes to every run.)
TW_BENCHMARK(reportWalk100k) { return reportWalk(100000, false); }
TW_BENCHMARK(removalWalk10k) { return removalWalk(10000, true); }
