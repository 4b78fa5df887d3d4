// The natives built so far, each as one call through the fake JNIEnv with typical arguments, for
// the sweeps that run every native under every fault.
//
//   for (const NativeCase& native : jniNatives()) {
//     fakejni::FakeJvm jvm;
//     const Outcome outcome = native.run(jvm);
//     EXPECT_TRUE(jvm.clean());
//   }
#pragma once

#include <devicesim/devicesim.h>

#include <functional>
#include <string>
#include <vector>

#include "fake_jvm.h"

namespace fakejni {

// A call's result in comparable form: failed is a null result (or a failure code), value is the
// content (UDIDs one per line, a property list as XML) that an absorbed fault must leave as is.
struct Outcome {
  bool failed = true;
  std::string value;
  bool operator==(const Outcome& other) const {
    return failed == other.failed && value == other.value;
  }
};
std::ostream& operator<<(std::ostream& out, const Outcome& outcome);

struct NativeCase {
  std::string name;
  std::function<Outcome(FakeJvm&)> run;
  // What a failure may print: each line that is not a trace line starts with one of these.
  std::vector<std::string> failureLines;
  // The device counter of the simulator that the call's own requests advance ("" = none).
  std::string udid;
  // Requests whose failure gives the failure result without a message: a domain the device
  // refuses is no error worth printing.
  std::function<bool(const devicesim::Event&)> failsSilently = [](const devicesim::Event&) {
    return false;
  };
  // The device path the call removes, itself and below; "" = the call removes nothing. The sweeps
  // check that no removal request ever names anything else.
  std::string removes = "";
};

// The REMOVE_PATH requests of the transcript that name a path outside removes (see NativeCase).
std::vector<std::string> removalsOutside(const std::vector<devicesim::Event>& transcript,
                                         const std::string& removes);

// The natives of the media tree walks (walk_natives.cpp), part of jniNatives().
std::vector<NativeCase> walkNatives();

// Runs the call with its console output taken and dropped, for calls whose lines are not checked.
Outcome quietly(const std::function<Outcome()>& call);

// For gtest's parameter listings.
void PrintTo(const NativeCase& native, std::ostream* out);

// The JNI natives, with the sample device's UDID where one is taken.
std::vector<NativeCase> jniNatives();

// The plain device list function, as an outcome (its failure is a negative code).
Outcome runDeviceList(int* code);

// The trace lines that getDeviceUDIDs prints as it goes, and getBatteryInfo's first line, which
// are no failure messages.
bool isTraceLine(const std::string& line, const std::vector<std::string>& attachedUdids);

// Test names for gtest: letters and digits only.
std::string testName(const std::string& name);

}  // namespace fakejni
