// The fork server of the library's own worker, seen from the calling process: each call's worker
// a fresh child of the caller, confined before its call; a server killed between calls replaced
// while the calls go on; nothing left running once the caller is killed mid-call; calls of many
// threads at once. Each test runs the library's own worker (a copy where the library looks for
// it), since a stand-in named by TARNWICK_WORKER is always spawned.
#include <DeviceBattery.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fake_jvm.h"
#include "support/stdout_capture.h"
#include "support/virtual_device.h"
#include "worker/fork_server.h"
#include "worker_probe.h"

namespace fakejni {
namespace {

constexpr int kServerStartMs = 5000;
constexpr char kCallerReport[] = "TW_FORK_SERVER_CALLER_REPORT";  // the pipe the caller tells on
constexpr char kRecordSize[] = "(Ljava/lang/String;J)V";

// The fields of /proc/<pid>/status that tell the confinement: NoNewPrivs, Seccomp (2: filter)
// and Seccomp_filters, the number of filters stacked.
std::map<std::string, std::string> confinementStatus(pid_t pid) {
  std::map<std::string, std::string> fields;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string name = line.substr(0, colon);
    if (name != "NoNewPrivs" && name != "Seccomp" && name != "Seccomp_filters") continue;
    fields[name] = line.substr(line.find_first_not_of(" \t", colon + 1));
  }
  return fields;
}

// The caller's workers but the server.
std::vector<ProcessFacts> callWorkers(pid_t server) {
  std::vector<ProcessFacts> workers;
  for (const ProcessFacts& child : childrenOf(getpid())) {
    if (child.pid != server && child.state != 'Z') workers.push_back(child);
  }
  return workers;
}

// Whether every child of the caller but the server, zombies included, is gone within 2 s: a
// worker past its result is reaped on the library's own thread.
bool workersReapedWithin2s(pid_t server) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (;;) {
    const std::vector<ProcessFacts> children = childrenOf(getpid());
    if (std::all_of(children.begin(), children.end(),
                    [server](const ProcessFacts& child) { return child.pid == server; })) {
      return true;
    }
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// getDeviceUDIDs traces its steps: the caller captures standard output (once for every thread:
// the capture is the process's).
bool listsTheSampleDevice(FakeJvm& jvm) {
  const jobjectArray udids = jvm.invoke(Java_DeviceBattery_getDeviceUDIDs);
  return udids && jvm.stringArray(udids) ==
                      std::vector<std::optional<std::string>>{std::string(tw_test::kSampleUdid)};
}

class ForkServer : public testing::Test {
 protected:
  // The server is started for a later call by the first one, which is spawned.
  pid_t serverAfterACall() {
    FakeJvm jvm;
    tw_test::StdoutCapture capture;
    EXPECT_TRUE(listsTheSampleDevice(jvm));
    return tw::worker::forkServerPid(kServerStartMs);
  }

  tw_test::VirtualDevices devices{{tw_test::sampleDevice()}};
  OwnWorkerCopy own;
  Setting standIn{"TARNWICK_WORKER", std::nullopt};
};

TEST_F(ForkServer, EachCallHasAFreshChildOfTheCallerConfinedAsASpawnedWorker) {
  const pid_t server = serverAfterACall();
  ASSERT_GT(server, 0);
  const auto serverStatus = confinementStatus(server);
  EXPECT_EQ(serverStatus.at("NoNewPrivs"), "1");
  // The first call's worker is reaped past its result, and its connections end, on threads of
  // their own: the count is taken once both are done.
  ASSERT_TRUE(workersReapedWithin2s(server));
  ASSERT_TRUE(devices.allClosed());
  const int descriptorsBefore = openDescriptors();
  std::set<pid_t> seen = {server};
  for (int call = 0; call < 3; ++call) {
    SCOPED_TRACE(call);
    std::vector<ProcessFacts> during;
    std::map<std::string, std::string> status;
    FakeJvm jvm;
    jobject listener = ListenerBuilder(jvm, "SizeListener")
                           .method("recordSize", kRecordSize,
                                   [&](const CallRecord&) {
                                     if (!during.empty()) return;
                                     during = callWorkers(server);
                                     if (!during.empty()) status = confinementStatus(during[0].pid);
                                   })
                           .build();
    {
      tw_test::StdoutCapture capture;
      jvm.invoke(Java_DeviceBattery_getMediaDirectorySizes, jvm.newString(tw_test::kSampleUdid),
                 listener);
    }
    EXPECT_TRUE(jvm.clean());
    ASSERT_EQ(during.size(), 1u) << "one worker for the call, beside the server";
    EXPECT_TRUE(seen.insert(during[0].pid).second) << "a process no earlier call had";
    EXPECT_EQ(during[0].parent, getpid()) << "the caller's own child, reaped by the caller";
    EXPECT_EQ(status["NoNewPrivs"], "1");
    if (serverStatus.at("Seccomp") == "2") {
      // The server's filter and the child's own, with the child's pid in it.
      EXPECT_EQ(status["Seccomp"], "2");
      EXPECT_EQ(std::stoi(status["Seccomp_filters"]),
                std::stoi(serverStatus.at("Seccomp_filters")) + 1);
    }
  }
  EXPECT_TRUE(workersReapedWithin2s(server)) << "every call's worker reaped";
  EXPECT_EQ(openDescriptors(), descriptorsBefore) << "no call's socket or pipe left open";
  EXPECT_EQ(tw::worker::forkServerPid(), server) << "one server for all of them";
}

TEST_F(ForkServer, KilledBetweenCallsTheNextCallWorksAndALaterOneHasANewServer) {
  const pid_t first = serverAfterACall();
  ASSERT_GT(first, 0);
  ASSERT_EQ(kill(first, SIGKILL), 0);
  ASSERT_TRUE(stopsWithin2s(first));
  FakeJvm jvm;
  tw_test::StdoutCapture capture;
  EXPECT_TRUE(listsTheSampleDevice(jvm)) << "the call that finds the server gone";
  const pid_t second = tw::worker::forkServerPid(kServerStartMs);
  ASSERT_GT(second, 0) << "a new server started";
  EXPECT_NE(second, first);
  EXPECT_TRUE(listsTheSampleDevice(jvm));
  EXPECT_TRUE(jvm.clean());
  EXPECT_EQ(tw::worker::forkServerPid(), second);
  EXPECT_TRUE(workersReapedWithin2s(second)) << "the killed server reaped, every worker too";
}

TEST_F(ForkServer, ThreadsCallingAtOnceEachHaveTheirOwnWorker) {
  const pid_t server = serverAfterACall();
  ASSERT_GT(server, 0);
  constexpr int kThreads = 16, kCalls = 4;
  std::vector<int> listed(kThreads, 0);
  tw_test::StdoutCapture capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&listed, t] {
      FakeJvm jvm;
      for (int call = 0; call < kCalls; ++call) listed[t] += listsTheSampleDevice(jvm);
      EXPECT_TRUE(jvm.clean());
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(listed, std::vector<int>(kThreads, kCalls));
  EXPECT_EQ(tw::worker::forkServerPid(), server) << "no request lost on the way";
  EXPECT_TRUE(workersReapedWithin2s(server));
}

// The caller killed (the VM gone) while its forked worker waits on a device that never answers:
// the worker and the server go with it. The caller is a fresh process of this program: a fork of
// the test's, whose other threads may hold a lock at the fork (the sanitizers' allocator's), may
// never get far.
TEST_F(ForkServer, NothingOutlivesTheCallerKilledMidCall) {
  devices.sim().set_request_fault(tw_test::kSampleUdid,
                                  devicesim::RequestFault{1, devicesim::FailMode::Stall});
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  std::vector<std::string> settings = {std::string(kCallerReport) + "=" + std::to_string(ready[1])};
  for (char** entry = environ; *entry; ++entry) settings.emplace_back(*entry);
  std::vector<char*> environment;
  for (std::string& setting : settings) environment.push_back(setting.data());
  environment.push_back(nullptr);
  // By its path: the library finds its worker beside it.
  std::string program = std::filesystem::read_symlink("/proc/self/exe");
  char filter[] = "--gtest_filter=ForkServerCaller.ServedThenStalled";
  char* arguments[] = {program.data(), filter, nullptr};
  std::fflush(stdout);
  const pid_t caller = fork();
  ASSERT_GE(caller, 0);
  if (caller == 0) {
    execve(program.c_str(), arguments, environment.data());
    _exit(127);
  }
  close(ready[1]);
  char told = 0;
  ASSERT_EQ(read(ready[0], &told, 1), 1);
  close(ready[0]);
  EXPECT_EQ(told, 'y') << "the caller's server started";
  for (int tries = 0; tries < 500 && devices.sim().request_count(tw_test::kSampleUdid) < 1;
       ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::vector<ProcessFacts> left = childrenOf(caller);
  kill(caller, SIGKILL);
  waitpid(caller, nullptr, 0);
  EXPECT_EQ(left.size(), 2u) << "the server and the stalled call's worker";
  for (const ProcessFacts& process : left) {
    EXPECT_TRUE(stopsWithin2s(process.pid)) << process.pid << " outlived its caller by 2 s";
  }
  EXPECT_TRUE(devices.allClosed());
}

// The caller of the test above, which runs it; the suite never does (tests/fakejni/CMakeLists.txt).
TEST(ForkServerCaller, ServedThenStalled) {
  const char* report = std::getenv(kCallerReport);
  if (!report) GTEST_SKIP() << "run by ForkServer.NothingOutlivesTheCallerKilledMidCall";
  unsetenv("TARNWICK_WORKER");  // the fake JNIEnv's support named the built worker
  FakeJvm jvm;
  tw_test::StdoutCapture capture;
  const bool listed = listsTheSampleDevice(jvm);
  // y: served by a server; l: the first call failed; s: no server started.
  const char told = !listed ? 'l' : tw::worker::forkServerPid(kServerStartMs) > 0 ? 'y' : 's';
  if (write(std::atoi(report), &told, 1) != 1) _exit(1);
  jvm.invoke(Java_DeviceBattery_getDeviceInfo, jvm.newString(tw_test::kSampleUdid));
  _exit(0);
}

}  // namespace
}  // namespace fakejni
