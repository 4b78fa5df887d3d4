// What users will feel: the worker mode against the in-process mode with every device byte
// crossing a USB 2 link as the virtual device models it (about 35 MB/s, and 0.5 ms before each
// answer), for a quick call (getDeviceInfo), a long walk (10,000 directories, one answer after
// another) and a long transfer (a 1 GiB archive). Information only: the link's time is the same in
// both modes, so what the worker adds shows as a share of what the user waits anyway. The smoke
// run makes one call a side on a smaller tree and archive.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "native_calls.h"
#include "report.h"
#include "support/crash_reports.h"
#include "support/media_tree.h"
#include "support/temp_directory.h"
#include "support/virtual_device.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tw_bench::ReportRow;

constexpr devicesim::Link kUsb2Link{35'000'000, std::chrono::microseconds(500)};
constexpr char kWalkUdid[] = "00000000000000000000000000000000000a1a10";
constexpr char kSmallWalkUdid[] = "00000000000000000000000000000000000a1a11";
constexpr char kTransferUdid[] = "00000000000000000000000000000000000a2c10";
constexpr char kSmallTransferUdid[] = "00000000000000000000000000000000000a2c11";
constexpr uint64_t kArchiveSize = 1ull << 30;
constexpr uint64_t kSmallArchiveSize = 4ull << 20;

// parents directories of children empty directories each, below /m.
devicesim::DeviceDescription treeDevice(const char* udid, int parents, int children) {
  static std::vector<std::unique_ptr<tw_test::MediaTree>> trees;  // served while the process lives
  trees.push_back(std::make_unique<tw_test::MediaTree>());
  const std::string root = trees.back()->root() + "/m";
  mkdir(root.c_str(), 0755);
  for (int i = 0; i < parents; ++i) {
    const std::string parent = root + "/d" + std::to_string(i);
    mkdir(parent.c_str(), 0755);
    for (int j = 0; j < children; ++j) mkdir((parent + "/e" + std::to_string(j)).c_str(), 0755);
  }
  return tw_test::withLink(trees.back()->device(udid), kUsb2Link);
}

// One sparse archive, Pending so that every mover connection brings it back; kept between runs.
devicesim::DeviceDescription archiveDevice(const char* udid, uint64_t size) {
  const fs::path root = fs::temp_directory_path() / ("tw-bench-usb2-" + std::to_string(getuid())) /
                        ("area-" + std::to_string(size));
  const fs::path folder = root / "DiagnosticLogs/sysdiagnose";
  fs::create_directories(folder);
  const fs::path file = folder / "sysdiagnose_000.tar.gz";
  std::error_code ignored;
  if (fs::file_size(file, ignored) != size) {
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ftruncate(fd, off_t(size)) != 0) {
      throw std::runtime_error("cannot make " + file.string());
    }
    close(fd);
  }
  devicesim::DeviceDescription device =
      tw_test::crashReportDevice(root.string(),
                                 "<key>/DiagnosticLogs/sysdiagnose/sysdiagnose_000.tar.gz</key>"
                                 "<dict><key>Pending</key><true/></dict>");
  device.udid = udid;
  return tw_test::withLink(device, kUsb2Link);
}

std::vector<devicesim::DeviceDescription> usb2Devices() {
  return {tw_test::slowSampleDevice(kUsb2Link),
          treeDevice(kWalkUdid, 100, 99),  // 10,000 directories below /m
          treeDevice(kSmallWalkUdid, 10, 9), archiveDevice(kTransferUdid, kArchiveSize),
          archiveDevice(kSmallTransferUdid, kSmallArchiveSize)};
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

std::string format(const char* pattern, double value) {
  char text[64];
  std::snprintf(text, sizeof text, pattern, value);
  return text;
}

std::string durationText(double seconds) {
  return seconds >= 1 ? format("%.2f s", seconds) : format("%.1f ms", seconds * 1e3);
}

// calls a side, the worker and the in-process mode in alternation (which goes first alternates).
ReportRow compared(const std::string& figure, const tw_bench::Call& call, int calls) {
  std::vector<double> seconds[2];
  for (int round = 0; round < calls; ++round) {
    for (const bool worker : {round % 2 == 0, round % 2 != 0}) {
      tw_bench::useWorker(worker);
      const auto start = Clock::now();
      const bool ok = call();
      seconds[worker ? 0 : 1].push_back(
          std::chrono::duration<double>(Clock::now() - start).count());
      if (!ok) throw std::runtime_error(figure + " failed");
    }
  }
  tw_bench::useWorker(false);
  const double worker = median(seconds[0]);
  const double inProcess = median(seconds[1]);
  return {figure,
          durationText(worker),
          durationText(inProcess),
          format("x%.3f", worker / inProcess) + " (" + std::to_string(calls) +
              (calls == 1 ? " call a side)" : " calls a side)"),
          "",
          std::nullopt};
}

std::vector<ReportRow> runUsb2(JNIEnv* env, bool smoke) {
  tw_test::TempDirectory scratch("tw-bench-usb2-");
  const std::string walk = smoke ? kSmallWalkUdid : kWalkUdid;
  const std::string archive = smoke ? kSmallTransferUdid : kTransferUdid;
  return {
      compared("getDeviceInfo", tw_bench::deviceInfoCall(env, tw_test::kSampleUdid),
               smoke ? 1 : 10),
      compared(smoke ? "getMediaDirectorySizes 100" : "getMediaDirectorySizes 10k",
               tw_bench::directorySizesCall(env, walk), 1),
      compared(smoke ? "transferSysDiagnose 4 MiB" : "transferSysDiagnose 1 GiB",
               tw_bench::transferCall(env, archive, scratch.path()), 1),
  };
}

}  // namespace

TW_REPORT(usb2Link) {
  tw_bench::Report r;
  r.name = "USB 2 link (35 MB/s, 0.5 ms), worker/in-process";
  r.devices = usb2Devices;
  r.run = runUsb2;
  return r;
}
