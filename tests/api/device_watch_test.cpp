// Devices.watch end to end in the test process's VM (-Xcheck:jni), in both modes: devices the
// test attaches to and detaches from the virtual device, a watch worker killed mid-watch, and a
// usbmuxd that stops and comes back with other devices. Every wait is for an event, bounded.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "jvm/jvm_fixture.h"
#include "support/temp_directory.h"
#include "support/virtual_device.h"

namespace tw_test {
namespace {

constexpr char kProbe[] = "org/tarnwick/device/WatchProbe";
constexpr char kIpadUdid[] = "fedcba9876543210fedcba9876543210fedcba98";
// How long an event may take to come: far beyond what one takes, so only a lost one waits it out.
constexpr char kEventWait[] = "5000";
// How long the watch is given to tell of something that did not happen.
constexpr char kQuietWait[] = "300";

bool inProcess() {
  const char* isolation = std::getenv("TARNWICK_ISOLATION");
  return isolation && std::string(isolation) == "off";
}

std::string attached(const std::string& udid) { return "attached " + udid + " usb"; }
std::string detached(const std::string& udid) { return "detached " + udid + " usb"; }

// The children of this process, by pid.
std::set<pid_t> children() {
  std::set<pid_t> found;
  DIR* proc = opendir("/proc");
  if (!proc) return found;
  while (dirent* entry = readdir(proc)) {
    const pid_t pid = pid_t(std::atoi(entry->d_name));
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    const size_t end = text.rfind(')');
    int parent = 0;
    char state = 0;
    if (end != std::string::npos &&
        std::sscanf(text.c_str() + end + 1, " %c %d", &state, &parent) == 2 && parent == getpid() &&
        state != 'Z') {
      found.insert(pid);
    }
  }
  closedir(proc);
  return found;
}

bool isForkServer(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/cmdline");
  std::string cmdline((std::istreambuf_iterator<char>(file)), {});
  return cmdline.find("--fork-server") != std::string::npos;
}

// The children once the first call's worker is reaped (after its result, on the library's own
// thread) and the fork server it started is up: the server alone, or what there is after 5 s.
std::set<pid_t> forkServerAlone() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::set<pid_t> now = children();
  while (!(now.size() == 1 && isForkServer(*now.begin())) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    now = children();
  }
  return now;
}

class DeviceWatchTest : public JvmTest {
 protected:
  void TearDown() override {
    if (started_) probe("close", "()V");
    simulator_.reset();
    JvmTest::TearDown();
  }

  std::string probe(const char* name, const char* signature, std::vector<std::string> args = {}) {
    return callProbe(env, kProbe, name, signature, args);
  }

  // A virtual usbmuxd on the test's own socket path, which a restart takes over again.
  devicesim::Simulator& startUsbmuxd(std::vector<devicesim::DeviceDescription> devices) {
    simulator_.reset();
    simulator_ = std::make_unique<devicesim::Simulator>(socket_, std::move(devices));
    simulator_->start();
    setenv("USBMUXD_SOCKET_ADDRESS", simulator_->socket_address().c_str(), 1);
    return *simulator_;
  }
  void stopUsbmuxd() { simulator_.reset(); }

  void startWatch(const char* mode = "records", const std::string& address = "") {
    ASSERT_EQ(probe("start", "(Ljava/lang/String;Ljava/lang/String;)V", {address, mode}), "");
    started_ = true;
  }
  std::string next(const char* wait = kEventWait) {
    return probe("next", "(Ljava/lang/String;)Ljava/lang/String;", {wait});
  }
  std::string nextWarning(const char* wait = kEventWait) {
    return probe("nextWarning", "(Ljava/lang/String;)Ljava/lang/String;", {wait});
  }
  void closeWatch() {
    EXPECT_EQ(probe("close", "()V"), "");
    started_ = false;
  }

