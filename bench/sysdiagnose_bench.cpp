// transferSysDiagnose against its floor (transfer_floor.h): the bare transfer that any safe one
// must make, with the native's callbacks to a listener that does nothing. The archives are sparse
// host files served by the virtual device, so a 1 GiB archive costs no disk on the device side;
// the copies go to memory where there is room (else to a temporary directory) and are removed
// after every call on both sides.
//
// The device's session runs without TLS here: with the sample device's session TLS the
// benchmark harness's long series of calls fail.
#include <DeviceBattery.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "benchmark.h"
#include "support/crash_reports.h"
#include "support/jvm.h"
#include "support/virtual_device.h"
#include "transfer_floor.h"

namespace {

namespace fs = std::filesystem;

struct Area {
  const char* name;
  int archives;
  uint64_t size;  // of each
};

// The host directories of one benchmark: the device's area (made once, kept between runs: its
// files are sparse) and the output directory of the calls.
fs::path benchmarkDirectory(const Area& area) {
  return fs::temp_directory_path() / ("tw-bench-sysdiagnose-" + std::to_string(getuid())) /
         area.name;
}
// The copies go to memory (/dev/shm) when it has room for two of them, else beside the area: the
// speed of the disk is no figure of the library's.
fs::path outputDirectory(const Area& area) {
  const std::string name = "tw-bench-sysdiagnose-out-" + std::to_string(getpid());
  const uintmax_t needed = 2 * uintmax_t(area.archives) * area.size + (64u << 20);
  std::error_code failed;
  const fs::space_info memory = fs::space("/dev/shm", failed);
  if (!failed && memory.available > needed) {
    return fs::path("/dev/shm") /
           (name + "-" + std::to_string(area.archives) + "x" + std::to_string(area.size));
  }
  return benchmarkDirectory(area) / name;
}

std::string archiveName(int index) {
  char name[64];
  std::snprintf(name, sizeof name, "sysdiagnose_%03d.tar.gz", index);
  return name;
}

// Every archive is Pending: each mover connection brings them all back, so every call finds
// what the one before it removed.
devicesim::DeviceDescription deviceWith(const Area& area) {
  const fs::path root = benchmarkDirectory(area) / "area";
  const fs::path folder = root / "DiagnosticLogs/sysdiagnose";
  fs::create_directories(folder);
  std::string rules;
  for (int i = 0; i < area.archives; ++i) {
    const fs::path file = folder / archiveName(i);
    std::error_code ignored;
    if (fs::file_size(file, ignored) != area.size) {
      const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0 || ftruncate(fd, off_t(area.size)) != 0) {
        throw std::runtime_error("cannot make " + file.string());
      }
      close(fd);
    }
    rules += "<key>/DiagnosticLogs/sysdiagnose/" + archiveName(i) +
             "</key><dict><key>Pending</key><true/></dict>";
  }
  devicesim::DeviceDescription device = tw_test::crashReportDevice(root.string(), rules);
  device.session_tls = false;
  return device;
}

// The call, then its copies removed (on both sides alike).
tw_bench::Call thenClean(tw_bench::Call call, std::string output) {
  return [call, output] {
    const bool ok = call();
    std::error_code ignored;
    fs::remove_all(output, ignored);
    return ok;
  };
}

jbyteArray directoryBytes(JNIEnv* env, const std::string& output) {
  jbyteArray directory = env->NewByteArray(jsize(output.size()));
  env->SetByteArrayRegion(directory, 0, jsize(output.size()),
                          reinterpret_cast<const jbyte*>(output.data()));
  return directory;
}

jobject silentListener(JNIEnv* env) {
  jclass type = env->FindClass("SilentProgressListener");
  if (!type) throw std::runtime_error("SilentProgressListener is not on the class path");
  jobject listener = env->NewObject(type, env->GetMethodID(type, "<init>", "()V"));
  env->DeleteLocalRef(type);
  return listener;
}

