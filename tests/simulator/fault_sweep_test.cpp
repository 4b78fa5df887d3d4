// Fails each request of a full property query once, in both ways, and checks that the real
// client notices promptly and releases every connection.
#include <libimobiledevice/libimobiledevice.h>
#include <libimobiledevice/lockdown.h>

#include <algorithm>
#include <chrono>
#include <sstream>

#include "sim_test_support.h"

namespace devicesim_test {
namespace {

using devicesim::FailMode;
using Clock = std::chrono::steady_clock;

constexpr auto kSlowCall = std::chrono::milliseconds(2000);

struct FlowOutcome {
  bool succeeded = false;
  std::string failed_step;  // first step that reported an error
  Clock::duration slowest_call{};
};

class StepTimer {
 public:
  explicit StepTimer(FlowOutcome& outcome) : outcome_(outcome) {}
  template <typename Call>
  int run(const char* step, Call call) {
    auto begin = Clock::now();
    int result = call();
    outcome_.slowest_call = std::max(outcome_.slowest_call, Clock::now() - begin);
    if (result != 0 && outcome_.failed_step.empty()) {
      outcome_.failed_step = std::string(step) + " " + std::to_string(result);
    }
    return result;
  }

 private:
  FlowOutcome& outcome_;
};

// The library under test's property query: device, handshake, one domain, free.
FlowOutcome run_property_query() {
  FlowOutcome outcome;
  StepTimer timer(outcome);
  idevice_t raw_device = nullptr;
  if (timer.run("idevice_new", [&] { return idevice_new(&raw_device, kIphoneUdid); }) != 0) {
    return outcome;
  }
  DevicePtr device(raw_device);
  lockdownd_client_t raw_client = nullptr;
  if (timer.run("handshake", [&] {
        return lockdownd_client_new_with_handshake(device.get(), &raw_client, "sweep");
      }) != 0) {
    return outcome;
  }
  plist_t raw_value = nullptr;
  int value_result = timer.run("get_value", [&] {
    return lockdownd_get_value(raw_client, "com.apple.mobile.battery", nullptr, &raw_value);
  });
  devicesim::PlistPtr value(raw_value);
  int free_result = timer.run("client_free", [&] { return lockdownd_client_free(raw_client); });
  outcome.succeeded = value_result == 0 && value && free_result == 0;
  if (value_result == 0 && !value && outcome.failed_step.empty()) outcome.failed_step = "no value";
  return outcome;
}

// The k-th request counted for the device since the fault was set.
const devicesim::Event* device_request(const std::vector<devicesim::Event>& events, int k) {
  for (const auto& event : events) {
    if (event.kind == devicesim::Event::Kind::Request && event.udid == kIphoneUdid && --k == 0) {
      return &event;
    }
  }
  return nullptr;
}

bool sent_pair(const std::vector<devicesim::Event>& events) {
  return std::any_of(events.begin(), events.end(), [](const devicesim::Event& event) {
    return event.service == "lockdown" && event.request == "Pair";
  });
}

// Failures the client absorbs by design: lockdownd_client_free ignores the StopSession answer,
// a refused ProductVersion only makes the handshake validate the pair record instead, and a
// missing pair record makes it pair, which the device (its dialog answering Trust at once) does.
bool client_absorbs(const devicesim::Event& request, FailMode mode,
                    const std::vector<devicesim::Event>& events) {
  if (request.service == "usbmuxd" && request.request == "ReadPairRecord") return sent_pair(events);
  if (request.service != "lockdown") return false;
  if (request.request == "StopSession") return true;
  auto key = request.fields.find("Key");
  return mode == FailMode::ErrorAnswer && request.request == "GetValue" &&
         key != request.fields.end() && key->second == "ProductVersion";
}

class FaultSweepTest : public SimulatorTest, public ::testing::WithParamInterface<FailMode> {};

TEST_P(FaultSweepTest, EveryDeviceRequestFailsCleanly) {
  start({sample_iphone(), sample_ipad()});
  FlowOutcome clean = run_property_query();
  ASSERT_TRUE(clean.succeeded) << clean.failed_step;
  const int request_total = sim().request_count(kIphoneUdid);
  ASSERT_GT(request_total, 0);
  for (int k = 1; k <= request_total; ++k) {
    SCOPED_TRACE("fault at device request " + std::to_string(k));
    expect_all_closed();
    sim().clear_transcript();
    sim().set_request_fault(kIphoneUdid, {k, GetParam()});
    FlowOutcome outcome = run_property_query();
    EXPECT_LT(outcome.slowest_call, kSlowCall);
    expect_all_closed();
    auto events = sim().transcript();
    const devicesim::Event* faulted = device_request(events, k);
    ASSERT_NE(faulted, nullptr) << "fault never fired\n" << describe(events);
    if (!client_absorbs(*faulted, GetParam(), events)) {
      EXPECT_FALSE(outcome.succeeded) << faulted->request << " failed unnoticed\n"
                                      << describe(events);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, FaultSweepTest,
                         ::testing::Values(FailMode::ErrorAnswer, FailMode::CloseConnection),
                         [](const auto& info) {
                           return info.param == FailMode::ErrorAnswer ? "ErrorAnswer"
                                                                      : "CloseConnection";
                         });

}  // namespace
}  // namespace devicesim_test
