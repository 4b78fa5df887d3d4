// TLS in the worker: the worker waits on the device's socket where the device stack's handshake
// loop would sleep 100 ms for each flight of the device (src/worker/tls_handshake.cpp), so a call
// over TLS costs what the device takes to answer. The handshake is otherwise the stack's own: the
// same versions, the same requests and the same results as in-process; and a device that never
// finishes it still ends the call at the deadline, leaving nothing behind.
#include <DeviceBattery.h>
#include <gtest/gtest.h>
#include <org_tarnwick_device_Natives.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "fake_jvm.h"
#include "support/plist_text.h"
#include "support/stdout_capture.h"
#include "support/virtual_device.h"
#include "worker_probe.h"

namespace fakejni {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using Lines = std::vector<std::string>;

// What the stack's loop sleeps for each flight of the device that it asks for too early.
constexpr auto kStackSleep = milliseconds(100);
constexpr int kCalls = 10;

struct TlsCase {
  const char* name;
  devicesim::DeviceDescription (*device)();
  const char* version;  // the handshake's, as the device saw it
  int flights;          // the device's flights the client waits for: the stack's sleeps
  bool session;         // a device session opened and closed, else getDeviceInfo
};

void PrintTo(const TlsCase& tls, std::ostream* out) { *out << tls.name; }

// The call's result (the session's: "open"), "" when it failed.
std::string callOnce(FakeJvm& jvm, const TlsCase& tls, const std::string& udid) {
  if (tls.session) {
    const jlong session =
        jvm.invoke(Java_org_tarnwick_device_Natives_sessionOpen, jvm.newString(udid));
    if (session <= 0) return "";
    jvm.invoke(Java_org_tarnwick_device_Natives_sessionClose, session);
    return jvm.exceptionPending() ? "" : "open";
  }
  jbyteArray info = jvm.invoke(Java_DeviceBattery_getDeviceInfo, jvm.newString(udid));
  if (!info) return "";
  const std::vector<uint8_t> bytes = jvm.bytes(info);
  return tw_test::withoutClock(
      tw_test::binaryPlistAsXml(std::vector<unsigned char>(bytes.begin(), bytes.end())));
}

// What the device saw of the calls, in the order the client decides it, without what names one
// process or session (the connections' numbers, the program's name that libusbmuxd sends, the
// device's session number): openings, requests in the clear or inside TLS, and how each handshake
// ended. (A close lands when the device's thread sees it, after or before the next opening.) A session's worker
// ends its session by exiting, where the in-process close sends StopSession: its conversation is
// compared up to the end of its handshake.
Lines conversation(const std::vector<devicesim::Event>& events, const TlsCase& tls) {
  Lines seen;
  for (devicesim::Event event : events) {
    if (event.kind == devicesim::Event::Kind::Closed) continue;
    event.connection = 0;
    event.fields.erase("ProgName");
    event.fields.erase("SessionID");
    seen.push_back(devicesim::format_event(event));
    if (tls.session && event.kind == devicesim::Event::Kind::Tls) break;
  }
  return seen;
}

class WorkerTls : public testing::TestWithParam<TlsCase> {};

TEST_P(WorkerTls, TheStacksHandshakeWithoutItsSleeps) {
  const TlsCase& tls = GetParam();
  const devicesim::DeviceDescription device = tls.device();
  tw_test::VirtualDevices devices({device});
  devicesim::Simulator& sim = devices.sim();
  FakeJvm jvm;
  tw_test::StdoutCapture capture;
  std::string inProcess;
  {
    Setting isolation("TARNWICK_ISOLATION", "off");
    inProcess = callOnce(jvm, tls, device.udid);
  }
  ASSERT_NE(inProcess, "");
  ASSERT_TRUE(devices.allClosed());
  const Lines inProcessConversation = conversation(sim.transcript(), tls);
  sim.clear_transcript();
  EXPECT_EQ(callOnce(jvm, tls, device.udid), inProcess) << "the worker's first call, warm";
  ASSERT_TRUE(devices.allClosed());
  EXPECT_EQ(conversation(sim.transcript(), tls), inProcessConversation);

  const auto started = steady_clock::now();
  for (int call = 0; call < kCalls; ++call) ASSERT_EQ(callOnce(jvm, tls, device.udid), inProcess);
  const auto took = steady_clock::now() - started;
  // With the stack's sleeps the calls take longer than kCalls * flights * 100 ms, whatever the
  // machine; waiting on the device, a call takes a few milliseconds (some tens under the
  // sanitizers on a loaded machine).
  EXPECT_LT(took, kCalls * tls.flights * kStackSleep)
      << std::chrono::duration_cast<milliseconds>(took).count() << " ms for " << kCalls;
  // The device notes a handshake once its own side of it is done, on its connection's thread,
  // which may come after the call has its answer: the count is read once the device is idle.
  ASSERT_TRUE(devices.allClosed());
  int handshakes = 0;
  for (const devicesim::Event& event : sim.transcript()) {
    if (event.kind != devicesim::Event::Kind::Tls) continue;
    ++handshakes;
    EXPECT_EQ(event.fields, (std::map<std::string, std::string>{{"Version", tls.version}}));
  }
  EXPECT_EQ(handshakes, kCalls + 1);
  EXPECT_TRUE(jvm.clean());
}

INSTANTIATE_TEST_SUITE_P(
    Handshakes, WorkerTls,
    testing::Values(TlsCase{"Tls13", tw_test::sampleDevice, "TLSv1.3", 1, false},
                    TlsCase{"Tls10", tw_test::secondDevice, "TLSv1", 2, false},
                    TlsCase{"Session", tw_test::sampleDevice, "TLSv1.3", 1, true}),
    [](const auto& info) { return std::string(info.param.name); });

constexpr int kDeadlineSeconds = 1;
constexpr auto kDeadline = std::chrono::seconds(kDeadlineSeconds);
// What an ended call may take beyond its deadline: the report interval, the reaping, and room for
// a loaded two-core machine.
constexpr auto kMargin = std::chrono::seconds(3);

TEST(WorkerTlsDeadline, ADeviceSilentMidHandshakeEndsTheCallAtTheDeadline) {
  devicesim::DeviceDescription device = tw_test::sampleDevice();
  device.tls_fault = devicesim::TlsFault::SilentMidHandshake;
  tw_test::VirtualDevices devices({device});
  Setting deadline("TARNWICK_DEADLINE_SECONDS", std::to_string(kDeadlineSeconds));
  const int descriptorsBefore = openDescriptors();
  FakeJvm jvm;
  Lines lines;
  jbyteArray info = nullptr;
  const auto started = steady_clock::now();
  {
    tw_test::StdoutCapture capture;
    info = jvm.invoke(Java_DeviceBattery_getDeviceInfo, jvm.newString(tw_test::kSampleUdid));
    lines = capture.lines();
  }
  const auto took = steady_clock::now() - started;
  EXPECT_EQ(info, nullptr);
  EXPECT_GE(took, kDeadline);
  EXPECT_LT(took, kDeadline + kMargin);
  EXPECT_EQ(lines, Lines{"ERROR: getDeviceInfo ended: the device sent nothing for 1 s"});
  EXPECT_TRUE(jvm.clean());
  EXPECT_TRUE(childrenOf(getpid()).empty());
  EXPECT_TRUE(devices.allClosed());
  EXPECT_EQ(openDescriptors(), descriptorsBefore);
  bool silent = false;
  for (const devicesim::Event& event : devices.sim().transcript()) {
    silent |= event.kind == devicesim::Event::Kind::Tls &&
              event.fields == std::map<std::string, std::string>{{"Error", "silent mid-handshake"}};
  }
  EXPECT_TRUE(silent) << "the handshake began, and the device kept quiet";
}

}  // namespace
}  // namespace fakejni
