// Every request a native makes of the device stack, failed in turn in each way the virtual device
// can fail it: the native must give its failure result with its console line, or absorb the fault
// and give the unfaulted result; either way release everything and close every connection, soon.
#include <gtest/gtest.h>
#include <libimobiledevice/libimobiledevice.h>
#include <libimobiledevice/lockdown.h>
#include <signal.h>
#include <unistd.h>
#include <valgrind/valgrind.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <tuple>

#include "fake_jvm.h"
#include "native_harness.h"
#include "support/stdout_capture.h"
#include "support/virtual_device.h"

namespace fakejni {
namespace {

using devicesim::FailMode;
using std::chrono::steady_clock;

constexpr auto kSlowCall = std::chrono::seconds(3);

// A hung call would only show as a ctest timeout; this names the case instead.
class Watchdog {
 public:
  explicit Watchdog(const std::string& what) {
    std::snprintf(what_, sizeof what_, "fakejni watchdog: hung in %s\n", what.c_str());
    signal(SIGALRM, [](int) {
      (void)!write(STDERR_FILENO, what_, std::strlen(what_));
      _exit(3);
    });
    alarm(20);
  }
  ~Watchdog() { alarm(0); }

 private:
  static inline char what_[256];
};

std::string describe(const std::string& counter, int k, int n, FailMode mode) {
  return "request " + std::to_string(k) + " of " + std::to_string(n) + " on counter \"" + counter +
         "\" " + (mode == FailMode::ErrorAnswer ? "ErrorAnswer" : "CloseConnection");
}

std::vector<std::string> attachedUdids() {
  return {tw_test::sampleDevice().udid, tw_test::secondDevice().udid};
}

// The counters that the call advances, each with its number of requests: the usbmuxd front
// end's own, and the device's when the call names one.
std::vector<std::pair<std::string, int>> requestCounts(devicesim::Simulator& sim,
                                                       const std::string& udid) {
  std::vector<std::pair<std::string, int>> counts = {{"", sim.request_count("")}};
  if (!udid.empty()) counts.emplace_back(udid, sim.request_count(udid));
  return counts;
}

// The k-th request that the counter counted in the run's transcript: the one that was failed.
std::optional<devicesim::Event> faultedRequest(devicesim::Simulator& sim,
                                               const std::string& counter, int k) {
  for (const devicesim::Event& event : sim.transcript()) {
    if (event.kind == devicesim::Event::Kind::Request && event.udid == counter && --k == 0) {
      return event;
    }
  }
  return std::nullopt;
}

// Whether the k-th request on the counter is the pair-record read right before a StartSession:
// failed, it makes the handshake pair by itself, which LockdownTest and the simulator's fault
// sweep cover. Under valgrind the host's new keys take longer than the watchdog allows.
bool pairsWhenFailed(const std::vector<devicesim::Event>& clean, const std::string& counter,
                     int k) {
  const devicesim::Event* previous = nullptr;
  for (const devicesim::Event& event : clean) {
    if (event.kind != devicesim::Event::Kind::Request || event.udid != counter) continue;
    if (--k == -1) {
      return previous && previous->request == "ReadPairRecord" && event.request == "StartSession";
    }
    previous = &event;
  }
  return false;
}

bool sentPair(devicesim::Simulator& sim) {
  for (const devicesim::Event& event : sim.transcript()) {
    if (event.service == "lockdown" && event.request == "Pair") return true;
  }
  return false;
}

void expectFailureLines(const std::vector<std::string>& lines, const NativeCase& native,
                        const devicesim::Event& faulted) {
  int messages = 0;
  for (const std::string& line : lines) {
    if (isTraceLine(line, attachedUdids())) continue;
    ++messages;
    bool known = false;
    for (const std::string& prefix : native.failureLines) known |= line.rfind(prefix, 0) == 0;
    EXPECT_TRUE(known) << "unexpected console line: " << line;
  }
  if (!native.failsSilently(faulted)) {
    EXPECT_GE(messages, 1) << "the failure printed no message";
  } else {
    EXPECT_EQ(messages, 0) << "a refusal that is no error printed a message";
  }
}

// What the faulted run did, for the first failure of each run.
void printTranscript(devicesim::Simulator& sim, const std::vector<std::string>& lines) {
  std::printf("transcript of the failing run:\n");
  for (const devicesim::Event& event : sim.transcript()) {
    std::printf("  %s\n", devicesim::format_event(event).c_str());
  }
  std::printf("console:\n");
  for (const std::string& line : lines) std::printf("  %s\n", line.c_str());
}

class FakeJniDeviceSweep : public testing::TestWithParam<std::tuple<NativeCase, FailMode>> {};

TEST_P(FakeJniDeviceSweep, EveryRequestFailedInTurn) {
  const auto& [native, mode] = GetParam();
  tw_test::VirtualDevices devices({tw_test::sampleDevice(), tw_test::secondDevice()});
  devicesim::Simulator& sim = devices.sim();
  FakeJvm unfaulted;
  const Outcome expected = quietly([&] { return native.run(unfaulted); });
  ASSERT_FALSE(expected.failed);
  ASSERT_TRUE(unfaulted.clean());
  ASSERT_TRUE(devices.allClosed());
  EXPECT_EQ(removalsOutside(sim.transcript(), native.removes), std::vector<std::string>{});

  const std::vector<devicesim::Event> clean = sim.transcript();
  int runs = 0;
  for (const auto& [counter, n] : requestCounts(sim, native.udid)) {
    for (int k = 1; k <= n; ++k, ++runs) {
      if (RUNNING_ON_VALGRIND && pairsWhenFailed(clean, counter, k)) continue;
      const std::string what = native.name + ", " + describe(counter, k, n, mode);
      SCOPED_TRACE(what);
      sim.clear_transcript();
      sim.forget_lasting_state();  // a removal starts from the whole tree again
      sim.set_request_fault(counter, devicesim::RequestFault{k, mode});
      const bool failedBefore = HasFailure();
      FakeJvm jvm;
      Outcome outcome;
      std::vector<std::string> lines;
      const auto started = steady_clock::now();
      {
        Watchdog watchdog(what);
        tw_test::StdoutCapture capture;
        outcome = native.run(jvm);
        lines = capture.lines();
      }
      // Without its pair record the handshake pairs, and the host's keys for the new record take
      // seconds to make under valgrind: time spent working, not waiting on the device.
      if (!sentPair(sim)) {
        EXPECT_LT(steady_clock::now() - started, kSlowCall);
      }
      const std::optional<devicesim::Event> faulted = faultedRequest(sim, counter, k);
      ASSERT_TRUE(faulted) << "the fault never fired";
      SCOPED_TRACE("failed request: " + devicesim::format_event(*faulted));
      EXPECT_TRUE(jvm.clean());
      EXPECT_FALSE(jvm.exceptionPending());
      EXPECT_TRUE(devices.allClosed());
      EXPECT_EQ(removalsOutside(sim.transcript(), native.removes), std::vector<std::string>{})
          << "removed outside the asked path";
      if (outcome.failed) {
        expectFailureLines(lines, native, *faulted);
      } else {
        EXPECT_EQ(outcome, expected) << "an absorbed fault changed the result";
      }
      if (HasFailure() && !failedBefore) printTranscript(sim, lines);
      sim.set_request_fault(counter, devicesim::RequestFault{});
    }
  }
  std::printf("%s: device fault sweep over %d requests\n", native.name.c_str(), runs);
}

INSTANTIATE_TEST_SUITE_P(Natives, FakeJniDeviceSweep,
                         testing::Combine(testing::ValuesIn(jniNatives()),
                                          testing::Values(FailMode::ErrorAnswer,
                                                          FailMode::CloseConnection)),
                         [](const auto& info) {
                           return testName(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) == FailMode::ErrorAnswer
                                       ? "_ErrorAnswer"
                                       : "_CloseConnection");
                         });

// A device whose session TLS breaks: every native that opens lockdown fails with the
// lockdown-failure message and the stack's SSL code, releasing everything; the others are
// untouched.
class FakeJniTlsFault : public testing::TestWithParam<std::tuple<NativeCase, devicesim::TlsFault>> {
};

TEST_P(FakeJniTlsFault, BrokenHandshakeGivesTheSslCode) {
  const auto& [native, fault] = GetParam();
  devicesim::DeviceDescription broken = tw_test::sampleDevice();
  broken.tls_fault = fault;
  tw_test::VirtualDevices devices({broken, tw_test::secondDevice()});
  FakeJvm jvm;
  Outcome outcome;
  std::vector<std::string> lines;
  const auto started = steady_clock::now();
  {
    Watchdog watchdog(native.name);
    tw_test::StdoutCapture capture;
    outcome = native.run(jvm);
    lines = capture.lines();
  }
  EXPECT_LT(steady_clock::now() - started, kSlowCall);
  EXPECT_TRUE(jvm.clean());
  EXPECT_FALSE(jvm.exceptionPending());
  EXPECT_TRUE(devices.allClosed());
  if (native.udid.empty()) {
    EXPECT_FALSE(outcome.failed) << "a call that opens no session met the broken TLS";
    return;
  }
  EXPECT_TRUE(outcome.failed);
  const std::string lockdownFailure = "ERROR: Could not connect to lockdownd, error code ";
  int messages = 0;
  for (const std::string& line : lines) {
    if (isTraceLine(line, attachedUdids())) continue;
    ++messages;
    if (line.rfind(lockdownFailure, 0) == 0) {
      EXPECT_EQ(line, lockdownFailure + std::to_string(LOCKDOWN_E_SSL_ERROR));
    } else {
      bool known = false;
      for (const std::string& prefix : native.failureLines) known |= line.rfind(prefix, 0) == 0;
      EXPECT_TRUE(known) << "unexpected console line: " << line;
    }
  }
  EXPECT_EQ(messages, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Natives, FakeJniTlsFault,
    testing::Combine(testing::ValuesIn(jniNatives()),
                     testing::Values(devicesim::TlsFault::CloseMidHandshake,
                                     devicesim::TlsFault::UnusableCertificate)),
    [](const auto& info) {
      return testName(std::get<0>(info.param).name) +
             (std::get<1>(info.param) == devicesim::TlsFault::CloseMidHandshake
                  ? "_CloseMidHandshake"
                  : "_UnusableCertificate");
    });

// The plain function prints nothing; its failure is IDEVICE_E_NO_DEVICE with nothing handed out.
class FakeJniDeviceListSweep : public testing::TestWithParam<FailMode> {};

TEST_P(FakeJniDeviceListSweep, EveryRequestFailedInTurn) {
  tw_test::VirtualDevices devices({tw_test::sampleDevice(), tw_test::secondDevice()});
  devicesim::Simulator& sim = devices.sim();
  int code = 0;
  const Outcome expected = runDeviceList(&code);
  ASSERT_EQ(code, IDEVICE_E_SUCCESS);
  const int n = sim.request_count("");
  ASSERT_GT(n, 0);
  for (int k = 1; k <= n; ++k) {
    SCOPED_TRACE(describe("", k, n, GetParam()));
    sim.set_request_fault("", devicesim::RequestFault{k, GetParam()});
    tw_test::StdoutCapture capture;
    const Outcome outcome = runDeviceList(&code);
    EXPECT_EQ(capture.text(), "");
    if (outcome.failed) {
      EXPECT_EQ(code, IDEVICE_E_NO_DEVICE);
      EXPECT_EQ(outcome.value, "");
    } else {
      EXPECT_EQ(outcome, expected);
    }
    EXPECT_TRUE(devices.allClosed());
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, FakeJniDeviceListSweep,
                         testing::Values(FailMode::ErrorAnswer, FailMode::CloseConnection),
                         [](const auto& info) {
                           return std::string(info.param == FailMode::ErrorAnswer
                                                  ? "ErrorAnswer"
                                                  : "CloseConnection");
                         });

}  // namespace
}  // namespace fakejni
