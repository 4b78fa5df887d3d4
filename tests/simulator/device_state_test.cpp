// What lasts per device across connections, which device-file keys a Simulator accepts, data
// files found from a copied device file, and a live socket never taken over.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "sim_test_support.h"

namespace devicesim_test {
namespace {

constexpr const char* kCountingService = "com.tarnwick.test.counting";

// Each connection adds one to the device's lasting counter and sends the new value as one byte.
class CountingService : public devicesim::Service {
 public:
  void serve(devicesim::Tunnel& tunnel) override {
    auto counter = devicesim::lasting_state<std::atomic<int>>(
        tunnel, "test.counter", [] { return std::make_shared<std::atomic<int>>(0); });
    const char value = static_cast<char>(++*counter);
    tunnel.write_all(&value, 1);
  }
};

std::string xml(plist_t node) {
  char* text = nullptr;
  uint32_t length = 0;
  plist_to_xml(node, &text, &length);
  std::string copy(text ? text : "");
  free(text);
  return copy;
}

class DeviceStateTest : public ::testing::Test {
 protected:
  TempDirectory dir_;
  std::string socket() const { return dir_.path() + "/usbmuxd.sock"; }
};

// The value the counting service sends on a fresh connection to the device.
int countOnce(const char* udid) {
  idevice_t raw_device = nullptr;
  if (idevice_new(&raw_device, udid) != IDEVICE_E_SUCCESS) return -1;
  DevicePtr device(raw_device);
  lockdownd_client_t raw_lockdown = nullptr;
  if (lockdownd_client_new_with_handshake(device.get(), &raw_lockdown, "test") != 0) return -2;
  LockdownPtr lockdown(raw_lockdown);
  lockdownd_service_descriptor_t raw_service = nullptr;
  if (lockdownd_start_service(lockdown.get(), kCountingService, &raw_service) != 0) return -3;
  ServiceDescriptorPtr service(raw_service);
  idevice_connection_t connection = nullptr;
  if (idevice_connect(device.get(), service->port, &connection) != IDEVICE_E_SUCCESS) return -4;
  char value = 0;
  uint32_t received = 0;
  idevice_connection_receive_timeout(connection, &value, 1, &received, 2000);
  idevice_disconnect(connection);
  return received == 1 ? value : -5;
}

TEST_F(DeviceStateTest, LastingStateIsPerDeviceAndOutlivesConnections) {
  devicesim::Simulator sim(socket(), {sample_iphone(), sample_ipad()});
  sim.register_service(kCountingService, [](const devicesim::DeviceDescription&) {
    return std::make_unique<CountingService>();
  });
  sim.start();
  setenv("USBMUXD_SOCKET_ADDRESS", sim.socket_address().c_str(), 1);
  EXPECT_EQ(countOnce(kIphoneUdid), 1);
  EXPECT_EQ(countOnce(kIphoneUdid), 2);
  EXPECT_EQ(countOnce(kIpadUdid), 1) << "each device has its own";
  EXPECT_EQ(countOnce(kIphoneUdid), 3);
}

TEST_F(DeviceStateTest, DeviceFileKeysMustBeClaimedByAService) {
  devicesim::DeviceDescription device = sample_iphone();
  device.extensions["MediaTre"].reset(plist_new_dict());
  {
    devicesim::Simulator sim(socket(), {device});
    try {
      sim.start();
      ADD_FAILURE() << "an unclaimed key was accepted";
    } catch (const std::runtime_error& error) {
      EXPECT_NE(std::string(error.what()).find(device_file("sample-iphone.plist")),
                std::string::npos)
          << error.what();
      EXPECT_NE(std::string(error.what()).find("unknown key MediaTre"), std::string::npos)
          << error.what();
    }
  }
  devicesim::Simulator sim(socket(), {device});
  sim.register_service(kEchoService, echo_service(), {"MediaTre"});
  EXPECT_NO_THROW(sim.start());
}

TEST_F(DeviceStateTest, ALiveServerOnTheSocketIsNotTakenOver) {
  devicesim::Simulator first(socket(), {sample_iphone()});
  first.start();
  devicesim::Simulator second(socket(), {sample_ipad()});
  EXPECT_THROW(second.start(), std::runtime_error);
  setenv("USBMUXD_SOCKET_ADDRESS", first.socket_address().c_str(), 1);
  idevice_t raw = nullptr;
  ASSERT_EQ(idevice_new(&raw, kIphoneUdid), IDEVICE_E_SUCCESS) << "the first still serves";
  idevice_free(raw);

  first.stop();
  // A socket file left behind by a server that died is stale and is replaced.
  int dead = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket().c_str());
  ASSERT_EQ(bind(dead, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  close(dead);
  ASSERT_TRUE(std::filesystem::is_socket(socket()));
  EXPECT_NO_THROW(second.start());
}

TEST_F(DeviceStateTest, CopiedDeviceFileStillFindsTheSampleData) {
  const std::string copy = dir_.path() + "/elsewhere.plist";
  std::filesystem::copy_file(device_file("sample-iphone.plist"), copy);
  const devicesim::DeviceDescription copied = devicesim::load_device_file(copy);
  const devicesim::DeviceDescription original = sample_iphone();
  EXPECT_EQ(copied.domains.size(), original.domains.size());
  EXPECT_EQ(xml(copied.default_domain.get()), xml(original.default_domain.get()));
  EXPECT_EQ(devicesim::resolve_data_file(copied, "icon-a.png"),
            devicesim::sample_data_directory() + "/icon-a.png");
}

}  // namespace
}  // namespace devicesim_test
