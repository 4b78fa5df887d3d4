// The cost of the worker process: each case called through the Java VM in the worker mode (the
// default; "ours" in the table) against the same call in-process (TARNWICK_ISOLATION=off; "floor"
// in the table), in alternation. The difference is what the worker costs a call: starting a fresh
// worker, and a round trip over its socket for every JNI call and flushed console line.
//
// The other benchmarks measure the natives' own code against the bare device-stack calls, so this
// file runs the whole benchmark program in-process unless TARNWICK_ISOLATION says otherwise, and
// its worker-mode calls switch the setting around themselves (the variable is read at every call;
// the benchmark makes its calls on one thread).
//
// The instruction figure of each (one call a side, report only) is ours through the fake JNIEnv
// in a worker, counting the calling process and the worker process (run under callgrind of its
// own), against the call in-process and against the native's floor; the transfer's is that of an
// archive of 4 MiB, since callgrind would take many minutes over 1 GiB.
#include <DeviceBattery.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>

#include "benchmark.h"
#include "device_udids_floor.h"
#include "native_floors.h"
#include "support/crash_reports.h"
#include "support/jvm.h"
#include "support/media_tree.h"
#include "support/virtual_device.h"
#include "transfer_floor.h"
#include "walk_floors.h"
#include "worker_mode.h"