  TempDirectory directory_{"tw-watch-"};
  const std::string socket_ = directory_.path() + "/usbmuxd.sock";
  std::unique_ptr<devicesim::Simulator> simulator_;
  bool started_ = false;
};

TEST_F(DeviceWatchTest, TellsThePresentDevicesThenEachAttachAndDetachOnItsOwnThread) {
  devicesim::Simulator& sim = startUsbmuxd({sampleDevice()});
  const std::set<pid_t> before = children();
  startWatch();
  EXPECT_EQ(next(), attached(kSampleUdid));
  sim.attach(secondDevice());
  EXPECT_EQ(next(), attached(kIpadUdid));
  ASSERT_TRUE(sim.detach(kSampleUdid));
  EXPECT_EQ(next(), detached(kSampleUdid));
  sim.attach(sampleDevice());
  EXPECT_EQ(next(), attached(kSampleUdid));
  EXPECT_EQ(next(kQuietWait), "none");
  EXPECT_EQ(probe("threads", "()Ljava/lang/String;"), "tarnwick-device-watch daemon");
  closeWatch();
  // The worker is gone once close returns; the fork server, if this call started it, stays.
  std::set<pid_t> after = children();
  for (pid_t pid : after) {
    EXPECT_TRUE(before.count(pid) || after.size() == before.size() + 1) << pid;
  }
  sim.attach(numberedDevices(1).front());
  EXPECT_EQ(next(kQuietWait), "none");
  EXPECT_EQ(nextWarning("0"), "none");
}

TEST_F(DeviceWatchTest, AWorkerKilledMidWatchIsReplacedAndNothingIsLostOrToldTwice) {
  if (inProcess()) GTEST_SKIP() << "no worker in-process";
  devicesim::Simulator& sim = startUsbmuxd({sampleDevice()});
  // A first call starts the fork server, so that the watch's worker is the one new child.
  callStatic(env, "getDeviceUDIDs", "()[Ljava/lang/String;");
  takeJvmOutput();
  const std::set<pid_t> before = forkServerAlone();
  startWatch();
  EXPECT_EQ(next(), attached(kSampleUdid));
  std::vector<pid_t> added;
  for (pid_t pid : children()) {
    if (!before.count(pid)) added.push_back(pid);
  }
  ASSERT_EQ(added.size(), 1u);
  ASSERT_EQ(kill(added.front(), SIGKILL), 0);
  ASSERT_TRUE(sim.detach(kSampleUdid));
  sim.attach(secondDevice());
  EXPECT_EQ(next(), detached(kSampleUdid));
  EXPECT_EQ(next(), attached(kIpadUdid));
  EXPECT_EQ(next(kQuietWait), "none");
  const std::string warning = nextWarning();
  EXPECT_NE(warning.find("killed by signal 9"), std::string::npos) << warning;
  EXPECT_EQ(nextWarning("0"), "none");
  sim.attach(sampleDevice());  // the new worker listens
  EXPECT_EQ(next(), attached(kSampleUdid));
}

TEST_F(DeviceWatchTest, AUsbmuxdThatComesBackWithOtherDevicesLeavesOnlyThoseAttached) {
  startUsbmuxd({sampleDevice(), secondDevice()});
  startWatch();
  EXPECT_EQ(next(), attached(kSampleUdid));
  EXPECT_EQ(next(), attached(kIpadUdid));
  stopUsbmuxd();
  const std::string warning = nextWarning();
  EXPECT_NE(warning.find("usbmuxd"), std::string::npos) << warning;
  const devicesim::DeviceDescription third = numberedDevices(1).front();
  startUsbmuxd({secondDevice(), third});
  EXPECT_EQ(next(), detached(kSampleUdid));
  EXPECT_EQ(next(), attached(third.udid));
  EXPECT_EQ(next(kQuietWait), "none");  // the iPad stayed: neither gone nor new
  EXPECT_EQ(nextWarning("0"), "none");  // one record for the whole outage
  simulator_->attach(sampleDevice());
  EXPECT_EQ(next(), attached(kSampleUdid));
}

TEST_F(DeviceWatchTest, AListenerThatThrowsIsLoggedAndTheWatchGoesOn) {
  devicesim::Simulator& sim = startUsbmuxd({sampleDevice()});
  startWatch("throws");
  EXPECT_EQ(next(), attached(kSampleUdid));
  sim.attach(secondDevice());
  EXPECT_EQ(next(), attached(kIpadUdid));
  for (int thrown = 0; thrown < 2; ++thrown) {
    EXPECT_EQ(nextWarning(),
              "device watch: its listener threw; the watch goes on "
              "[listener's own failure]");
  }
}

TEST_F(DeviceWatchTest, CloseInsideTheListenerEndsTheWatchAfterThatCall) {
  devicesim::Simulator& sim = startUsbmuxd({sampleDevice()});
  startWatch("closes");
  EXPECT_EQ(next(), attached(kSampleUdid));
  EXPECT_EQ(next(), "closed");
  sim.attach(secondDevice());
  EXPECT_EQ(next(kQuietWait), "none");
  closeWatch();  // from outside too: it waits for the watch's end, which has come
  EXPECT_EQ(nextWarning("0"), "none");
}

// What a taken-over worker may send the watch: each ends that worker with one log record, and a
// worker that behaves is then started, which tells what is attached.
TEST_F(DeviceWatchTest, AnEventNoWorkerWouldSendEndsThatWorkerWithOneRecord) {
  if (inProcess()) GTEST_SKIP() << "no worker in-process";
  startUsbmuxd({sampleDevice()});
  const std::string udid = kSampleUdid;
  const struct {
    const char* what;
    std::string event;  // kind, UDID ("-" for none), connection
    const char* record;
  } cases[] = {
      {"UDID of control text", "2 no\x1b[2Judid 1", "sent a UDID of 10 characters that is none"},
      {"UDID past libusbmuxd's field", "2 " + udid + "0123 1",
       "sent a UDID of 44 characters that is none"},
      // Refused by the channel itself, before the sink.
      {"UDID past the call's strings", "2 " + udid + udid + " 1",
       "asked for a string of 80 bytes (at most 64)"},
      {"empty UDID", "2 - 1", "sent a UDID of 0 characters that is none"},
      {"unknown kind", "9 " + udid + " 1", "sent an event of kind 9;"},
      {"change before the list", "0 " + udid + " 1", "sent an event of kind 0 out of order"},
      {"unknown connection", "2 " + udid + " 7", "sent a connection type 7"},
      {"list end with a device", "3 " + udid + " 1",
       "sent an end of the device list with a device"},
  };
  setenv("TW_ROGUE_CASE", "WatchEvent", 1);
  for (const auto& wrong : cases) {
    SCOPED_TRACE(wrong.what);
    setenv("TW_ROGUE_WATCH_EVENT", wrong.event.c_str(), 1);
    setenv("TARNWICK_WORKER", TW_ROGUE_WORKER, 1);
    startWatch();
    const std::string record = nextWarning();
    unsetenv("TARNWICK_WORKER");
    EXPECT_NE(record.find(std::string("its worker process ") + wrong.record), std::string::npos)
        << record;
    EXPECT_EQ(next(), attached(kSampleUdid));
    EXPECT_EQ(nextWarning("0"), "none");
    closeWatch();
  }
  unsetenv("TW_ROGUE_CASE");
  unsetenv("TW_ROGUE_WATCH_EVENT");
}

// A watch of another usbmuxd than the process's own: its worker is handed the address, and its
// confinement admits that socket. The in-process mode cannot reach it without changing the
// address of every other call, and says so once.
TEST_F(DeviceWatchTest, AWatchOfAnotherUsbmuxdReachesItsAddress) {
  devicesim::Simulator& sim = startUsbmuxd({sampleDevice()});
  pointAtMissingDaemon();
  startWatch("records", sim.socket_address());
  if (inProcess()) {
    const std::string warning = nextWarning();
    EXPECT_NE(warning.find("reaches only this process's usbmuxd"), std::string::npos) << warning;
    EXPECT_EQ(next(kQuietWait), "none");
    return;
  }
  EXPECT_EQ(next(), attached(kSampleUdid));
  sim.attach(secondDevice());
  EXPECT_EQ(next(), attached(kIpadUdid));
  EXPECT_EQ(nextWarning("0"), "none");
}

}  // namespace
}  // namespace tw_test
