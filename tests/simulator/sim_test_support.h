// Shared fixture: a fresh Simulator on a socket in a fresh temporary directory, with the real
// client library pointed at it.
#pragma once

#include <gtest/gtest.h>
#include <libimobiledevice/libimobiledevice.h>
#include <libimobiledevice/lockdown.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "devicesim/devicesim.h"

namespace devicesim_test {

constexpr const char* kIphoneUdid = "0123456789abcdef0123456789abcdef01234567";
constexpr const char* kIpadUdid = "fedcba9876543210fedcba9876543210fedcba98";
constexpr const char* kEchoService = "com.tarnwick.test.echo";
constexpr auto kIdleLimit = std::chrono::milliseconds(2000);

struct DeviceFree {
  void operator()(idevice_t device) const { idevice_free(device); }
};
using DevicePtr = std::unique_ptr<idevice_private, DeviceFree>;
struct LockdownFree {
  void operator()(lockdownd_client_t client) const { lockdownd_client_free(client); }
};
using LockdownPtr = std::unique_ptr<lockdownd_client_private, LockdownFree>;
struct DescriptorFree {
  void operator()(lockdownd_service_descriptor_t service) const {
    lockdownd_service_descriptor_free(service);
  }
};
using DescriptorPtr = std::unique_ptr<lockdownd_service_descriptor, DescriptorFree>;

class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

devicesim::DeviceDescription sample_iphone();
devicesim::DeviceDescription sample_ipad();
std::string device_file(const std::string& name);  // in the shipped devices directory

// Answers each framed plist with itself, counting it as a request named by its "Command".
devicesim::ServiceFactory echo_service();

class SimulatorTest : public ::testing::Test {
 protected:
  void TearDown() override;
  // Starts a Simulator with the echo service and points USBMUXD_SOCKET_ADDRESS at it.
  devicesim::Simulator& start(std::vector<devicesim::DeviceDescription> devices);
  devicesim::Simulator& sim() { return *simulator_; }
  std::string socket_path() const { return dir_.path() + "/usbmuxd.sock"; }
  // Every connection the transcript opened was also closed, and the simulator is idle.
  void expect_all_closed();

 private:
  TempDir dir_;
  std::unique_ptr<devicesim::Simulator> simulator_;
};

std::vector<devicesim::Event> requests(const std::vector<devicesim::Event>& events,
                                       const std::string& service);
std::vector<std::string> request_names(const std::vector<devicesim::Event>& events,
                                       const std::string& service);
std::string describe(const std::vector<devicesim::Event>& events);

}  // namespace devicesim_test
