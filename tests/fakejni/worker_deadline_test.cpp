// The deadline of a forwarded call, kept on what the device sends: the worker counts the bytes it
// receives on its device sockets, in plain text and in TLS, and the calling side ends a call only
// when they have not grown for the deadline, counting only the time it waits on the worker. A
// worker that stops reading the calling side's answers cannot hold the calling thread, nor can one
// that reads anything but a device, or claims totals that do not grow; one that claims growing
// totals keeps its call, as far as the calling side can tell.
#include <DeviceBattery.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "fake_jvm.h"
#include "support/crash_reports.h"
#include "support/media_tree.h"
#include "support/stdout_capture.h"
#include "support/temp_directory.h"
#include "support/virtual_device.h"
#include "transfer_harness.h"
#include "worker/forward.h"
#include "worker_probe.h"

namespace fakejni {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using Lines = std::vector<std::string>;

constexpr int kDeadlineSeconds = 1;
constexpr auto kDeadline = std::chrono::seconds(kDeadlineSeconds);
// What an ended call may take beyond its deadline: the report interval, the reaping, and room for
// a loaded two-core machine.
constexpr auto kMargin = std::chrono::seconds(3);
constexpr char kRecordDelete[] = "(Ljava/lang/String;)V";
constexpr char kRecordSize[] = "(Ljava/lang/String;J)V";

constexpr size_t kArchiveSize = 4u << 20;
// What else a transfer receives: usbmuxd's and lockdown's answers, two TLS handshakes, the AFC
// headers of the archive's reads and, over TLS, its records' headers.
constexpr size_t kMostOverhead = 128u << 10;

// transferSysDiagnose through the calling side's own entry, whose outcome tells what it counted.
tw::WorkerOutcome transferInWorker(FakeJvm& jvm, const std::string& outputDirectory) {
  jstring udid = jvm.newString(tw_test::kSampleUdid);
  jbyteArray output = jvm.newByteArrayArgument(
      std::vector<uint8_t>(outputDirectory.begin(), outputDirectory.end()));
  jobject listener = progressListener(jvm);
  tw::WorkerOutcome outcome;
  jvm.invokeWithEnv([&](JNIEnv* env) {
    const auto native = reinterpret_cast<tw::AnyNative>(Java_DeviceBattery_transferSysDiagnose);
    outcome = tw::callInWorker(env, native, {udid, output, listener});
    return outcome.code;
  });
  return outcome;
}

struct CopyService {
  const char* name;
  bool tls;
};

class DeviceBytes : public testing::TestWithParam<CopyService> {};

TEST_P(DeviceBytes, TheCallingSideCountsWhatTheDeviceSent) {
  tw_test::CrashArea area;
  area.file(std::string(tw_test::kSysdiagnoseFolder) + "sysdiagnose_a.tar.gz",
            tw_test::pattern(kArchiveSize, "a"));
  devicesim::DeviceDescription device = tw_test::crashReportDevice(area.root());
  if (GetParam().tls) device.tls_services.insert("com.apple.crashreportcopymobile");
  tw_test::VirtualDevices devices({device});
  tw_test::TempDirectory output;
  FakeJvm jvm;
  tw::WorkerOutcome outcome;
  {
    tw_test::StdoutCapture capture;
    outcome = transferInWorker(jvm, output.path() + "/archives");
  }
  EXPECT_EQ(outcome.code, 1) << "the archive was copied";
  EXPECT_GE(outcome.deviceBytes, kArchiveSize);
  EXPECT_LE(outcome.deviceBytes, kArchiveSize + kMostOverhead);
  EXPECT_TRUE(jvm.clean());
}

INSTANTIATE_TEST_SUITE_P(Transports, DeviceBytes,
                         testing::Values(CopyService{"Plain", false}, CopyService{"Tls", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Slow devices, steady and silent, with the deadline at 3 s: a call on a link slower than its
// deadline can keep up with goes on while the device sends; one whose device goes quiet ends.
constexpr int kSlowDeadlineSeconds = 3;
constexpr auto kSlowDeadline = std::chrono::seconds(kSlowDeadlineSeconds);
constexpr auto kSilenceMargin = std::chrono::seconds(5);

std::vector<std::string> errorLines(const Lines& lines) {
  std::vector<std::string> errors;
  for (const std::string& line : lines) {
    if (line.find("ERROR") != std::string::npos) errors.push_back(line);
  }
  return errors;
}

// 4 MiB at 150 kB/s: about 28 s, with progress callbacks far apart (every fifty chunks).
TEST(SlowDevice, ATransferThatKeepsReceivingIsNotEnded) {
  tw_test::CrashArea area;
  area.file(std::string(tw_test::kSysdiagnoseFolder) + "sysdiagnose_a.tar.gz",
            tw_test::pattern(kArchiveSize, "a"));
  tw_test::VirtualDevices devices(
      {tw_test::withLink(tw_test::crashReportDevice(area.root()), tw_test::kSlowLink)});
  Setting deadline("TARNWICK_DEADLINE_SECONDS", std::to_string(kSlowDeadlineSeconds));
  tw_test::TempDirectory output;
  FakeJvm jvm;
  tw::WorkerOutcome outcome;
  Lines lines;
  const auto started = steady_clock::now();
  {
    tw_test::StdoutCapture capture;
    outcome = transferInWorker(jvm, output.path() + "/archives");
    lines = capture.lines();
  }
  EXPECT_GT(steady_clock::now() - started, 3 * kSlowDeadline) << "the link was slow";
  EXPECT_EQ(errorLines(lines), Lines{});
  EXPECT_EQ(outcome.code, 1);
  EXPECT_GE(outcome.deviceBytes, kArchiveSize);
  EXPECT_TRUE(jvm.clean());
}

// A walk without a callback or a line until its end: only the device's bytes keep it.
TEST(SlowDevice, AWalkWithoutCallbacksIsNotEnded) {
  tw_test::MediaTree tree;
  for (int d = 0; d < 30; ++d) {
    for (int f = 0; f < 9; ++f) tree.file("d" + std::to_string(d) + "/f" + std::to_string(f), 1);
  }
  const devicesim::Link link{tw_test::kSlowLink.bytes_per_second, milliseconds(20)};
  tw_test::VirtualDevices devices({tw_test::withLink(tree.device(), link)});
  Setting deadline("TARNWICK_DEADLINE_SECONDS", std::to_string(kSlowDeadlineSeconds));
  FakeJvm jvm;
  Lines lines;
  const auto started = steady_clock::now();
  {
    tw_test::StdoutCapture capture;
    jvm.invoke(Java_DeviceBattery_printMediaDirectory, jvm.newString(tw_test::kSampleUdid));
    lines = capture.lines();
  }
  EXPECT_GT(steady_clock::now() - started, 2 * kSlowDeadline) << "the link was slow";
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("entire media dir is: ", 0), 0u) << lines[0];
  EXPECT_TRUE(jvm.clean());
}

// When the device's counter reaches a request, from a thread of its own that looks every
// kClockPolling.
constexpr auto kClockPolling = milliseconds(5);
class RequestClock {
 public:
  RequestClock(devicesim::Simulator& sim, const std::string& udid, int request)
      : watcher_([this, &sim, udid, request] {
          while (!stop_ && sim.request_count(udid) < request) {
            std::this_thread::sleep_for(kClockPolling);
          }
          reached_ = steady_clock::now();
        }) {}
  ~RequestClock() {
    stop_ = true;
    if (watcher_.joinable()) watcher_.join();
  }
  // The time it was reached; now when it was not.
  steady_clock::time_point reached() {
    stop_ = true;
    watcher_.join();
    return reached_;
  }

 private:
  std::atomic<bool> stop_{false};
  steady_clock::time_point reached_;
  std::thread watcher_;
};

// The number of the middle FILE_READ among the sample device's requests (devicesim.h), 0: none.
int middleArchiveRead(const std::vector<devicesim::Event>& transcript) {
  std::vector<int> reads;
  int number = 0;
  for (const devicesim::Event& event : transcript) {
    if (event.kind != devicesim::Event::Kind::Request || event.udid != tw_test::kSampleUdid) {
      continue;
    }
    ++number;
    if (event.request == "FILE_READ") reads.push_back(number);
  }
  return reads.empty() ? 0 : reads[reads.size() / 2];
}

// A transfer at 150 kB/s whose device stalls at the middle read of its archive: the call ends the
// deadline after the device went quiet.
TEST(SlowDevice, ADeviceThatGoesSilentMidCallEndsItAtTheDeadline) {
  constexpr size_t kShortArchive = 600u << 10;  // about 4 s
  tw_test::CrashArea area;
  area.file(std::string(tw_test::kSysdiagnoseFolder) + "sysdiagnose_a.tar.gz",
            tw_test::pattern(kShortArchive, "a"));
  tw_test::VirtualDevices devices(
      {tw_test::withLink(tw_test::crashReportDevice(area.root()), tw_test::kSlowLink)});
  devicesim::Simulator& sim = devices.sim();
  Setting deadline("TARNWICK_DEADLINE_SECONDS", std::to_string(kSlowDeadlineSeconds));
  tw_test::TempDirectory output;
  {
    FakeJvm clean;
    sim.set_request_fault(tw_test::kSampleUdid, devicesim::RequestFault{});
    tw_test::StdoutCapture capture;
    ASSERT_EQ(transferInWorker(clean, output.path() + "/clean").code, 1);
  }
  const int stalled = middleArchiveRead(sim.transcript());
  ASSERT_GT(stalled, 0);
  sim.forget_lasting_state();
  sim.set_request_fault(tw_test::kSampleUdid,
                        devicesim::RequestFault{stalled, devicesim::FailMode::Stall});
  // The clean call's worker is reaped past its result, and its connections end, on threads of
  // their own: the count is taken once both are done.
  ASSERT_TRUE(noChildWithin(std::chrono::milliseconds(2000)));
  ASSERT_TRUE(devices.allClosed());
  const int descriptorsBefore = openDescriptors();
  FakeJvm jvm;
  Lines lines;
  tw::WorkerOutcome outcome;
  RequestClock clock(sim, tw_test::kSampleUdid, stalled);
  {
    tw_test::StdoutCapture capture;
    outcome = transferInWorker(jvm, output.path() + "/stalled");
    lines = capture.lines();
  }
  const auto silentFor = steady_clock::now() - clock.reached();
  EXPECT_GE(silentFor, kSlowDeadline - kClockPolling);
  EXPECT_LT(silentFor, kSlowDeadline + kSilenceMargin);
  EXPECT_EQ(outcome.code, -3);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "ERROR: transferSysDiagnose ended: the device sent nothing for 3 s");
  EXPECT_GT(outcome.deviceBytes, 0u) << "the device sent until it stalled";
  EXPECT_TRUE(jvm.clean());
  EXPECT_TRUE(devices.allClosed());
  EXPECT_TRUE(childrenOf(getpid()).empty());
  EXPECT_EQ(openDescriptors(), descriptorsBefore);
}

// The time the calling thread spends in a listener is the application's, not the device's.
TEST(Deadline, AListenerSlowerThanTheDeadlineDoesNotEndTheCall) {
  tw_test::VirtualDevices devices({tw_test::sampleDevice()});
  Setting deadline("TARNWICK_DEADLINE_SECONDS", std::to_string(kDeadlineSeconds));
  FakeJvm jvm;
  int callbacks = 0;
  jobject listener = ListenerBuilder(jvm, "SizeListener")
                         .method("recordSize", kRecordSize,
                                 [&](const CallRecord&) {
                                   if (++callbacks == 1) std::this_thread::sleep_for(2 * kDeadline);
                                 })
                         .build();
  Lines lines;
  {
    tw_test::StdoutCapture capture;
    jvm.invoke(Java_DeviceBattery_getMediaDirectorySizes, jvm.newString(tw_test::kSampleUdid),
               listener);
    lines = capture.lines();
  }
  EXPECT_GT(callbacks, 1) << "the walk went on after the slow callback";
  for (const std::string& line : lines) EXPECT_EQ(line.find("ERROR"), std::string::npos) << line;
  EXPECT_TRUE(jvm.clean());
}

// A rogue worker (rogue_holds.cpp) in place of the real one, running deletePath.
class RogueCall {
 public:
  RogueCall(const char* rogue, milliseconds claims)
      : worker_("TARNWICK_WORKER", TW_ROGUE_WORKER),
        case_("TW_ROGUE_CASE", rogue),
        claims_("TW_ROGUE_CLAIM_MS", std::to_string(claims.count())),
        deadline_("TARNWICK_DEADLINE_SECONDS", std::to_string(kDeadlineSeconds)) {}

  jint run(FakeJvm& jvm, Lines* lines) {
    jobject listener =
        ListenerBuilder(jvm, "DeleteListener").method("recordDelete", kRecordDelete).build();
    const auto started = steady_clock::now();
    tw_test::StdoutCapture capture;
    const jint result =
        jvm.invoke(Java_DeviceBattery_deletePath, jvm.newString(tw_test::kSampleUdid),
                   jvm.newString("/DCIM"), listener);
    took_ = steady_clock::now() - started;
    *lines = capture.lines();
    return result;
  }
  steady_clock::duration took() const { return took_; }

 private:
  Setting worker_, case_, claims_, deadline_;
  steady_clock::duration took_{};
};

struct Hold {
  const char* rogue;
  milliseconds claims;  // how long it first claims growing totals
};

void PrintTo(const Hold& hold, std::ostream* out) { *out << hold.rogue; }

class HeldCall : public testing::TestWithParam<Hold> {};

TEST_P(HeldCall, EndsAtTheDeadlineWithItsLineAndLeavesNothing) {
  const Hold& hold = GetParam();
  const int descriptorsBefore = openDescriptors();
  RogueCall call(hold.rogue, hold.claims);
  FakeJvm jvm;
  Lines lines;
  EXPECT_EQ(call.run(jvm, &lines), -1);
  EXPECT_GE(call.took(), hold.claims + kDeadline);
  EXPECT_LT(call.took(), hold.claims + kDeadline + kMargin);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "ERROR: deletePath ended: the device sent nothing for 1 s");
  EXPECT_TRUE(jvm.clean());
  EXPECT_TRUE(childrenOf(getpid()).empty());
  EXPECT_EQ(openDescriptors(), descriptorsBefore);
}

INSTANTIATE_TEST_SUITE_P(Rogue, HeldCall,
                         testing::Values(Hold{"RequestsWithoutReadingReplies", milliseconds(0)},
                                         Hold{"ConsoleWithoutReadingReplies", milliseconds(0)},
                                         Hold{"ReadsWithoutAnswering", milliseconds(0)},
                                         Hold{"ClaimsThatDoNotGrow", milliseconds(0)},
                                         Hold{"ClaimsThatShrink", milliseconds(0)},
                                         Hold{"ClaimsThatStop", milliseconds(1500)}),
                         [](const auto& info) { return std::string(info.param.rogue); });

// The limit of what the calling side can know: a worker taken over by its device can claim
// bytes that never came, and so keep its own call for as long as it claims them.
TEST(RogueClaims, GrowingTotalsKeepTheCallPastTheDeadline) {
  constexpr auto kClaims = 3 * kDeadline;
  RogueCall call("ClaimsThatGrow", kClaims);
  FakeJvm jvm;
  Lines lines;
  EXPECT_EQ(call.run(jvm, &lines), 0) << "the result it gave at the end";
  EXPECT_GE(call.took(), kClaims);
  EXPECT_EQ(lines, Lines{});
  EXPECT_TRUE(jvm.clean());
  EXPECT_TRUE(noChildWithin(std::chrono::seconds(2)));
}

// A worker's result, once whole and checked, is the call's at once, whatever the worker does
// next; the worker is reaped all the same, and one that does not exit is killed after the grace.
struct AfterTheResult {
  const char* rogue;
  milliseconds reapedWithin;
};

void PrintTo(const AfterTheResult& after, std::ostream* out) { *out << after.rogue; }

class PastItsResult : public testing::TestWithParam<AfterTheResult> {};

TEST_P(PastItsResult, TheCallKeepsItsResultAndTheWorkerIsReaped) {
  const int descriptorsBefore = openDescriptors();
  RogueCall call(GetParam().rogue, milliseconds(0));
  FakeJvm jvm;
  Lines lines;
  EXPECT_EQ(call.run(jvm, &lines), 0);
  EXPECT_LT(call.took(), kMargin) << "the native did not wait for the worker's end";
  EXPECT_EQ(lines, Lines{});
  EXPECT_TRUE(jvm.clean());
  EXPECT_TRUE(noChildWithin(GetParam().reapedWithin));
  EXPECT_EQ(openDescriptors(), descriptorsBefore);
}

// The grace a worker has to exit past its result (call_lifecycle.cpp), and time to reap it.
constexpr milliseconds kExitGrace(5000);
INSTANTIATE_TEST_SUITE_P(Rogue, PastItsResult,
                         testing::Values(AfterTheResult{"ResultThenCrash", milliseconds(2000)},
                                         AfterTheResult{"ResultThenFail", milliseconds(2000)},
                                         AfterTheResult{"ResultThenHang", kExitGrace + kMargin}),
                         [](const auto& info) { return std::string(info.param.rogue); });

TEST(RogueResults, ManyCallsInARowLeaveNoZombie) {
  for (int i = 0; i < 40; ++i) {
    RogueCall call("ClaimsThatGrow", milliseconds(0));
    FakeJvm jvm;
    Lines lines;
    ASSERT_EQ(call.run(jvm, &lines), 0) << "call " << i;
  }
  EXPECT_TRUE(noChildWithin(std::chrono::seconds(2)));
}

}  // namespace
}  // namespace fakejni
