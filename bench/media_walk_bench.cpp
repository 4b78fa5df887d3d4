// The three media tree walks over generated trees of 10,000 and 100,000 directories, each against
// its floor: a bare recursive loop making the same AFC requests through the same device stack, in
// the same order, with a path in a std::string and no listener.
#include <DeviceBattery.h>
#include <libimobiledevice/afc.h>
#include <libimobiledevice/libimobiledevice.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "benchmark.h"
#include "support/jvm.h"
#include "support/media_tree.h"
#include "support/virtual_device.h"

namespace {

constexpr char kRemovedPath[] = "/m";
constexpr char kSizeSignature[] = "(Ljava/lang/String;J)V";
constexpr char kDeleteSignature[] = "(Ljava/lang/String;)V";

// The directory m holding 100 directories, each holding directories up to the given total, all
// empty (a removal of m removes the whole tree but its root); made in
// the device's process, served with removals that each connection starts afresh, and removed from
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
    for (int j = 0; j < below; ++j) mkdir((parent + "/e" + std::to_string(j)).c_str(), 0755);
  }
  return {tree.device()};
}

// The floor's AFC connection: the same two steps as the natives, with nothing around them.
struct BareAfc {
  idevice_t device = nullptr;
  afc_client_t afc = nullptr;
  BareAfc() {
    if (idevice_new(&device, tw_test::kSampleUdid) != IDEVICE_E_SUCCESS) return;
    if (afc_client_start_service(device, &afc, "tvy") != AFC_E_SUCCESS) afc = nullptr;
  }
  ~BareAfc() {
    if (afc) afc_client_free(afc);
    if (device) idevice_free(device);
  }
};

// The directory mark and own size of a path; false when no information came back.
bool bareFacts(afc_client_t afc, const std::string& path, bool* directory, int64_t* size) {
  char** info = nullptr;
  afc_get_file_info(afc, path.c_str(), &info);
  if (!info) return false;
  *directory = false;
  *size = 0;
  for (char** pair = info; pair[0] && pair[1]; pair += 2) {
    if (std::strcmp(pair[0], "st_ifmt") == 0 && std::strcmp(pair[1], "S_IFDIR") == 0) {
      *directory = true;
    } else if (std::strcmp(pair[0], "st_size") == 0) {
      *size = std::atoll(pair[1]);
    }
  }
  afc_dictionary_free(info);
  return true;
}

// Calls visit(path) for each child of the directory at path, with path extended in place.
template <typename Visit>
bool bareChildren(afc_client_t afc, std::string& path, Visit visit) {
  char** list = nullptr;
  if (afc_read_directory(afc, path.c_str(), &list) != AFC_E_SUCCESS) return false;
  bool ok = true;
  for (char** entry = list; ok && entry && *entry; ++entry) {
    if (std::strcmp(*entry, ".") == 0 || std::strcmp(*entry, "..") == 0) continue;
    const size_t parent = path.size();
    path.append("/").append(*entry);
    ok = visit();
    path.resize(parent);
  }
  afc_dictionary_free(list);
  return ok;
}

int64_t bareTotal(afc_client_t afc, std::string& path) {
  bool directory = false;
  int64_t total = 0;
  if (!bareFacts(afc, path, &directory, &total) || !directory) return total;
  bareChildren(afc, path, [&] {
    total += bareTotal(afc, path);
    return true;
  });
  return total;
}

bool bareRemove(afc_client_t afc, std::string& path) {
  bool directory = false;
  int64_t size = 0;
  if (!bareFacts(afc, path, &directory, &size)) return true;
  if (directory && !bareChildren(afc, path, [&] { return bareRemove(afc, path); })) return false;
  return afc_remove_path(afc, path.c_str()) == AFC_E_SUCCESS;
}

bool bareTotalFrom(const char* start) {
  BareAfc bare;
  if (!bare.afc) return false;
  std::string path = start;
  std::printf("entire media dir is: %ld\n", static_cast<long>(bareTotal(bare.afc, path)));
  return true;
}

bool bareRemoval() {
  BareAfc bare;
  if (!bare.afc) return false;
  std::string path = kRemovedPath;
  return bareRemove(bare.afc, path);
}

jobject quietListener(JNIEnv* env) {
  jclass type = env->FindClass("WalkProbe$Quiet");
  if (!type) throw std::runtime_error("WalkProbe is not on the class path");
  jobject listener = env->NewObject(type, env->GetMethodID(type, "<init>", "()V"));
  env->DeleteLocalRef(type);
  return listener;
}