jobject fakeListener(fakejni::FakeJvm& jvm) {
  return fakejni::ListenerBuilder(jvm, "ProgressListener")
      .method("progressCallbackMessage", "(Ljava/lang/String;)V")
      .method("progressCallbackPercent", "(D)V")
      .build();
}

tw_bench::Benchmark transferBenchmark(const Area& area) {
  tw_bench::Benchmark b;
  b.name = area.name;
  b.devices = [area] { return std::vector<devicesim::DeviceDescription>{deviceWith(area)}; };
  const std::string output = outputDirectory(area).string();
  b.ours = [output](JNIEnv* env) {
    tw_bench::Call call = tw_bench::staticIntCall(env, "transferSysDiagnose",
                                                  "(Ljava/lang/String;[BLjava/lang/Object;)I",
                                                  tw_test::javaString(env, tw_test::kSampleUdid),
                                                  directoryBytes(env, output), silentListener(env));
    return thenClean(call, output);
  };
  const int archives = area.archives;
  b.floorThroughJni = [output, archives](JNIEnv* env) {
    const jstring udid = tw_bench::keep(env, tw_test::javaString(env, tw_test::kSampleUdid));
    const jbyteArray directory = tw_bench::keep(env, directoryBytes(env, output));
    const jobject listener = tw_bench::keep(env, silentListener(env));
    return thenClean(
        [=] { return tw_bench::bareTransfer(env, udid, directory, listener) == archives; }, output);
  };
  b.timedCalls = 5;
  b.warmupCalls = 1;
  b.memoryCalls = 2;
  b.targets.maxTimeRatio = 1.03;
  return b;
}

// The instruction figure, for areas small enough for callgrind.
void countInstructions(tw_bench::Benchmark& b, const Area& area) {
  const std::string output = outputDirectory(area).string() + "-fakejni";
  const auto bytes = std::vector<uint8_t>(output.begin(), output.end());
  const int archives = area.archives;
  const auto thenClean = [output](bool copiedAll) {
    std::error_code ignored;
    fs::remove_all(output, ignored);
    return copiedAll;
  };
  b.oursThroughFakeJni = [=](fakejni::FakeJvm& jvm) {
    return thenClean(jvm.invoke(Java_DeviceBattery_transferSysDiagnose,
                                jvm.newString(tw_test::kSampleUdid),
                                jvm.newByteArrayArgument(bytes), fakeListener(jvm)) == archives);
  };
  b.floorThroughFakeJni = [=](fakejni::FakeJvm& jvm) {
    return thenClean(jvm.invokeWithEnv(tw_bench::bareTransfer, jvm.newString(tw_test::kSampleUdid),
                                       jvm.newByteArrayArgument(bytes),
                                       fakeListener(jvm)) == archives);
  };
  b.targets.maxInstructionRatio = 1.01;
}

}  // namespace

TW_BENCHMARK(sysdiagnoseLarge) {
  tw_bench::Benchmark b = transferBenchmark({"transferSysDiagnose 1 GiB", 1, 1ull << 30});
  b.timedCalls = 3;                         // seconds a call
  b.targets.maxExtraPeakBytes = 16 * 1024;  // the walk's buffers beside the floor's chunk
  return b;
}

TW_BENCHMARK(sysdiagnoseMedium) {
  tw_bench::Benchmark b = transferBenchmark({"transferSysDiagnose 64 MiB", 1, 64ull << 20});
  b.timedCalls = 20;
  b.targets.maxExtraPeakBytes = 16 * 1024;
  return b;
}

TW_BENCHMARK(sysdiagnoseSmall) {
  const Area area{"transferSysDiagnose 200 small", 200, 100000};
  tw_bench::Benchmark b = transferBenchmark(area);
  b.timedCalls = 20;
  countInstructions(b, area);
  return b;
}

TW_BENCHMARK(sysdiagnoseInstructions) {
  const Area area{"transferSysDiagnose 4 MiB", 1, 4ull << 20};
  tw_bench::Benchmark b = transferBenchmark(area);
  b.timedCalls = 20;
  countInstructions(b, area);
  return b;
}
