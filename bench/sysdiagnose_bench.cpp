// transferSysDiagnose against the bare device-stack calls any transfer must make: lockdown, the
// mover and its "ping", the copy service, and for each archive its information, then 64 KiB
// afc_file_read + write under a temporary name, the copy synced, renamed and its folder synced
// (the whole copy must last under its name before the device's copy is removed) and the device's
// copy removed. The archives are sparse host files served by the
// virtual device, so a 1 GiB archive costs no disk on the device side; the copies go to memory
// where there is room (else to a temporary directory) and are removed after every call on both
// sides.
//
// The device's session runs without TLS here: with the sample device's session TLS the
// benchmark harness's long series of calls fail.
#include <DeviceBattery.h>
#include <fcntl.h>
#include <libimobiledevice/afc.h>
#include <libimobiledevice/libimobiledevice.h>
#include <libimobiledevice/lockdown.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "benchmark.h"
#include "support/crash_reports.h"
#include "support/jvm.h"
#include "support/virtual_device.h"

namespace {

namespace fs = std::filesystem;

constexpr char kFolder[] = "./DiagnosticLogs/sysdiagnose/";
constexpr uint32_t kChunk = 65536;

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

// The copy of one archive, as bare as it can be made safely: written under a temporary name in
// the output folder (open as folder), synced, renamed to its name and the folder synced, before
// the device's copy is removed.
bool copyArchive(afc_client_t afc, const std::string& devicePath, int folder,
                 const std::string& name, char* chunk) {
  char** info = nullptr;
  afc_get_file_info(afc, devicePath.c_str(), &info);
  if (!info) return false;
  int64_t size = -1;
  for (char** pair = info; pair[0] && pair[1]; pair += 2) {
    if (std::strcmp(pair[0], "st_size") == 0) size = std::atoll(pair[1]);
  }
  afc_dictionary_free(info);
  uint64_t handle = 0;
  if (afc_file_open(afc, devicePath.c_str(), AFC_FOPEN_RDONLY, &handle) != AFC_E_SUCCESS) {
    return false;
  }
  const std::string temporary = name + ".partial";
  const int host =
      openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  uint64_t total = 0;
  uint32_t got = 0;
  while (host >= 0 && afc_file_read(afc, handle, chunk, kChunk, &got) == AFC_E_SUCCESS && got > 0) {
    const ssize_t wrote = write(host, chunk, got);
    total += wrote > 0 ? uint64_t(wrote) : 0;
  }
  afc_file_close(afc, handle);
  if (host < 0) return false;
  const bool synced = fsync(host) == 0;
  const bool whole = close(host) == 0 && synced && total == uint64_t(size) &&
                     renameat(folder, temporary.c_str(), folder, name.c_str()) == 0 &&
                     fsync(folder) == 0;
  if (whole) afc_remove_path(afc, devicePath.c_str());
  return whole;
}

bool copyAll(afc_client_t afc, const std::string& output) {
  char** names = nullptr;
  if (afc_read_directory(afc, kFolder, &names) != AFC_E_SUCCESS) return false;
  std::unique_ptr<char[]> chunk(new char[kChunk]);
  const int folder = open(output.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  bool ok = folder >= 0;
  for (char** name = names; ok && name && *name; ++name) {
    if (std::strcmp(*name, ".") == 0 || std::strcmp(*name, "..") == 0) continue;
    ok &= copyArchive(afc, std::string(kFolder) + *name, folder, *name, chunk.get());
  }
  if (folder >= 0) close(folder);
  afc_dictionary_free(names);
  return ok;
}

bool moverSaidPing(idevice_t device, lockdownd_client_t lockdown) {
  lockdownd_service_descriptor_t mover = nullptr;
  if (lockdownd_start_service(lockdown, "com.apple.crashreportmover", &mover) !=
      LOCKDOWN_E_SUCCESS) {
    return false;
  }
  idevice_connection_t connection = nullptr;
  bool ping = false;
  if (idevice_connect(device, mover->port, &connection) == IDEVICE_E_SUCCESS) {
    char bytes[4] = {};
    uint32_t got = 0;
    ping =
        idevice_connection_receive_timeout(connection, bytes, 4, &got, 1000) == IDEVICE_E_SUCCESS &&
        got == 4 && std::memcmp(bytes, "ping", 4) == 0;
    idevice_disconnect(connection);
  }
  lockdownd_service_descriptor_free(mover);
  return ping;
}

bool bareTransfer(const std::string& output) {
  fs::create_directories(output);
  idevice_t device = nullptr;
  if (idevice_new(&device, tw_test::kSampleUdid) != IDEVICE_E_SUCCESS) return false;
  bool ok = false;
  lockdownd_client_t lockdown = nullptr;
  if (lockdownd_client_new_with_handshake(device, &lockdown, "idevicecrashreport") ==
      LOCKDOWN_E_SUCCESS) {
    lockdownd_service_descriptor_t copyService = nullptr;
    if (moverSaidPing(device, lockdown) &&
        lockdownd_start_service(lockdown, "com.apple.crashreportcopymobile", &copyService) ==
            LOCKDOWN_E_SUCCESS) {
      lockdownd_client_free(lockdown);
      lockdown = nullptr;
      afc_client_t afc = nullptr;
      if (afc_client_new(device, copyService, &afc) == AFC_E_SUCCESS) {
        ok = copyAll(afc, output);
        afc_client_free(afc);
      }
      lockdownd_service_descriptor_free(copyService);
    }
    if (lockdown) lockdownd_client_free(lockdown);
  }
  idevice_free(device);
  return ok;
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

tw_bench::Benchmark transferBenchmark(const Area& area) {
  tw_bench::Benchmark b;
  b.name = area.name;
  b.devices = [area] { return std::vector<devicesim::DeviceDescription>{deviceWith(area)}; };
  const std::string output = outputDirectory(area).string();
  b.ours = [output](JNIEnv* env) {
    jbyteArray directory = env->NewByteArray(jsize(output.size()));
    env->SetByteArrayRegion(directory, 0, jsize(output.size()),
                            reinterpret_cast<const jbyte*>(output.data()));
    jclass type = env->FindClass("SilentProgressListener");
    jobject listener = env->NewObject(type, env->GetMethodID(type, "<init>", "()V"));
    tw_bench::Call call = tw_bench::staticIntCall(
        env, "transferSysDiagnose", "(Ljava/lang/String;[BLjava/lang/Object;)I",
        tw_test::javaString(env, tw_test::kSampleUdid), directory, listener);
    return thenClean(call, output);
  };
  b.floor = thenClean([output] { return bareTransfer(output); }, output);
  b.timedCalls = 5;
  b.warmupCalls = 1;
  b.memoryCalls = 2;
  b.targets.maxTimeRatio = 1.03;
  return b;
}

}  // namespace

TW_BENCHMARK(sysdiagnoseLarge) {
  tw_bench::Benchmark b = transferBenchmark({"transferSysDiagnose 1 GiB", 1, 1ull << 30});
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
  tw_bench::Benchmark b = transferBenchmark({"transferSysDiagnose 200 small", 200, 100000});
  b.timedCalls = 20;
  return b;
}

namespace {

// The instruction figure of ours through the fake JNIEnv, the transfer of the given area.
void countInstructions(tw_bench::Benchmark& b, const Area& area) {
  const std::string output = outputDirectory(area).string() + "-fakejni";
  b.oursThroughFakeJni = [output, archives = area.archives](fakejni::FakeJvm& jvm) {
    const jobject listener = fakejni::ListenerBuilder(jvm, "ProgressListener")
                                 .method("progressCallbackMessage", "(Ljava/lang/String;)V")
                                 .method("progressCallbackPercent", "(D)V")
                                 .build();
    const bool ok =
        jvm.invoke(Java_DeviceBattery_transferSysDiagnose, jvm.newString(tw_test::kSampleUdid),
                   jvm.newByteArrayArgument(std::vector<uint8_t>(output.begin(), output.end())),
                   listener) == archives;
    std::error_code ignored;
    fs::remove_all(output, ignored);
    return ok;
  };
}

}  // namespace

// The instruction figure, on an archive small enough for callgrind.
TW_BENCHMARK(sysdiagnoseInstructions) {
  const Area area{"transferSysDiagnose 4 MiB", 1, 4ull << 20};
  tw_bench::Benchmark b = transferBenchmark(area);
  b.timedCalls = 20;
  countInstructions(b, area);
  b.instructionCalls = 3;
  b.targets.maxInstructionRatio = 1.01;
  return b;
}

// The instruction figure on many small archives, where what each archive costs beside its bytes
// (its messages, names and host files) shows.
TW_BENCHMARK(sysdiagnoseManySmallInstructions) {
  const Area area{"transferSysDiagnose 50 x 100 kB", 50, 100000};
  tw_bench::Benchmark b = transferBenchmark(area);
  b.timedCalls = 20;
  countInstructions(b, area);
  b.instructionCalls = 3;
  return b;
}
