// transferSysDiagnose's own steps through the fake JNIEnv: the output directory, the listener,
// the device connection, the crash report mover's "ping", a listener that throws, and a host
// file-size limit.
#include <DeviceBattery.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "fake_jvm.h"
#include "limited_child.h"
#include "support/crash_reports.h"
#include "support/stdout_capture.h"
#include "support/virtual_device.h"
#include "transfer_harness.h"

namespace fakejni {
namespace {

using tw_test::kSampleUdid;
using Lines = std::vector<std::string>;

constexpr char kNoPing[] = "ERROR: Failed to receive ping message from crash report mover.";
const std::string kArchive = std::string(tw_test::kSysdiagnoseFolder) + "sysdiagnose_1.tar.gz";

// Whether the call reached the device (a device list from usbmuxd does not count).
bool deviceTouched(devicesim::Simulator& sim) {
  for (const devicesim::Event& event : sim.transcript()) {
    if (event.udid == kSampleUdid) return true;
  }
  return false;
}

bool copyServiceStarted(devicesim::Simulator& sim) {
  for (const devicesim::Event& event : sim.transcript()) {
    auto service = event.fields.find("Service");
    if (event.request == "StartService" && service != event.fields.end() &&
        service->second == "com.apple.crashreportcopymobile") {
      return true;
    }
  }
  return false;
}

struct TransferCase {
  const char* name;
  // The device (its area holds one pending archive) and the output directory's bytes, given the
  // test's temporary directory.
  std::function<void(devicesim::DeviceDescription&)> configure;
  std::function<std::string(const std::string& temp)> output;
  jint result;
  Lines lines;  // "<out>" stands for the output directory
  Lines events;
  bool touchesDevice;
};

std::string inTemp(const std::string& temp) { return temp + "/out"; }
// An existing directory below temp whose path is length bytes long, in names the file system takes.
std::string existingDirectoryOf(const std::string& temp, size_t length) {
  std::string path = temp;
  while (path.size() + 1 + 200 < length) path += "/" + std::string(200, 'd');
  path += "/" + std::string(length - path.size() - 1, 'e');
  std::filesystem::create_directories(path);
  return path;
}
void asIs(devicesim::DeviceDescription&) {}
void mover(devicesim::DeviceDescription& device, const std::string& settings) {
  plist_t node = nullptr;
  const std::string xml = "<plist version=\"1.0\"><dict>" + settings + "</dict></plist>";
  plist_from_xml(xml.data(), uint32_t(xml.size()), &node);
  device.extensions["CrashReportMover"].reset(node);
}

const Lines kCopied = {"percent 0", "message Copying diagnostic files...",
                       "message Copying sysdiagnose_1.tar.gz (size 0.00MB) ..."};

// For gtest's listings: the name, not the bytes (which hold padding).
void PrintTo(const TransferCase& c, std::ostream* out) { *out << c.name; }

const TransferCase kTransferCases[] = {
    {"OutputDirectoryCreatedOneLevelDeep", asIs, inTemp, 1, {}, kCopied, true},
    {"OutputDirectoryParentMissing",
     asIs,
     [](const std::string& temp) { return temp + "/missing/out"; },
     -1,
     {"ERROR: Directory '<out>' does not exist."},
     {"percent 0"},
     false},
    {"OutputDirectoryEmpty",
     asIs,
     [](const std::string&) { return std::string(); },
     -1,
     {"ERROR: Directory '' does not exist."},
     {"percent 0"},
     false},
    {"OutputDirectoryEndsAtTheFirstZeroByte",
     asIs,
     [](const std::string& temp) { return temp + "/out" + std::string(1, '\0') + "/junk"; },
     1,
     {},
     kCopied,
     true},
    {"OutputDirectoryOf2048BytesUsedWhole",
     asIs,
     [](const std::string& temp) { return temp + "/" + std::string(2047 - temp.size(), 'a'); },
     -1,
     {"ERROR: Directory '<out>' does not exist."},
     {"percent 0"},
     false},
    {"OutputDirectoryBeyond2048BytesRefused",
     asIs,
     [](const std::string& temp) { return temp + "/" + std::string(2048 - temp.size(), 'a'); },
     -1,
     {"ERROR: Output directory path of 2049 bytes is longer than 2048 bytes"},
     {},
     false},
    {"NoDevice",
     [](devicesim::DeviceDescription& device) { device.udid = std::string(40, 'f'); },
     inTemp,
     -3,
     {std::string("No device found with udid ") + kSampleUdid + ", is it plugged in?"},
     {"percent 0"},
     false},
    {"HandshakeRefused",
     [](devicesim::DeviceDescription& device) { device.handshake_error = "InvalidHostID"; },
     inTemp,
     -4,
     {"ERROR: Could not connect to lockdownd, error code -21"},
     {"percent 0"},
     true},
    {"MoverRefused",
     [](devicesim::DeviceDescription& device) {
       device.refused_services["com.apple.crashreportmover"] = "InvalidService";
     },
     inTemp,
     -5,
     {"ERROR: Could not start crashreportmover, error code -27"},
     {"percent 0"},
     true},
    {"CopyServiceRefused",
     [](devicesim::DeviceDescription& device) {
       device.refused_services["com.apple.crashreportcopymobile"] = "InvalidService";
     },
     inTemp,
     -8,
     {"ERROR: Could not start crashreportcopymobile, error code -27"},
     {"percent 0"},
     true},
    // The device's 8th request is the usbmuxd Connect to the mover's port, its 12th the one to
    // the copy service's (numbering in devicesim.h).
    {"MoverConnectionRefused",
     [](devicesim::DeviceDescription& device) {
       device.request_fault = {8, devicesim::FailMode::ErrorAnswer};
     },
     inTemp,
     -6,
     {"ERROR: Could not connect to crashreportmover, error code -2"},
     {"percent 0"},
     true},
    {"CopyServiceConnectionRefused",
     [](devicesim::DeviceDescription& device) {
       device.request_fault = {12, devicesim::FailMode::ErrorAnswer};
     },
     inTemp,
     -9,
     {"ERROR: Could not connect to crashreportcopymobile, error code 30"},
     {"percent 0"},
     true},
    // One path limit covers the output directory and the paths below it.
    {"LongOutputDirectoryUsed",
     asIs,
     [](const std::string& temp) { return existingDirectoryOf(temp, 625); },
     1,
     {},
     kCopied,
     true},
    {"PathBelowTheOutputDirectoryOverTheLimitPassedOver",
     asIs,
     [](const std::string& temp) { return existingDirectoryOf(temp, 2040); },
     0,
     {"Skipping '<out>/sysdiagnose_1.tar.gz': the path would be longer than 2048 bytes"},
     {"percent 0", "message Copying diagnostic files..."},
     true},
    {"MoverSilent",
     [](devicesim::DeviceDescription& device) {
       mover(device, "<key>Ping</key><string>Never</string>");
     },
     inTemp,
     -7,
     {kNoPing},
     {"percent 0"},
     true},
    {"MoverClosesAtOnce",
     [](devicesim::DeviceDescription& device) {
       mover(device, "<key>Ping</key><string>Close</string>");
     },
     inTemp,
     -7,
     {kNoPing},
     {"percent 0"},
     true},
    {"MoverSaysSomethingElse",
     [](devicesim::DeviceDescription& device) {
       mover(device, "<key>Ping</key><string>Other</string>");
     },
     inTemp,
     -7,
     {kNoPing},
     {"percent 0"},
     true},
    // The archive is in the copy service's tree only once the slow move is done.
    {"MoverWaitedForWhileItMoves",
     [](devicesim::DeviceDescription& device) {
       mover(device, "<key>DelayMs</key><integer>1500</integer>");
     },
     inTemp,
     1,
     {},
     kCopied,
     true},
    // A mover whose service uses TLS says its ping inside TLS only.
    {"MoverOverTls",
     [](devicesim::DeviceDescription& device) {
       device.tls_services = {"com.apple.crashreportmover", "com.apple.crashreportcopymobile"};
     },
     inTemp,
     1,
     {},
     kCopied,
     true},
    {"MoverAnnouncesTlsButSpeaksClearText",
     [](devicesim::DeviceDescription& device) {
       device.tls_services = {"com.apple.crashreportmover"};
       device.tls_fault = devicesim::TlsFault::ClearText;
     },
     inTemp,
     -7,
     {kNoPing},
     {"percent 0"},
     true},
    {"MoverClosesMidHandshake",
     [](devicesim::DeviceDescription& device) {
       device.session_tls = false;
       device.tls_services = {"com.apple.crashreportmover"};
       device.tls_fault = devicesim::TlsFault::CloseMidHandshake;
     },
     inTemp,
     -7,
     {kNoPing},
     {"percent 0"},
     true},
    {"MoverPingInTwoParts",
     [](devicesim::DeviceDescription& device) { mover(device, "<key>Split</key><true/>"); },
     inTemp,
     1,
     {},
     kCopied,
     true},
};

class FakeJniDiagnoseTransfer : public testing::TestWithParam<TransferCase> {};

TEST_P(FakeJniDiagnoseTransfer, ResultLinesAndListener) {
  const TransferCase& c = GetParam();
  tw_test::CrashArea area;
  area.file(kArchive, tw_test::pattern(100, "1"));
  devicesim::DeviceDescription device = tw_test::crashReportDevice(
      area.root(), "<key>/" + kArchive + "</key><dict><key>Pending</key><true/></dict>");
  c.configure(device);
  tw_test::VirtualDevices devices({device});
  tw_test::TempDirectory temp;
  const std::string output = c.output(temp.path());
  FakeJvm jvm;
  const jobject listener = progressListener(jvm);
  tw_test::StdoutCapture capture;
  EXPECT_EQ(runTransfer(jvm, kSampleUdid, output, listener), c.result);
  const std::string text = capture.text();
  EXPECT_EQ(capture.flushedText(), "") << "every line is flushed";
  Lines expected;
  for (std::string line : c.lines) {
    const size_t at = line.find("<out>");
    if (at != std::string::npos) line.replace(at, 5, output);
    expected.push_back(line + "\n");
  }
  std::string expectedText;
  for (const std::string& line : expected) expectedText += line;
  EXPECT_EQ(text, expectedText);
  EXPECT_EQ(listenerEvents(jvm, listener), c.events);
  EXPECT_TRUE(jvm.clean());
  EXPECT_EQ(deviceTouched(devices.sim()), c.touchesDevice);
  if (c.result == -7) {
    EXPECT_FALSE(copyServiceStarted(devices.sim()));
  }
  EXPECT_TRUE(devices.allClosed());
  if (c.result == 1) {
    const std::string directory = output.substr(0, output.find('\0'));
    EXPECT_EQ(tw_test::hostTree(directory).size(), 1u);
  } else if (!c.touchesDevice && c.result == -1) {
    EXPECT_EQ(tw_test::hostTree(temp.path()).size(), 0u) << "nothing is created";
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, FakeJniDiagnoseTransfer, testing::ValuesIn(kTransferCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FakeJniDiagnoseTransfer, MissingPercentMethodTouchesNothing) {
  tw_test::VirtualDevices devices({tw_test::sampleDevice()});
  tw_test::TempDirectory temp;
  FakeJvm jvm;
  const jobject listener = ListenerBuilder(jvm, "HalfListener")
                               .method("progressCallbackMessage", "(Ljava/lang/String;)V")
                               .build();
  tw_test::StdoutCapture capture;
  EXPECT_EQ(runTransfer(jvm, kSampleUdid, temp.path() + "/out", listener), -2);
  EXPECT_EQ(capture.lines(), Lines{"callback method not found transferSysDiagnose"});
  EXPECT_EQ(jvm.pendingExceptionClass(), kNoSuchMethodError);
  EXPECT_TRUE(jvm.clean());
  EXPECT_TRUE(jvm.callsOf(listener).empty());
  EXPECT_FALSE(deviceTouched(devices.sim()));
  EXPECT_TRUE(tw_test::hostTree(temp.path()).empty());
}

// A listener that throws at its k-th call, for every k: the transfer stops there with the
// exception pending, makes no further call, and every archive is either whole on the host and
// gone from the device, or still on the device and not on the host.
TEST(FakeJniDiagnoseTransfer, ListenerThrowingAtEachCallStopsAndLosesNothing) {
  // The sample area with its archives moved in from the start, so that the device lists them.
  const std::string root = TW_SIM_DEVICES_DIR "/../data/crash-sample";
  const auto archives = tw_test::hostTree(root + "/DiagnosticLogs/sysdiagnose");
  int calls = 0;
  {
    tw_test::VirtualDevices devices({tw_test::crashReportDevice(root)});
    tw_test::TempDirectory temp;
    FakeJvm jvm;
    const jobject listener = progressListener(jvm);
    tw_test::StdoutCapture quiet;
    ASSERT_EQ(runTransfer(jvm, kSampleUdid, temp.path(), listener), 3);
    calls = int(jvm.callsOf(listener).size());
  }
  for (int k = 1; k <= calls; ++k) {
    SCOPED_TRACE("the listener throws at call " + std::to_string(k) + " of " +
                 std::to_string(calls));
    tw_test::VirtualDevices devices({tw_test::crashReportDevice(root)});
    tw_test::TempDirectory temp;
    FakeJvm jvm;
    const jobject listener = progressListener(jvm, k);
    {
      tw_test::StdoutCapture capture;
      EXPECT_EQ(runTransfer(jvm, kSampleUdid, temp.path(), listener), -10);
      const Lines lines = capture.lines();
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines.back(),
                "ERROR: transferSysDiagnose stopped: a listener callback left an exception "
                "pending");
    }
    EXPECT_EQ(jvm.pendingExceptionClass(), kRuntimeException);
    EXPECT_TRUE(jvm.clean());
    EXPECT_EQ(int(jvm.callsOf(listener).size()), k);
    EXPECT_TRUE(devices.allClosed());
    const auto host = tw_test::hostTree(temp.path());
    const auto device = tw_test::deviceCrashReports(kSampleUdid);
    for (const char* name :
         {"sysdiagnose_2024.01.05_10-15-30-0800_iPhone-OS_iPhone_17D50.tar.gz",
          "sysdiagnose_2024.02.11_08-02-11-0800_iPhone-OS_iPhone_17D50.tar.gz",
          "older/sysdiagnose_2023.12.24_18-40-02-0800_iPhone-OS_iPhone_17C54.tar.gz"}) {
      const std::string devicePath = "/DiagnosticLogs/sysdiagnose/" + std::string(name);
      const bool onDevice = device.count(devicePath) || device.count(devicePath + ".synced");
      const auto copy = host.find(name);
      const std::string original =
          archives.count(name) ? archives.at(name) : archives.at(std::string(name) + ".synced");
      if (copy == host.end()) {
        EXPECT_TRUE(onDevice) << name << " is lost";
      } else {
        EXPECT_EQ(copy->second, original) << name << " is not whole on the host";
        EXPECT_FALSE(onDevice) << name << " was copied but not removed";
      }
    }
  }
}

// A file-size limit below the archive's size, under a host that handles SIGXFSZ as the Java VM
// does: the copy fails as a short write does, in the worker as in-process, and the archive stays
// on the device with no file of its name, nor its temporary, on the host.
class TransferUnderAFileSizeLimit : public testing::TestWithParam<Mode> {};

TEST_P(TransferUnderAFileSizeLimit, ArchiveStaysOnTheDevice) {
  tw_test::CrashArea area;
  area.file(kArchive, tw_test::pattern(200000, "1"));
  tw_test::TempDirectory temp;
  const std::string output = temp.path() + "/out";
  LimitedChild child(100 * 1024, GetParam(), [&output](FakeJvm& jvm) {
    const jint result = runTransfer(jvm, kSampleUdid, output, progressListener(jvm));
    std::printf("result %d\n", int(result));
  });
  tw_test::VirtualDevices devices({tw_test::crashReportDevice(area.root())});
  EXPECT_EQ(child.lines(), (Lines{"File size mismatch. Skipping...", "result 0"}));
  EXPECT_TRUE(tw_test::hostTree(output).empty()) << "the partial copy was left";
  EXPECT_EQ(tw_test::deviceCrashReports(kSampleUdid).count("/" + kArchive), 1u);
  EXPECT_TRUE(devices.allClosed());
}

INSTANTIATE_TEST_SUITE_P(Modes, TransferUnderAFileSizeLimit,
                         testing::Values(Mode::Worker, Mode::InProcess),
                         [](const auto& info) { return modeName(info.param); });

}  // namespace
}  // namespace fakejni
