// A virtual device for one test: a simulator on a socket of its own in a fresh directory, and
// USBMUXD_SOCKET_ADDRESS pointing the device stack at it for the test's lifetime.
//
//   VirtualDevices devices({sampleDevice()});
//   call_the_native();
//   EXPECT_TRUE(devices.allClosed());
#pragma once

#include <devicesim/devicesim.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/temp_directory.h"

namespace tw_test {

class VirtualDevices {
 public:
  // observer, when given, sees every event as it is recorded (Simulator::set_event_observer).
  explicit VirtualDevices(std::vector<devicesim::DeviceDescription> devices,
                          std::function<void(const devicesim::Event&)> observer = {});
  ~VirtualDevices();
  VirtualDevices(const VirtualDevices&) = delete;
  VirtualDevices& operator=(const VirtualDevices&) = delete;

  devicesim::Simulator& sim() { return *sim_; }
  // Every connection that the calls opened has been closed (waits briefly for the closes to land).
  ::testing::AssertionResult allClosed();
  // Lets other users connect too: a test that drops root to the user nobody calls through it.
  void shareWithOtherUsers();

 private:
  TempDirectory directory_{"tw-sim-"};
  std::unique_ptr<devicesim::Simulator> sim_;  // stops before its directory goes
};

// The demo device that ships with the simulator, and a second, different one.
devicesim::DeviceDescription sampleDevice();
devicesim::DeviceDescription secondDevice();
inline constexpr const char kSampleUdid[] = "0123456789abcdef0123456789abcdef01234567";
// An application of the sample device whose icon is the shipped data/icon-a.png.
inline constexpr const char kSampleIconBundle[] = "com.apple.mobileslideshow";

// A slow USB link: a large transfer takes seconds (4 MiB: about 28 s, 600 KiB: about 4 s).
inline constexpr devicesim::Link kSlowLink{150000, {}};
// device, with every byte it sends crossing link (bytes per second, and a latency before each
// answer), e.g. a crash report area, or a media tree whose walk waits 2 ms for each answer:
//   VirtualDevices devices({withLink(crashReportDevice(area.root()), kSlowLink)});
//   VirtualDevices devices({withLink(tree.device(), {0, std::chrono::milliseconds(2)})});
devicesim::DeviceDescription withLink(devicesim::DeviceDescription device, devicesim::Link link);
// The sample device on a slow link.
devicesim::DeviceDescription slowSampleDevice(devicesim::Link link = kSlowLink);

// count copies of the sample device, each under a UDID of its own (numberedUdid(0), ...).
std::vector<devicesim::DeviceDescription> numberedDevices(int count);
std::string numberedUdid(int index);

// Points the device stack at a socket path where no daemon listens, as when usbmuxd is not
// running. Each test runs in its own process, so nothing is restored.
void pointAtMissingDaemon();

// Two hosts' usbmuxd: the sample iPhone on a UNIX socket, the sample iPad on a TCP port of the
// loopback address (its socket unused), while the process's own USBMUXD_SOCKET_ADDRESS names no
// daemon, so that only a call that names its host reaches a device.
class TwoHosts {
 public:
  TwoHosts()
      : unix_(folder_.path() + "/a", {sampleDevice()}),
        tcp_(folder_.path() + "/b", {secondDevice()}) {
    unix_.start();
    tcp_.listen_tcp("127.0.0.1", 0);
    tcp_.start();
    pointAtMissingDaemon();
  }
  std::string unixAddress() const { return unix_.socket_address(); }
  std::string tcpAddress() const { return tcp_.tcp_address(); }
  bool untouched() const { return unix_.transcript().empty() && tcp_.transcript().empty(); }

 private:
  TempDirectory folder_{"tw-hosts-"};
  devicesim::Simulator unix_, tcp_;
};

}  // namespace tw_test
