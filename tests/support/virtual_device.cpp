#include "support/virtual_device.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

namespace tw_test {

VirtualDevices::VirtualDevices(std::vector<devicesim::DeviceDescription> devices,
                               std::function<void(const devicesim::Event&)> observer)
    : sim_(std::make_unique<devicesim::Simulator>(directory_.path() + "/usbmuxd",
                                                  std::move(devices))) {
  if (observer) sim_->set_event_observer(std::move(observer));
  sim_->start();
  setenv("USBMUXD_SOCKET_ADDRESS", sim_->socket_address().c_str(), 1);
}

VirtualDevices::~VirtualDevices() {
  sim_->stop();
  sim_.reset();
}

::testing::AssertionResult VirtualDevices::allClosed() {
  if (sim_->wait_until_idle(std::chrono::milliseconds(2000))) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << sim_->open_connections() << " connection(s) still open after the call";
}

void VirtualDevices::shareWithOtherUsers() {
  // Connecting takes search permission on the folder and write permission on the socket.
  chmod(directory_.path().c_str(), 0755);
  chmod((directory_.path() + "/usbmuxd").c_str(), 0666);
}

devicesim::DeviceDescription sampleDevice() {
  return devicesim::load_device_file(TW_SIM_DEVICES_DIR "/sample-iphone.plist");
}

devicesim::DeviceDescription secondDevice() {
  return devicesim::load_device_file(TW_SIM_DEVICES_DIR "/sample-ipad.plist");
}

devicesim::DeviceDescription withLink(devicesim::DeviceDescription device, devicesim::Link link) {
  device.link = link;
  return device;
}

devicesim::DeviceDescription slowSampleDevice(devicesim::Link link) {
  return withLink(sampleDevice(), link);
}

std::string numberedUdid(int index) {
  char udid[41];
  std::snprintf(udid, sizeof udid, "%08x0123456789abcdef0123456789abcdef", index + 1);
  return udid;
}

std::vector<devicesim::DeviceDescription> numberedDevices(int count) {
  std::vector<devicesim::DeviceDescription> devices;
  for (int i = 0; i < count; ++i) {
    devicesim::DeviceDescription device = sampleDevice();
    device.udid = numberedUdid(i);
    devices.push_back(std::move(device));
  }
  return devices;
}

void pointAtMissingDaemon() {
  // Removed when the process ends, with the test.
  static const TempDirectory directory("tw-sim-");
  setenv("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + directory.path() + "/no-daemon").c_str(), 1);
}

}  // namespace tw_test