namespace {

namespace fs = std::filesystem;

// A call over session TLS in the worker mode, against the same call in-process: the goal is a
// worker whose TLS handshake does not wait out the stack's sleep, as the in-process call does.
constexpr double kTlsInWorker = 0.25;

constexpr char kIsolation[] = "TARNWICK_ISOLATION";
[[maybe_unused]] const bool inProcessByDefault = setenv(kIsolation, "off", 0) == 0;

// ours: the call in a worker; floor: the same call in-process, made by the same factory in the
// VM's thread before the first call of either.
tw_bench::Benchmark workerAgainstInProcess(const std::string& name,
                                           std::function<tw_bench::Call(JNIEnv*)> makeCall) {
  tw_bench::Benchmark b;
  b.name = name + " worker/in-process";
  auto inProcess = std::make_shared<tw_bench::Call>();
  b.ours = [makeCall, inProcess](JNIEnv* env) {
    *inProcess = makeCall(env);
    return tw_bench::inWorker(makeCall(env));
  };
  b.floor = [inProcess] { return (*inProcess)(); };
  return b;
}

using FakeCall = std::function<bool(fakejni::FakeJvm&)>;

// The instruction figure: ours through the fake JNIEnv in a worker, the floor in-process.
void countBothModes(tw_bench::Benchmark& b, FakeCall call, FakeCall nativeFloor) {
  b.oursInWorker = true;
  b.oursThroughFakeJni = [call](fakejni::FakeJvm& jvm) {
    setenv(kIsolation, "on", 1);
    const bool ok = call(jvm);
    setenv(kIsolation, "off", 1);
    return ok;
  };
  b.floorThroughFakeJni = call;
  b.nativeFloorThroughFakeJni = std::move(nativeFloor);
  b.instructionCalls = 1;
}

// The directory m holding 100 directories of 99 empty directories each: 10,000 directories, one
// recordSize callback each, and one more for the root.
constexpr int kTopDirectories = 100;
constexpr int kDirectoriesBelow = 99;
constexpr int kReportedDirectories = 1 + 1 + kTopDirectories * (1 + kDirectoriesBelow);

std::vector<devicesim::DeviceDescription> tenThousandDirectories() {
  static tw_test::MediaTree tree;
  mkdir((tree.root() + "/m").c_str(), 0755);
  for (int i = 0; i < kTopDirectories; ++i) {
    const std::string parent = tree.root() + "/m/d" + std::to_string(i);
    mkdir(parent.c_str(), 0755);
    for (int j = 0; j < kDirectoriesBelow; ++j) {
      mkdir((parent + "/e" + std::to_string(j)).c_str(), 0755);
    }
  }
  return {tree.device()};
}

jobject quietListener(JNIEnv* env) {
  jclass type = env->FindClass("WalkProbe$Quiet");
  if (!type) throw std::runtime_error("WalkProbe is not on the class path");
  jobject listener = env->NewObject(type, env->GetMethodID(type, "<init>", "()V"));
  env->DeleteLocalRef(type);
  return listener;
}

// Sparse archives, Pending so that every mover connection brings them back; the copies go to
// memory when it has room (the disk's speed is no figure of the worker's).
struct Archives {
  int count;
  uint64_t size;  // of each
  std::string tag() const { return std::to_string(count) + "x" + std::to_string(size); }
};
constexpr Archives kLargeArchive{1, 1ull << 30};
constexpr Archives kCountedArchive{1, 4ull << 20};
constexpr Archives kSmallArchives{200, 64ull << 10};

fs::path archiveArea() {
  return fs::temp_directory_path() / ("tw-bench-isolation-" + std::to_string(getuid()));
}

fs::path copyDirectory(const Archives& archives) {
  const std::string name =
      "tw-bench-isolation-out-" + archives.tag() + "-" + std::to_string(getpid());
  const uint64_t bytes = uint64_t(archives.count) * archives.size;
  std::error_code failed;
  const fs::space_info memory = fs::space("/dev/shm", failed);
  if (!failed && memory.available > 2 * bytes + (64u << 20)) return fs::path("/dev/shm") / name;
  return archiveArea() / name;
}

std::string archiveName(int index) {
  char name[64];
  std::snprintf(name, sizeof name, "sysdiagnose_%03d.tar.gz", index);
  return name;
}

void sparseFile(const fs::path& file, uint64_t size) {
  std::error_code ignored;
  if (fs::file_size(file, ignored) == size) return;
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const bool made = fd >= 0 && ftruncate(fd, off_t(size)) == 0;
  if (fd >= 0) close(fd);
  if (!made) throw std::runtime_error("cannot make " + file.string());
}

std::vector<devicesim::DeviceDescription> archivesOn(const Archives& archives) {
  const fs::path root = archiveArea() / ("area-" + archives.tag());
  const fs::path folder = root / "DiagnosticLogs/sysdiagnose";
  fs::create_directories(folder);
  std::string rules;
  for (int i = 0; i < archives.count; ++i) {
    sparseFile(folder / archiveName(i), archives.size);
    rules += "<key>/DiagnosticLogs/sysdiagnose/" + archiveName(i) +
             "</key><dict><key>Pending</key><true/></dict>";
  }
  devicesim::DeviceDescription device = tw_test::crashReportDevice(root.string(), rules);
  device.session_tls = false;  // as in the transfer's own benchmark
  return {device};
}

tw_bench::Call thenRemoved(tw_bench::Call call, std::string output) {
  return [call, output] {
    const bool ok = call();
    std::error_code ignored;
    fs::remove_all(output, ignored);
    return ok;
  };
}

jobject fakeWalkListener(fakejni::FakeJvm& jvm) {
  return fakejni::ListenerBuilder(jvm, "WalkProbe$Quiet")
      .method("recordSize", "(Ljava/lang/String;J)V")
      .build();
}

jobject fakeProgressListener(fakejni::FakeJvm& jvm) {
  return fakejni::ListenerBuilder(jvm, "ProgressListener")
      .method("progressCallbackMessage", "(Ljava/lang/String;)V")
      .method("progressCallbackPercent", "(D)V")
      .build();
}

tw_bench::Benchmark transfer(const std::string& name, const Archives& archives) {
  const std::string output = copyDirectory(archives).string();
  tw_bench::Benchmark b = workerAgainstInProcess(name, [output](JNIEnv* env) {
    jbyteArray directory = env->NewByteArray(jsize(output.size()));
    env->SetByteArrayRegion(directory, 0, jsize(output.size()),
                            reinterpret_cast<const jbyte*>(output.data()));
    jclass type = env->FindClass("SilentProgressListener");
    jobject listener = env->NewObject(type, env->GetMethodID(type, "<init>", "()V"));
    return thenRemoved(tw_bench::staticIntCall(
                           env, "transferSysDiagnose", "(Ljava/lang/String;[BLjava/lang/Object;)I",
                           tw_test::javaString(env, tw_test::kSampleUdid), directory, listener),
                       output);
  });
  b.devices = [archives] { return archivesOn(archives); };
  b.warmupCalls = 1;
  b.memoryCalls = 2;
  b.inSmokeRun = false;
  return b;
}

// The transfer through the fake JNIEnv, its copy removed after it.
FakeCall fakeTransfer(std::function<jint(fakejni::FakeJvm&, jbyteArray)> call,
                      const std::string& output) {
  const std::vector<uint8_t> bytes(output.begin(), output.end());
  return [call, output, bytes](fakejni::FakeJvm& jvm) {
    const bool copied = call(jvm, jvm.newByteArrayArgument(bytes)) == 1;
    std::error_code ignored;
    fs::remove_all(output, ignored);
    return copied;
  };
}

}  // namespace

TW_BENCHMARK(isolationDeviceUdids) {
  // Most of a call in the worker mode is starting the worker; the goal is a start that a fork
  // server makes as cheap as a message. No instruction target: the call in-process is one short
  // request, so the calling side's count against it judges the worker's start, which the time
  // target already holds.
  tw_bench::Benchmark b = workerAgainstInProcess("getDeviceUDIDs", [](JNIEnv* env) {
    return tw_bench::staticObjectCall(env, "getDeviceUDIDs", "()[Ljava/lang/String;");
  });
  b.timedCalls = 300;
  b.targets.maxExtraMicroseconds = 500;
  countBothModes(
      b, [](fakejni::FakeJvm& jvm) { return jvm.invoke(Java_DeviceBattery_getDeviceUDIDs); },
      [](fakejni::FakeJvm& jvm) { return jvm.invokeWithEnv(tw_bench::bareDeviceUdids); });
  return b;
}

