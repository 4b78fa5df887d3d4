// The virtual device in a process of its own (the tarnwick-devicesim program), for suites that
// run under valgrind: inside the instrumented process the device's answers would wait behind the
// client's instrumented TLS and could miss the device stack's 5 s usbmuxd deadlines.
//
//   DeviceProcess devices({numberedUdid(0), numberedUdid(1)});
//   call_the_native();
//   EXPECT_TRUE(devices.allClosed());
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_directory.h"

namespace tw_test {

class DeviceProcess {
 public:
  // A copy of the sample device under each UDID; USBMUXD_SOCKET_ADDRESS points at them.
  explicit DeviceProcess(const std::vector<std::string>& udids);
  ~DeviceProcess();
  DeviceProcess(const DeviceProcess&) = delete;
  DeviceProcess& operator=(const DeviceProcess&) = delete;

  // Every connection opened so far has been closed (waits briefly for the closes to land).
  ::testing::AssertionResult allClosed();

 private:
  // Takes in the program's transcript as it comes (a full pipe would stall the device).
  void readTranscript();
  void stop();  // ends the program and the reader

  TempDirectory directory_{"tw-simproc-"};
  pid_t pid_ = -1;
  int transcript_ = -1;  // the program's standard output
  std::thread reader_;
  std::mutex mutex_;  // guards what follows
  std::condition_variable changed_;
  bool listening_ = false;
  bool ended_ = false;
  std::set<std::string> open_;  // connection numbers
};

}  // namespace tw_test
