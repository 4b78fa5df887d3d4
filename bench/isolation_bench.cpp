// The cost of the worker process: each case called through the Java VM in the worker mode (the
// default; "ours" in the table) against the same call in-process (TARNWICK_ISOLATION=off; "floor"
// in the table), in alternation. The difference is what the worker costs a call: starting a fresh
// worker, and a round trip over its socket for every JNI call and flushed console line.
//
// The other benchmarks measure the natives' own code against the bare device-stack calls, so this
// file runs the whole benchmark program in-process unless TARNWICK_ISOLATION says otherwise, and
// its worker-mode calls switch the setting around themselves (the variable is read at every call;
// the benchmark makes its calls on one thread).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "benchmark.h"
#include "support/crash_reports.h"
#include "support/jvm.h"
#include "support/media_tree.h"
#include "support/virtual_device.h"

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

// One sparse archive of 1 GiB, Pending so that every mover connection brings it back; the copies
// go to memory when it has room (the disk's speed is no figure of the worker's).
constexpr uint64_t kArchiveSize = 1ull << 30;

fs::path archiveArea() {
  return fs::temp_directory_path() / ("tw-bench-isolation-" + std::to_string(getuid()));
}

fs::path copyDirectory() {
  const std::string name = "tw-bench-isolation-out-" + std::to_string(getpid());
  std::error_code failed;
  const fs::space_info memory = fs::space("/dev/shm", failed);
  if (!failed && memory.available > 2 * kArchiveSize + (64u << 20))
    return fs::path("/dev/shm") / name;
  return archiveArea() / name;
}

std::vector<devicesim::DeviceDescription> oneLargeArchive() {
  const fs::path root = archiveArea() / "area";
  const fs::path folder = root / "DiagnosticLogs/sysdiagnose";
  fs::create_directories(folder);
  const fs::path file = folder / "sysdiagnose_000.tar.gz";
  std::error_code ignored;
  if (fs::file_size(file, ignored) != kArchiveSize) {
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ftruncate(fd, off_t(kArchiveSize)) != 0) {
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

}  // namespace

TW_BENCHMARK(isolationDeviceUdids) {
  // Under 5 ms a call in the worker mode: most of it is starting the worker.
  tw_bench::Benchmark b = workerAgainstInProcess("getDeviceUDIDs", [](JNIEnv* env) {
    return tw_bench::staticObjectCall(env, "getDeviceUDIDs", "()[Ljava/lang/String;");
  });
  b.timedCalls = 300;
  return b;
}

TW_BENCHMARK(isolationDeviceInfo) {
  tw_bench::Benchmark b = workerAgainstInProcess("getDeviceInfo", [](JNIEnv* env) {
    return tw_bench::staticObjectCall(env, "getDeviceInfo", "(Ljava/lang/String;)[B",
                                      tw_test::javaString(env, tw_test::kSampleUdid));
  });
  b.timedCalls = 100;  // each waits out the stack's 100 ms TLS handshake sleep
  b.targets.maxTimeRatio = 1.05;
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
  return b;
}

TW_BENCHMARK(isolationTransfer) {
  const std::string output = copyDirectory().string();
  tw_bench::Benchmark b =
      workerAgainstInProcess("transferSysDiagnose 1 GiB", [output](JNIEnv* env) {
        jbyteArray directory = env->NewByteArray(jsize(output.size()));
        env->SetByteArrayRegion(directory, 0, jsize(output.size()),
                                reinterpret_cast<const jbyte*>(output.data()));
        jclass type = env->FindClass("SilentProgressListener");
        jobject listener = env->NewObject(type, env->GetMethodID(type, "<init>", "()V"));
        return thenRemoved(tw_bench::staticIntCall(env, "transferSysDiagnose",
                                                   "(Ljava/lang/String;[BLjava/lang/Object;)I",
                                                   tw_test::javaString(env, tw_test::kSampleUdid),
                                                   directory, listener),
                           output);
      });
  b.devices = oneLargeArchive;
  b.timedCalls = 5;
  b.warmupCalls = 1;
  b.memoryCalls = 2;
  b.inSmokeRun = false;
  b.targets.maxTimeRatio = 1.05;
  return b;
}
