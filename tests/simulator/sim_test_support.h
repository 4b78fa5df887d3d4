// Shared fixture: a fresh Simulator on a socket in a fresh temporary directory, with the real
// client library pointed at it.
#pragma once

#include <gtest/gtest.h>
#include <libimobiledevice/afc.h>
#include <libimobiledevice/libimobiledevice.h>
#include <libimobiledevice/lockdown.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bridge/handles.h"
#include "devicesim/devicesim.h"
#include "support/temp_directory.h"

namespace devicesim_test {

constexpr const char* kIphoneUdid = "0123456789abcdef0123456789abcdef01234567";
constexpr const char* kIpadUdid = "fedcba9876543210fedcba9876543210fedcba98";
constexpr const char* kEchoService = "com.tarnwick.test.echo";
constexpr auto kIdleLimit = std::chrono::milliseconds(2000);

// The library's own owning handles of the device stack's objects.
using tw::DevicePtr;
using tw::LockdownPtr;
using tw::ServiceDescriptorPtr;
using tw_test::TempDirectory;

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
  TempDirectory dir_;
  std::unique_ptr<devicesim::Simulator> simulator_;
};

std::vector<devicesim::Event> requests(const std::vector<devicesim::Event>& events,
                                       const std::string& service);
std::vector<std::string> request_names(const std::vector<devicesim::Event>& events,
                                       const std::string& service);
std::string describe(const std::vector<devicesim::Event>& events);

struct AfcFree {
  void operator()(afc_client_t afc) const { afc_client_free(afc); }
};
using AfcPtr = std::unique_ptr<afc_client_private, AfcFree>;

// A host file of an AFC tree, with its folders, for the device to serve.
void write_host_file(const std::filesystem::path& path, const std::string& content);

}  // namespace devicesim_test