jobject fakeListener(fakejni::FakeJvm& jvm) {
  return fakejni::ListenerBuilder(jvm, "WalkProbe$Quiet")
      .method("recordSize", kSizeSignature)
      .method("recordDelete", kDeleteSignature)
      .build();
}

// The three walks over a tree of the given size; the instruction figure only on the smaller trees,
// where callgrind takes minutes rather than hours. The trees of 1,000 are in the test suite's
// smoke run; the larger ones take seconds a call.
tw_bench::Benchmark walk(const char* name, int directories, bool instructions) {
  tw_bench::Benchmark b;
  b.name = name + std::string(" ") + std::to_string(directories / 1000) + "k";
  // about 20,000 requests a call on the tree of 10,000
  b.devices = [directories] { return generatedTree(directories); };
  b.inSmokeRun = directories <= 1000;
  b.timedCalls = directories > 10000 ? 3 : directories > 1000 ? 10 : 40;
  b.warmupCalls = 1;
  b.memoryCalls = directories > 10000 ? 2 : 5;
  b.instructionCalls = 2;
  b.targets.maxTimeRatio = 1.03;
  // The report and removal walks call back once a directory. Through the fake JNIEnv each callback
  // leaves a record on the heap; its own instructions are left out, but the allocator work that
  // the device stack's next allocations then cost is not, some 300 instructions a directory (3 %
  // over a floor that calls nobody). The library's own code is the figure that shows the walk.
  if (instructions)
    b.targets.maxInstructionRatio = std::string(name) == "printMediaDirectory" ? 1.01 : 1.05;
  if (instructions) b.targets.maxLibraryInstructions = 600L * directories;
  // The callback strings and the 1 KiB path: nothing that grows with the tree.
  b.targets.maxExtraPeakBytes = 16 * 1024;
  if (!instructions) return b;
  const std::string walkName = name;
  b.oursThroughFakeJni = [walkName](fakejni::FakeJvm& jvm) {
    const jstring udid = jvm.newString(tw_test::kSampleUdid);
    if (walkName == "printMediaDirectory") {
      jvm.invoke(Java_DeviceBattery_printMediaDirectory, udid);
      return true;
    }
    if (walkName == "getMediaDirectorySizes") {
      jvm.invoke(Java_DeviceBattery_getMediaDirectorySizes, udid, fakeListener(jvm));
      return !jvm.exceptionPending();
    }
    return jvm.invoke(Java_DeviceBattery_deletePath, udid, jvm.newString(kRemovedPath),
                      fakeListener(jvm)) == 0;
  };
  return b;
}

tw_bench::Benchmark sizeWalk(int directories, bool instructions) {
  tw_bench::Benchmark b = walk("printMediaDirectory", directories, instructions);
  b.ours = [](JNIEnv* env) {
    return tw_bench::staticVoidCall(env, "printMediaDirectory", "(Ljava/lang/String;)V",
                                    tw_test::javaString(env, tw_test::kSampleUdid));
  };
  b.floor = [] { return bareTotalFrom("/"); };
  return b;
}

tw_bench::Benchmark reportWalk(int directories, bool instructions) {
  tw_bench::Benchmark b = walk("getMediaDirectorySizes", directories, instructions);
  b.ours = [](JNIEnv* env) {
    return tw_bench::staticVoidCall(
        env, "getMediaDirectorySizes", "(Ljava/lang/String;Ljava/lang/Object;)V",
        tw_test::javaString(env, tw_test::kSampleUdid), quietListener(env));
  };
  b.floor = [] { return bareTotalFrom(""); };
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
  b.floor = bareRemoval;
  return b;
}

}  // namespace

TW_BENCHMARK(sizeWalk1k) { return sizeWalk(1000, true); }
TW_BENCHMARK(reportWalk1k) { return reportWalk(1000, true); }
TW_BENCHMARK(removalWalk1k) { return removalWalk(1000, true); }
TW_BENCHMARK(sizeWalk10k) { return sizeWalk(10000, true); }
TW_BENCHMARK(sizeWalk100k) { return sizeWalk(100000, false); }
TW_BENCHMARK(reportWalk10k) { return reportWalk(10000, true); }
TW_BENCHMARK(reportWalk100k) { return reportWalk(100000, false); }
TW_BENCHMARK(removalWalk10k) { return removalWalk(10000, true); }
TW_BENCHMARK(removalWalk100k) { return removalWalk(100000, false); }
