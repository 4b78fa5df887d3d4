// The crash report mover and the crash report copy service through the real client library:
// what the mover says and when, and archives that wait in the staging area until it has run.
#include <libimobiledevice/afc.h>

#include <filesystem>
#include <fstream>
#include <ostream>

#include "sim_test_support.h"

namespace devicesim_test {
namespace {

namespace fs = std::filesystem;

constexpr char kArchive[] = "/DiagnosticLogs/sysdiagnose/sysdiagnose_a.tar.gz";

plist_t parse_xml(const std::string& xml) {
  plist_t node = nullptr;
  plist_from_xml(xml.data(), static_cast<uint32_t>(xml.size()), &node);
  return node;
}

class CrashReportTest : public SimulatorTest {
 protected:
  // A device whose crash report area holds one pending archive in a directory of its own.
  devicesim::DeviceDescription device(const std::string& mover_settings = "") {
    fs::create_directories(root_ / "DiagnosticLogs/sysdiagnose");
    std::ofstream(root_ / "DiagnosticLogs/sysdiagnose/sysdiagnose_a.tar.gz") << "archive";
    devicesim::DeviceDescription described = sample_iphone();
    described.extensions["CrashReportTree"].reset(
        parse_xml("<plist version=\"1.0\"><dict><key>Root</key><string>" + root_.string() +
                  "</string><key>Paths</key><dict><key>/DiagnosticLogs/sysdiagnose</key><dict><key>"
                  "Pending</key><true/></dict></dict></dict></plist>"));
    if (!mover_settings.empty()) {
      described.extensions["CrashReportMover"].reset(
          parse_xml("<plist version=\"1.0\"><dict>" + mover_settings + "</dict></plist>"));
    }
    return described;
  }

  void open_lockdown() {
    idevice_t raw = nullptr;
    ASSERT_EQ(idevice_new(&raw, kIphoneUdid), IDEVICE_E_SUCCESS);
    device_.reset(raw);
    lockdownd_client_t client = nullptr;
    ASSERT_EQ(lockdownd_client_new_with_handshake(device_.get(), &client, "test"),
              LOCKDOWN_E_SUCCESS);
    lockdown_.reset(client);
  }

  // Connects to the mover and collects what it sends within the time given; the result of the
  // receive that ended the collection.
  idevice_error_t hear_mover(std::string& heard, unsigned wait_ms) {
    lockdownd_service_descriptor_t raw = nullptr;
    EXPECT_EQ(lockdownd_start_service(lockdown_.get(), "com.apple.crashreportmover", &raw),
              LOCKDOWN_E_SUCCESS);
    ServiceDescriptorPtr service(raw);
    idevice_connection_t connection = nullptr;
    EXPECT_EQ(idevice_connect(device_.get(), service->port, &connection), IDEVICE_E_SUCCESS);
    idevice_error_t result = IDEVICE_E_SUCCESS;
    for (;;) {
      char buffer[16];
      uint32_t got = 0;
      result = idevice_connection_receive_timeout(connection, buffer, sizeof buffer, &got, wait_ms);
      if (result != IDEVICE_E_SUCCESS) break;
      heard.append(buffer, got);
    }
    idevice_disconnect(connection);
    return result;
  }

  bool archive_listed() {
    lockdownd_service_descriptor_t raw = nullptr;
    EXPECT_EQ(lockdownd_start_service(lockdown_.get(), "com.apple.crashreportcopymobile", &raw),
              LOCKDOWN_E_SUCCESS);
    ServiceDescriptorPtr service(raw);
    afc_client_t afc = nullptr;
    EXPECT_EQ(afc_client_new(device_.get(), service.get(), &afc), AFC_E_SUCCESS);
    char** info = nullptr;
    const bool listed = afc_get_file_info(afc, kArchive, &info) == AFC_E_SUCCESS && info;
    afc_dictionary_free(info);
    afc_client_free(afc);
    return listed;
  }