TW_BENCHMARK(isolationDeviceInfo) {
  tw_bench::Benchmark b = workerAgainstInProcess("getDeviceInfo", [](JNIEnv* env) {
    return tw_bench::staticObjectCall(env, "getDeviceInfo", "(Ljava/lang/String;)[B",
                                      tw_test::javaString(env, tw_test::kSampleUdid));
  });
  b.timedCalls = 100;  // each waits out the stack's 100 ms TLS handshake sleep
  b.targets.maxTimeRatio = kTlsInWorker;
  // The handshake and the answer's parsing run in the worker; the caller starts it and takes one
  // answer (x0.003 today).
  b.targets.maxCallingSideInstructionRatio = 0.01;
  countBothModes(
      b,
      [](fakejni::FakeJvm& jvm) {
        return jvm.invoke(Java_DeviceBattery_getDeviceInfo, jvm.newString(tw_test::kSampleUdid)) !=
               nullptr;
      },
      [](fakejni::FakeJvm& jvm) {
        return jvm.invokeWithEnv(tw_bench::bareDeviceInfo, jvm.newString(tw_test::kSampleUdid)) !=
               nullptr;
      });
  return b;
}

TW_BENCHMARK(isolationReportWalk) {
  // The difference over 10,000 is the cost of one callback round trip (four JNI calls: the
  // string, the call, the exception check, the deletion) and one flushed console write.
  tw_bench::Benchmark b = workerAgainstInProcess("getMediaDirectorySizes 10k", [](JNIEnv* env) {
    return tw_bench::staticVoidCall(
        env, "getMediaDirectorySizes", "(Ljava/lang/String;Ljava/lang/Object;)V",
        tw_test::javaString(env, tw_test::kSampleUdid), quietListener(env));
  });
  b.devices = tenThousandDirectories;
  b.callbacksPerCall = kReportedDirectories;
  b.targets.maxTimeRatio = 1.15;
  b.targets.maxExtraMicrosecondsPerCallback = 15;
  // Each callback is answered in the caller, and costs it the message and the JNI calls: at most
  // a quarter of what a directory costs the walk in-process (its AFC requests and their answers).
  b.targets.maxCallingSideInstructionRatio = 0.25;
  b.timedCalls = 10;
  b.warmupCalls = 1;
  b.memoryCalls = 3;
  b.inSmokeRun = false;
  countBothModes(
      b,
      [](fakejni::FakeJvm& jvm) {
        jvm.invoke(Java_DeviceBattery_getMediaDirectorySizes, jvm.newString(tw_test::kSampleUdid),
                   fakeWalkListener(jvm));
        return !jvm.exceptionPending();
      },
      [](fakejni::FakeJvm& jvm) {
        return jvm.invokeWithEnv(tw_bench::bareDirectorySizes, jvm.newString(tw_test::kSampleUdid),
                                 fakeWalkListener(jvm));
      });
  return b;
}

TW_BENCHMARK(isolationTransfer) {
  tw_bench::Benchmark b = transfer("transferSysDiagnose 1 GiB", kLargeArchive);
  b.timedCalls = 5;
  b.targets.maxTimeRatio = 1.05;
  return b;
}

// Many small archives: the host steps of each (create, sync, rename, the folder's sync) and its
// information and removal, where the worker's round trips weigh most against the bytes.
TW_BENCHMARK(isolationSmallTransfers) {
  tw_bench::Benchmark b = transfer("transferSysDiagnose 200 x 64 KiB", kSmallArchives);
  b.timedCalls = 20;
  b.targets.maxTimeRatio = 1.02;
  return b;
}

// The instruction figure of the transfer, whose calls are counted on a smaller archive.
TW_BENCHMARK(isolationTransferCounted) {
  tw_bench::Benchmark b = transfer("transferSysDiagnose 4 MiB", kCountedArchive);
  b.timedCalls = 10;
  // The 64 KiB reads and writes stay in the worker; the caller answers the host steps alone
  // (x0.03 today); one that copied the bytes too would miss this.
  b.targets.maxCallingSideInstructionRatio = 0.05;
  const std::string output = copyDirectory(kCountedArchive).string() + "-fakejni";
  const auto udid = [](fakejni::FakeJvm& jvm) { return jvm.newString(tw_test::kSampleUdid); };
  countBothModes(b,
                 fakeTransfer(
                     [udid](fakejni::FakeJvm& jvm, jbyteArray directory) {
                       return jvm.invoke(Java_DeviceBattery_transferSysDiagnose, udid(jvm),
                                         directory, fakeProgressListener(jvm));
                     },
                     output),
                 fakeTransfer(
                     [udid](fakejni::FakeJvm& jvm, jbyteArray directory) {
                       return jvm.invokeWithEnv(tw_bench::bareTransfer, udid(jvm), directory,
                                                fakeProgressListener(jvm));
                     },
                     output));
  return b;
}
