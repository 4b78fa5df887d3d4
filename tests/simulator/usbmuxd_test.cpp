#include <usbmuxd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <sstream>

#include "sim_test_support.h"

namespace devicesim_test {
namespace {

using devicesim::DeviceDescription;
using devicesim::FailMode;

struct DeviceListFree {
  void operator()(usbmuxd_device_info_t* list) const { usbmuxd_device_list_free(&list); }
};
using DeviceListPtr = std::unique_ptr<usbmuxd_device_info_t, DeviceListFree>;

struct MuxList {
  int count = 0;
  DeviceListPtr devices;
};

MuxList mux_device_list() {
  usbmuxd_device_info_t* raw = nullptr;
  MuxList list;
  list.count = usbmuxd_get_device_list(&raw);
  list.devices.reset(raw);
  return list;
}

std::vector<std::string> idevice_udids() {
  char** raw = nullptr;
  int count = 0;
  if (idevice_get_device_list(&raw, &count) != IDEVICE_E_SUCCESS) return {};
  tw::DeviceListPtr udids(raw);
  return std::vector<std::string>(udids.get(), udids.get() + count);
}

using UsbmuxdTest = SimulatorTest;

TEST_F(UsbmuxdTest, ListsDevicesInFileOrderWithAssignedIds) {
  start({sample_iphone(), sample_ipad()});
  MuxList list = mux_device_list();
  ASSERT_EQ(list.count, 2);
  struct Expected {
    const char* udid;
    uint32_t handle;
    uint32_t product_id;
  } expected[] = {{kIphoneUdid, 1, 4776}, {kIpadUdid, 2, 4779}};
  for (int i = 0; i < 2; ++i) {
    EXPECT_STREQ(list.devices.get()[i].udid, expected[i].udid);
    EXPECT_EQ(list.devices.get()[i].handle, expected[i].handle);
    EXPECT_EQ(list.devices.get()[i].product_id, expected[i].product_id);
    EXPECT_EQ(list.devices.get()[i].conn_type, CONNECTION_TYPE_USB);
  }
  EXPECT_EQ(idevice_udids(), (std::vector<std::string>{kIphoneUdid, kIpadUdid}));
  expect_all_closed();
  EXPECT_EQ(request_names(sim().transcript(), "usbmuxd"),
            (std::vector<std::string>{"ListDevices", "ListDevices"}));
  EXPECT_EQ(sim().request_count(""), 2);
  EXPECT_EQ(sim().request_count(kIphoneUdid), 0);
}

TEST_F(UsbmuxdTest, ExplicitDeviceIdsAreKeptAndOthersFillTheGaps) {
  DeviceDescription iphone = sample_iphone();
  iphone.device_id = 1;
  DeviceDescription ipad = sample_ipad();
  DeviceDescription third = sample_ipad();
  third.udid = "00008030001A2B3C4D5E6F70";  // shown with a dash after 8 characters
  third.device_id = 9;
  start({ipad, iphone, third});
  MuxList list = mux_device_list();
  ASSERT_EQ(list.count, 3);
  EXPECT_EQ(list.devices.get()[0].handle, 2u);
  EXPECT_EQ(list.devices.get()[1].handle, 1u);
  EXPECT_EQ(list.devices.get()[2].handle, 9u);
  EXPECT_STREQ(list.devices.get()[2].udid, "00008030-001A2B3C4D5E6F70");
}

TEST_F(UsbmuxdTest, RewrittenUdidStillFindsItsPairRecord) {
  DeviceDescription device = sample_iphone();
  device.udid = "00008030001A2B3C4D5E6F70";
  start({device});
  idevice_t raw_device = nullptr;
  ASSERT_EQ(idevice_new(&raw_device, "00008030-001A2B3C4D5E6F70"), IDEVICE_E_SUCCESS);
  DevicePtr handle(raw_device);
  lockdownd_client_t raw_client = nullptr;
  EXPECT_EQ(lockdownd_client_new_with_handshake(handle.get(), &raw_client, "dash"),
            LOCKDOWN_E_SUCCESS);
  LockdownPtr client(raw_client);
}

struct ConnectCase {
  const char* name;
  uint16_t port;
  FailMode mode;
  int fault_index;
};

class ConnectTest : public SimulatorTest, public ::testing::WithParamInterface<ConnectCase> {};

TEST_P(ConnectTest, RefusedConnectFailsAtOnce) {
  start({sample_iphone()});
  sim().set_request_fault(kIphoneUdid, {GetParam().fault_index, GetParam().mode});
  idevice_t raw_device = nullptr;
  ASSERT_EQ(idevice_new(&raw_device, kIphoneUdid), IDEVICE_E_SUCCESS);
  DevicePtr device(raw_device);
  idevice_connection_t connection = nullptr;
  auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(idevice_connect(device.get(), GetParam().port, &connection), IDEVICE_E_UNKNOWN_ERROR);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(1));
  EXPECT_EQ(connection, nullptr);
  expect_all_closed();
  auto connect = requests(sim().transcript(), "usbmuxd").back();
  EXPECT_EQ(connect.request, "Connect");
  EXPECT_EQ(connect.udid, kIphoneUdid);
  uint16_t swapped = static_cast<uint16_t>(GetParam().port << 8 | GetParam().port >> 8);
  EXPECT_EQ(connect.fields.at("PortNumber"), std::to_string(swapped));
  EXPECT_EQ(connect.fields.at("DeviceID"), "1");
}

INSTANTIATE_TEST_SUITE_P(
    Ports, ConnectTest,
    ::testing::Values(ConnectCase{"UnknownPort", 50001, FailMode::ErrorAnswer, 0},
                      ConnectCase{"LockdownFaultAnswer", 62078, FailMode::ErrorAnswer, 1},
                      ConnectCase{"LockdownFaultClose", 62078, FailMode::CloseConnection, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// Runs body in a fresh child process: libusbmuxd keeps process-wide state (the Listen fallback),
// which must not leak into other tests when the binary runs them all in one process.
// body returns an empty string on success, else what went wrong.
void in_fresh_process(const std::function<std::string()>& body) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::string problem = body();
        std::fprintf(stderr, "%s\n", problem.c_str());
        std::fflush(stderr);
        std::_Exit(problem.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

std::string joined(const std::vector<std::string>& names) {
  std::ostringstream text;
  for (const auto& name : names) text << name << ' ';
  return text.str();
}

TEST(UsbmuxdProcessTest, FailedListDevicesSwitchesToListenForGood) {
  for (FailMode mode : {FailMode::ErrorAnswer, FailMode::CloseConnection}) {
    in_fresh_process([mode]() -> std::string {
      TempDirectory dir;
      devicesim::Simulator sim(dir.path() + "/mux.sock", {sample_iphone(), sample_ipad()});
      sim.start();
      setenv("USBMUXD_SOCKET_ADDRESS", sim.socket_address().c_str(), 1);
      sim.set_request_fault("", {1, mode});
      MuxList first = mux_device_list();
      MuxList second = mux_device_list();
      std::vector<std::string> udids = idevice_udids();
      if (!sim.wait_until_idle(kIdleLimit)) return "connections left open";
      auto names = joined(request_names(sim.transcript(), "usbmuxd"));
      if (first.count != 2 || second.count != 2 || udids.size() != 2) {
        return "device lists: " + std::to_string(first.count) + " " + std::to_string(second.count) +
               " " + std::to_string(udids.size());
      }
      if (names != "ListDevices Listen Listen Listen ") return "requests: " + names;
      sim.set_request_fault("", {1, mode});  // now the Listen itself fails
      MuxList refused = mux_device_list();
      if (refused.count >= 0) return "failed Listen listed " + std::to_string(refused.count);
      if (!sim.wait_until_idle(kIdleLimit)) return "connections left open after Listen";
      return "";
    });
  }
}

// Leaves a socket file that nobody listens on, as a crashed daemon would.
void make_stale_socket(const std::string& path) {
  devicesim::Simulator stale(path, {});
  stale.start();
  std::string keep = path + ".keep";
  std::rename(path.c_str(), keep.c_str());  // survives the stop() below
  stale.stop();
  std::rename(keep.c_str(), path.c_str());
}

class UnreachableDaemonTest : public ::testing::TestWithParam<bool> {};

// Unlike a failed ListDevices, an unreachable daemon does not switch the process to Listen.
TEST_P(UnreachableDaemonTest, FailsAtOnceAndKeepsListDevices) {
  const bool stale_socket = GetParam();
  in_fresh_process([stale_socket]() -> std::string {
    TempDirectory dir;
    std::string path = dir.path() + "/mux.sock";
    if (stale_socket) make_stale_socket(path);
    setenv("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + path).c_str(), 1);
    auto begin = std::chrono::steady_clock::now();
    MuxList absent = mux_device_list();
    auto elapsed = std::chrono::steady_clock::now() - begin;
    if (absent.count != -1) return "unreachable daemon listed " + std::to_string(absent.count);
    if (elapsed > std::chrono::milliseconds(500)) return "unreachable daemon was slow";
    devicesim::Simulator sim(path, {sample_iphone()});
    sim.start();
    MuxList present = mux_device_list();
    if (!sim.wait_until_idle(kIdleLimit)) return "connections left open";
    auto names = joined(request_names(sim.transcript(), "usbmuxd"));
    if (present.count != 1 || names != "ListDevices ") return "afterwards: " + names;
    return "";
  });
}

INSTANTIATE_TEST_SUITE_P(Daemon, UnreachableDaemonTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "StaleSocket" : "NoSocket"; });

}  // namespace
}  // namespace devicesim_test