  bool remove_archive() {
    lockdownd_service_descriptor_t raw = nullptr;
    lockdownd_start_service(lockdown_.get(), "com.apple.crashreportcopymobile", &raw);
    ServiceDescriptorPtr service(raw);
    afc_client_t afc = nullptr;
    afc_client_new(device_.get(), service.get(), &afc);
    const bool removed = afc_remove_path(afc, kArchive) == AFC_E_SUCCESS &&
                         afc_remove_path(afc, "/DiagnosticLogs/sysdiagnose") == AFC_E_SUCCESS;
    afc_client_free(afc);
    return removed;
  }

  void TearDown() override {
    lockdown_.reset();
    device_.reset();
    SimulatorTest::TearDown();
  }

  TempDirectory area_;
  fs::path root_ = fs::path(area_.path()) / "crash";
  DevicePtr device_;
  LockdownPtr lockdown_;
};

TEST_F(CrashReportTest, ArchivesWaitForTheMoverAndComeBackWithEachMove) {
  start({device()});
  open_lockdown();
  EXPECT_FALSE(archive_listed()) << "a pending archive is in the staging area";
  std::string heard;
  EXPECT_EQ(hear_mover(heard, 300), IDEVICE_E_TIMEOUT);
  EXPECT_EQ(heard, std::string("ping", 5));
  EXPECT_TRUE(archive_listed());
  EXPECT_TRUE(remove_archive());
  EXPECT_FALSE(archive_listed());
  heard.clear();
  hear_mover(heard, 300);
  EXPECT_TRUE(archive_listed()) << "the device has made it anew, its folder with it";
  EXPECT_TRUE(fs::exists(root_ / "DiagnosticLogs/sysdiagnose/sysdiagnose_a.tar.gz"))
      << "host files are never removed";
  lockdown_.reset();
  expect_all_closed();
}

struct MoverCase {
  const char* name;
  const char* settings;
  std::string heard;
  idevice_error_t ended;  // how the collection ended
  bool moved;
};

void PrintTo(const MoverCase& c, std::ostream* out) { *out << c.name; }

const MoverCase kMoverCases[] = {
    {"Silent", "<key>Ping</key><string>Never</string>", "", IDEVICE_E_TIMEOUT, true},
    {"ClosesAtOnce", "<key>Ping</key><string>Close</string>", "", IDEVICE_E_UNKNOWN_ERROR, false},
    {"OtherBytes",
     "<key>Ping</key><string>Other</string><key>OtherBytes</key><string>pong</string>", "pong",
     IDEVICE_E_TIMEOUT, true},
    {"InTwoParts", "<key>Split</key><true/>", std::string("ping", 5), IDEVICE_E_TIMEOUT, true},
    {"AfterItsMove", "<key>DelayMs</key><integer>400</integer>", std::string("ping", 5),
     IDEVICE_E_TIMEOUT, true},
};

class MoverBehaviour : public CrashReportTest, public testing::WithParamInterface<MoverCase> {};

TEST_P(MoverBehaviour, SaysWhatItsDeviceFileSays) {
  start({device(GetParam().settings)});
  open_lockdown();
  std::string heard;
  EXPECT_EQ(hear_mover(heard, 700), GetParam().ended);
  EXPECT_EQ(heard, GetParam().heard);
  EXPECT_EQ(archive_listed(), GetParam().moved);
  lockdown_.reset();
  expect_all_closed();
}

INSTANTIATE_TEST_SUITE_P(Settings, MoverBehaviour, testing::ValuesIn(kMoverCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CrashReportTest, UnknownPingStopsTheStart) {
  devicesim::Simulator simulator(socket_path(), {device("<key>Ping</key><string>Maybe</string>")});
  EXPECT_THROW(simulator.start(), std::runtime_error);
}

}  // namespace
}  // namespace devicesim_test
