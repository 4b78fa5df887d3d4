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

#include <cstdlib>
#include <filesystem>
#include <memory>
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

namespace {

namespace fs = std::filesystem;

constexpr char kIsolation[] = "TARNWICK_ISOLATION";
[[maybe_unused]] const bool inProcessByDefault = setenv(kIsolation, "off", 0) == 0;

// The call in the worker mode, the setting back to in-process after it.
tw_bench::Call inWorker(tw_bench::Call call) {
  return [call] {
    setenv(kIsolation, "on", 1);
    const bool ok = call();
    setenv(kIsolation, "off", 1);
    return ok;
  };
}

// ours: the call in a worker; floor: the same call in-process, made by the same factory in the
// VM's thread before the first call of either.
tw_bench::Benchmark workerAgainstInProcess(const std::string& name,
                                           std::function<tw_bench::Call(JNIEnv*)> makeCall) {
  tw_bench::Benchmark b;
  b.name = name + " worker/in-process";
  auto inProcess = std::make_shared<tw_bench::Call>();
  b.ours = [makeCall, inProcess](JNIEnv* env) {
    *inProcess = makeCall(env);
    return inWorker(makeCall(env));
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
// recordSize callback each.
std::vector<devicesim::DeviceDescription> tenThousandDirectories() {
  static tw_test::MediaTree tree;
  mkdir((tree.root() + "/m").c_str(), 0755);
  for (int i = 0; i < 100; ++i) {
    const std::string parent = tree.root() + "/m/d" + std::to_string(i);
    mkdir(parent.c_str(), 0755);
    for (int j = 0; j < 99; ++j) mkdir((parent + "/e" + std::to_string(j)).c_str(), 0755);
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

// One sparse archive, Pending so that every mover connection brings it back; the copies go to
// memory when it has room (the disk's speed is no figure of the worker's).
constexpr uint64_t kArchiveSize = 1ull << 30;
constexpr uint64_t kCountedArchiveSize = 4ull << 20;

fs::path archiveArea() {
  return fs::temp_directory_path() / ("tw-bench-isolation-" + std::to_string(getuid()));
}

fs::path copyDirectory(uint64_t archiveSize) {
  const std::string name =
      "tw-bench-isolation-out-" + std::to_string(archiveSize) + "-" + std::to_string(getpid());
  std::error_code failed;
  const fs::space_info memory = fs::space("/dev/shm", failed);
  if (!failed && memory.available > 2 * archiveSize + (64u << 20))
    return fs::path("/dev/shm") / name;
  return archiveArea() / name;
}

std::vector<devicesim::DeviceDescription> oneArchive(uint64_t archiveSize) {
  const fs::path root = archiveArea() / ("area-" + std::to_string(archiveSize));
  const fs::path folder = root / "DiagnosticLogs/sysdiagnose";
  fs::create_directories(folder);
  const fs::path file = folder / "sysdiagnose_000.tar.gz";
  std::error_code ignored;
  if (fs::file_size(file, ignored) != archiveSize) {
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ftruncate(fd, off_t(archiveSize)) != 0) {
      throw std::runtime_error("cannot make " + file.string());
    }
    close(fd);
  }
  devicesim::DeviceDescription device =
      tw_test::crashReportDevice(root.string(),
                                 "<key>/DiagnosticLogs/sysdiagnose/sysdiagnose_000.tar.gz</key>"
                                 "<dict><key>Pending</key><true/></dict>");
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

tw_bench::Benchmark transfer(const std::string& name, uint64_t archiveSize) {
  const std::string output = copyDirectory(archiveSize).string();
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
  b.devices = [archiveSize] { return oneArchive(archiveSize); };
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
  // Under 5 ms a call in the worker mode: most of it is starting the worker.
  tw_bench::Benchmark b = workerAgainstInProcess("getDeviceUDIDs", [](JNIEnv* env) {
    return tw_bench::staticObjectCall(env, "getDeviceUDIDs", "()[Ljava/lang/String;");
  });
  b.timedCalls = 300;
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
  b.targets.maxTimeRatio = 1.05;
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
  tw_bench::Benchmark b = transfer("transferSysDiagnose 1 GiB", kArchiveSize);
  b.timedCalls = 5;
  b.targets.maxTimeRatio = 1.05;
  return b;
}

// The instruction figure of the transfer, whose calls are counted on a smaller archive.
TW_BENCHMARK(isolationTransferCounted) {
  tw_bench::Benchmark b = transfer("transferSysDiagnose 4 MiB", kCountedArchiveSize);
  b.timedCalls = 10;
  const std::string output = copyDirectory(kCountedArchiveSize).string() + "-fakejni";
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
