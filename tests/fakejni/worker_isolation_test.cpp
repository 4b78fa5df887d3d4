// The worker process of every native, seen from the calling process: a worker that dies or
// stalls ends its call with one line and the failure result, leaving no process, descriptor or
// JNI reference behind; a worker that cannot start fails the same way; the console lines and
// callbacks are the same as in-process; a worker whose caller is killed stops.
#include <DeviceBattery.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <org_tarnwick_device_Natives.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fake_jvm.h"
#include "native_harness.h"
#include "support/stdout_capture.h"
#include "support/temp_directory.h"
#include "support/virtual_device.h"
#include "transfer_harness.h"
#include "worker_probe.h"

namespace fakejni {
namespace {

using std::chrono::steady_clock;
using Lines = std::vector<std::string>;

constexpr char kRecordSize[] = "(Ljava/lang/String;J)V";
constexpr char kRecordDelete[] = "(Ljava/lang/String;)V";

// The calling process's one worker, killed as a crash in the device stack would end it.
void killTheWorker() {
  const std::vector<ProcessFacts> children = childrenOf(getpid());
  ASSERT_EQ(children.size(), 1u) << "one worker per call";
  EXPECT_EQ(children[0].command, "tarnwick-worker");
  kill(children[0].pid, SIGKILL);
}

bool startsWith(const std::string& text, const std::string& prefix) {
  return text.rfind(prefix, 0) == 0;
}

// The natives that call back, each with a listener whose every call runs body.
struct ListenerNative {
  std::string name;
  std::function<jint(FakeJvm&, CallbackBody body, const std::string& output)> run;
  jint failure;  // the result when the worker dies
};

std::vector<ListenerNative> listenerNatives() {
  auto sizes = [](FakeJvm& jvm, CallbackBody body, const std::string&) {
    jobject listener =
        ListenerBuilder(jvm, "SizeListener").method("recordSize", kRecordSize, body).build();
    jvm.invoke(Java_DeviceBattery_getMediaDirectorySizes, jvm.newString(tw_test::kSampleUdid),
               listener);
    return 0;
  };
  auto removal = [](FakeJvm& jvm, CallbackBody body, const std::string&) {
    jobject listener =
        ListenerBuilder(jvm, "DeleteListener").method("recordDelete", kRecordDelete, body).build();
    return jvm.invoke(Java_DeviceBattery_deletePath, jvm.newString(tw_test::kSampleUdid),
                      jvm.newString("/DCIM"), listener);
  };
  auto transfer = [](FakeJvm& jvm, CallbackBody body, const std::string& output) {
    jobject listener = ListenerBuilder(jvm, "ProgressListener")
                           .method("progressCallbackMessage", "(Ljava/lang/String;)V", body)
                           .method("progressCallbackPercent", "(D)V", body)
                           .build();
    return runTransfer(jvm, tw_test::kSampleUdid, output, listener);
  };
  return {{"getMediaDirectorySizes", sizes, 0},
          {"deletePath", removal, -1},
          {"transferSysDiagnose", transfer, -3}};
}

void PrintTo(const ListenerNative& native, std::ostream* out) { *out << native.name; }

class WorkerOfListenerNative : public testing::TestWithParam<ListenerNative> {
 protected:
  tw_test::VirtualDevices devices{{tw_test::sampleDevice()}};
  tw_test::TempDirectory output;
};

TEST_P(WorkerOfListenerNative, KilledMidCallEndsTheCallWithItsLineAndLeavesNothing) {
  const ListenerNative& native = GetParam();
  const int descriptorsBefore = openDescriptors();
  int callbacks = 0;
  Lines lines;
  jint result;
  FakeJvm jvm;
  {
    tw_test::StdoutCapture capture;
    result = native.run(
        jvm,
        [&](const CallRecord&) {
          if (++callbacks == 1) killTheWorker();
        },
        output.path() + "/archives");
    lines = capture.lines();
  }
  EXPECT_EQ(callbacks, 1) << "no callback after the worker's death";
  EXPECT_EQ(result, native.failure);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "ERROR: " + native.name +
                              " failed: its worker process was killed by signal 9 (Killed)");
  EXPECT_TRUE(jvm.clean()) << "what the worker held in the VM is given back";
  EXPECT_TRUE(devices.allClosed());
  EXPECT_TRUE(childrenOf(getpid()).empty()) << "the worker is reaped";
  EXPECT_EQ(openDescriptors(), descriptorsBefore);

  FakeJvm next;
  tw_test::StdoutCapture capture;
  next.invoke(Java_DeviceBattery_printMediaDirectory, next.newString(tw_test::kSampleUdid));
  const Lines after = capture.lines();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_TRUE(startsWith(after[0], "entire media dir is: ")) << "the next call works";
}

// What a call did as the calling process sees it: console lines and callbacks interleaved, each
// callback with what had been flushed before it, then what the call left unflushed; its result,
// the fallible JNI calls made on the env and the exception it left pending.
struct Seen {
  std::vector<std::string> events;
  jint result = 0;
  int fallibleCalls = 0;
  std::string pending;
};

Seen consoleAndCallbacks(const ListenerNative& native, const std::string& dir, int failAt = 0) {
  Seen seen;
  FakeJvm jvm;
  jvm.setFault({failAt});
  tw_test::StdoutCapture capture;
  seen.result = native.run(
      jvm,
      [&](const CallRecord& call) {
        seen.events.push_back("flushed: " + capture.flushedText());
        std::string text = "callback " + call.method;
        for (const Argument& argument : call.args) {
          text += " " + (argument.type == 'L'   ? argument.text
                         : argument.type == 'D' ? std::to_string(argument.real)
                                                : std::to_string(argument.integer));
        }
        seen.events.push_back(text);
      },
      dir);
  seen.events.push_back("flushed: " + capture.flushedText());
  seen.events.push_back("unflushed: " + capture.text());
  seen.fallibleCalls = jvm.fallibleCalls();
  seen.pending = jvm.pendingExceptionClass();
  EXPECT_TRUE(jvm.clean());
  return seen;
}

class WorkerAgainstInProcess : public WorkerOfListenerNative {
 protected:
  Seen inBothModes(int failAt, Seen* inProcess) {
    {
      Setting isolation("TARNWICK_ISOLATION", "off");
      *inProcess = consoleAndCallbacks(GetParam(), dir(), failAt);
    }
    devices.sim().forget_lasting_state();  // what was removed is back
    std::filesystem::remove_all(dir());
    Seen worker = consoleAndCallbacks(GetParam(), dir(), failAt);
    devices.sim().forget_lasting_state();
    std::filesystem::remove_all(dir());
    return worker;
  }
  std::string dir() const { return output.path() + "/archives"; }
};

TEST_P(WorkerAgainstInProcess, LinesAndCallbacksComeInTheOrderOfTheInProcessMode) {
  Seen inProcess;
  const Seen worker = inBothModes(0, &inProcess);
  EXPECT_GT(inProcess.events.size(), 4u) << "the call reported something";
  EXPECT_EQ(worker.events, inProcess.events);
  EXPECT_EQ(worker.result, inProcess.result);
  EXPECT_EQ(worker.fallibleCalls, inProcess.fallibleCalls);
}

// The worker waits for neither its callbacks' strings nor its listener's class: where one cannot
// be made, its next answered request reads as the failure. The call must end as in-process: the
// same lines, callbacks, JNI allocations, result and pending exception, whichever call fails.
TEST_P(WorkerAgainstInProcess, EveryFallibleJniCallFailedInTurnEndsTheCallAsInProcess) {
  Seen unfaulted;
  inBothModes(0, &unfaulted);
  ASSERT_GT(unfaulted.fallibleCalls, 2);
  for (int k = 1; k <= unfaulted.fallibleCalls; ++k) {
    SCOPED_TRACE("fallible JNI call " + std::to_string(k) + " of " +
                 std::to_string(unfaulted.fallibleCalls));
    Seen inProcess;
    const Seen worker = inBothModes(k, &inProcess);
    ASSERT_FALSE(inProcess.pending.empty());
    EXPECT_EQ(worker.events, inProcess.events);
    EXPECT_EQ(worker.result, inProcess.result);
    EXPECT_EQ(worker.fallibleCalls, inProcess.fallibleCalls);
    EXPECT_EQ(worker.pending, inProcess.pending);
  }
}

INSTANTIATE_TEST_SUITE_P(Natives, WorkerAgainstInProcess, testing::ValuesIn(listenerNatives()),
                         [](const auto& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(Natives, WorkerOfListenerNative, testing::ValuesIn(listenerNatives()),
                         [](const auto& info) { return info.param.name; });

std::vector<int> cpusOf(pid_t pid) {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (sched_getaffinity(pid, sizeof set, &set) != 0) return cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

// The calling thread and its worker share one CPU while the call lasts, and the thread gets the
// CPUs it had back: a thread left bound would run the application on one CPU after the call.
TEST(WorkerPlacement, TheThreadAndItsWorkerShareOneCpuUntilTheCallEnds) {
  tw_test::VirtualDevices devices({tw_test::sampleDevice()});
  std::thread([] {
    // The thread on at most two of its CPUs, so that a mask of its own is what comes back.
    std::vector<int> given = cpusOf(0);
    given.resize(std::min<size_t>(given.size(), 2));
    cpu_set_t set;
    CPU_ZERO(&set);
    for (const int cpu : given) CPU_SET(cpu, &set);
    ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
    std::vector<int> thread, worker;
    FakeJvm jvm;
    jobject listener = ListenerBuilder(jvm, "SizeListener")
                           .method("recordSize", kRecordSize,
                                   [&](const CallRecord&) {
                                     if (!thread.empty()) return;
                                     thread = cpusOf(0);
                                     const std::vector<ProcessFacts> children =
                                         childrenOf(getpid());
                                     if (children.size() == 1) worker = cpusOf(children[0].pid);
                                   })
                           .build();
    {
      tw_test::StdoutCapture quiet;
      jvm.invoke(Java_DeviceBattery_getMediaDirectorySizes, jvm.newString(tw_test::kSampleUdid),
                 listener);
    }
    ASSERT_EQ(thread.size(), 1u);
    EXPECT_NE(std::find(given.begin(), given.end(), thread[0]), given.end());
    EXPECT_EQ(worker, thread);
    EXPECT_EQ(cpusOf(0), given);
  }).join();
}

// A device that reads a request and never answers: the call ends at the deadline, at the first,
// a middle and the last request the call makes of its counter.
class StalledDevice : public testing::TestWithParam<NativeCase> {};

constexpr int kDeadlineSeconds = 1;
// What a stalled call may take beyond its deadline: the watch's interval and the reaping, with
// room for a loaded two-core machine.
constexpr auto kDeadlineMargin = std::chrono::seconds(3);

TEST_P(StalledDevice, EndsTheCallAtTheDeadlineWithItsLine) {
  const NativeCase& native = GetParam();
  const std::string counter = native.name == "getDeviceUDIDs" ? "" : native.udid;
  const std::string name = native.name.substr(0, native.name.find(' '));
  tw_test::VirtualDevices devices({tw_test::sampleDevice()});
  devicesim::Simulator& sim = devices.sim();
  Setting deadline("TARNWICK_DEADLINE_SECONDS", std::to_string(kDeadlineSeconds));
  {
    FakeJvm unfaulted;
    sim.set_request_fault(counter, devicesim::RequestFault{});
    ASSERT_FALSE(quietly([&] { return native.run(unfaulted); }).failed);
  }
  const int requests = sim.request_count(counter);
  ASSERT_GE(requests, 1);
  for (const int k : {1, (requests + 1) / 2, requests}) {
    SCOPED_TRACE("stalled at request " + std::to_string(k) + " of " + std::to_string(requests));
    sim.forget_lasting_state();
    sim.set_request_fault(counter, devicesim::RequestFault{k, devicesim::FailMode::Stall});
    ASSERT_TRUE(devices.allClosed()) << "the virtual device's sockets are counted too";
    const int descriptorsBefore = openDescriptors();
    FakeJvm jvm;
    Lines lines;
    Outcome outcome;
    const auto started = steady_clock::now();
    {
      tw_test::StdoutCapture capture;
      outcome = native.run(jvm);
      lines = capture.lines();
    }
    const auto took = steady_clock::now() - started;
    EXPECT_GE(took, std::chrono::seconds(kDeadlineSeconds));
    EXPECT_LT(took, std::chrono::seconds(kDeadlineSeconds) + kDeadlineMargin);
    EXPECT_TRUE(outcome.failed);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "ERROR: " + name + " ended: the device sent nothing for 1 s");
    EXPECT_TRUE(jvm.clean());
    EXPECT_TRUE(devices.allClosed()) << "the stalled connection closed with its worker";
    EXPECT_TRUE(childrenOf(getpid()).empty());
    EXPECT_EQ(openDescriptors(), descriptorsBefore);
  }
}

std::vector<NativeCase> stalledNatives() {
  std::vector<NativeCase> chosen;
  for (NativeCase& native : jniNatives()) {
    for (const char* name : {"getDeviceUDIDs", "getDeviceInfo", "getMediaDirectorySizes",
                             "getAppIcon", "transferSysDiagnose"}) {
      if (native.name == name) chosen.push_back(native);
    }
  }
  return chosen;
}

INSTANTIATE_TEST_SUITE_P(Natives, StalledDevice, testing::ValuesIn(stalledNatives()),
                         [](const auto& info) { return testName(info.param.name); });

TEST(WorkerProgram, MissingOrNotExecutableGivesItsLineAndTheFailureResult) {
  tw_test::VirtualDevices devices({tw_test::sampleDevice()});
  tw_test::TempDirectory directory;
  const std::string plainFile = directory.path() + "/tarnwick-worker";
  std::ofstream(plainFile) << "not a program\n";
  chmod(plainFile.c_str(), 0644);
  const struct {
    std::string program, reason;
  } cases[] = {{directory.path() + "/missing/tarnwick-worker", std::strerror(ENOENT)},
               {plainFile, std::strerror(EACCES)}};
  for (const auto& [program, reason] : cases) {
    SCOPED_TRACE(program);
    Setting worker("TARNWICK_WORKER", program);
    const int descriptorsBefore = openDescriptors();
    FakeJvm jvm;
    jbyteArray info;
    Lines lines;
    {
      tw_test::StdoutCapture capture;
      info = jvm.invoke(Java_DeviceBattery_getDeviceInfo, jvm.newString(tw_test::kSampleUdid));
      lines = capture.lines();
    }
    EXPECT_EQ(info, nullptr);
    EXPECT_EQ(lines, Lines{"ERROR: getDeviceInfo failed: cannot start its worker " + program +
                           ": " + reason});
    EXPECT_TRUE(jvm.clean());
    EXPECT_TRUE(childrenOf(getpid()).empty());
    EXPECT_EQ(openDescriptors(), descriptorsBefore);
    EXPECT_EQ(devices.sim().request_count(tw_test::kSampleUdid), 0) << "no device was touched";
  }
}

// A worker that breaks the protocol (a subverted one): the calling process checks every handle,
// kind and length before it acts, ends the call with its line and failure result, and leaves
// nothing behind.
TEST(WorkerProgram, ABrokenProtocolEndsTheCallWithoutActingOnIt) {
  tw_test::VirtualDevices devices({tw_test::sampleDevice()});
  Setting worker("TARNWICK_WORKER", TW_ROGUE_WORKER);
  for (const char* rogue :
       {"UnknownHandle", "StringCharsOfAClass", "MethodOnAnotherObject", "HandleOfAnArgument",
        "HandleInUse", "HandleBeyondTheTable", "OverlongMessage", "CutMessage",
        "ResultOfAnotherKind", "MalformedDeviceBytes"}) {
    SCOPED_TRACE(rogue);
    Setting misbehaviour("TW_ROGUE_CASE", rogue);
    const int descriptorsBefore = openDescriptors();
    FakeJvm jvm;
    jobject listener =
        ListenerBuilder(jvm, "DeleteListener").method("recordDelete", kRecordDelete).build();
    jint result;
    Lines lines;
    {
      tw_test::StdoutCapture capture;
      result = jvm.invoke(Java_DeviceBattery_deletePath, jvm.newString(tw_test::kSampleUdid),
                          jvm.newString("/DCIM"), listener);
      lines = capture.lines();
    }
    EXPECT_EQ(result, -1);
    EXPECT_EQ(lines, Lines{"ERROR: deletePath failed: its worker process broke off the call"});
    EXPECT_TRUE(jvm.callsOf(listener).empty());
    EXPECT_TRUE(jvm.clean()) << "what the call made is deleted";
    EXPECT_TRUE(childrenOf(getpid()).empty());
    EXPECT_EQ(openDescriptors(), descriptorsBefore);
  }
}

// The first worker the process at pid started, once it has one (within 20 s: a worker under the
// sanitizers on a loaded two-core machine takes seconds to start).
std::optional<ProcessFacts> workerOf(pid_t pid) {
  for (int tries = 0; tries < 2000; ++tries) {
    for (const ProcessFacts& child : childrenOf(pid)) {
      if (child.command == "tarnwick-worker") return child;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

// The caller's process killed (the VM gone) while its worker waits on a device that never
// answers: the worker goes with it instead of working on alone. A call's worker and a session's
// alike, though a session's is not tied to the thread that opened it.
void expectWorkerStopsWithKilledCaller(const std::function<void(FakeJvm&)>& call) {
  tw_test::VirtualDevices devices({tw_test::sampleDevice()});
  devices.sim().set_request_fault(tw_test::kSampleUdid,
                                  devicesim::RequestFault{1, devicesim::FailMode::Stall});
  std::fflush(stdout);
  const pid_t caller = fork();
  ASSERT_GE(caller, 0);
  if (caller == 0) {
    FakeJvm jvm;
    call(jvm);
    _exit(0);
  }
  const std::optional<ProcessFacts> worker = workerOf(caller);
  // Until the device has the request, the worker may still be starting.
  for (int tries = 0; tries < 500 && devices.sim().request_count(tw_test::kSampleUdid) < 1;
       ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(caller, SIGKILL);
  int status = 0;
  waitpid(caller, &status, 0);
  ASSERT_TRUE(worker) << "the caller started no worker";
  EXPECT_TRUE(stopsWithin2s(worker->pid)) << "the worker outlived its caller by 2 s";
  EXPECT_TRUE(devices.allClosed());
}

TEST(WorkerProgram, StopsWhenItsCallerIsKilled) {
  expectWorkerStopsWithKilledCaller([](FakeJvm& jvm) {
    jvm.invoke(Java_DeviceBattery_getDeviceInfo, jvm.newString(tw_test::kSampleUdid));
  });
}

TEST(WorkerProgram, SessionStopsWhenItsCallerIsKilled) {
  expectWorkerStopsWithKilledCaller([](FakeJvm& jvm) {
    jvm.invoke(Java_org_tarnwick_device_Natives_sessionOpen, jvm.newString(tw_test::kSampleUdid));
  });
}

// A session opened on a thread that then ends (a pool's thread, a UI's worker thread) serves the
// calls that other threads make of it until it is closed.
TEST(WorkerProgram, SessionOutlivesTheThreadThatOpenedIt) {
  tw_test::VirtualDevices devices({tw_test::sampleDevice()});
  jlong session = -1;
  std::thread([&session] {
    FakeJvm jvm;
    session = jvm.invoke(Java_org_tarnwick_device_Natives_sessionOpen,
                         jvm.newString(tw_test::kSampleUdid));
    EXPECT_TRUE(jvm.clean());
  }).join();
  ASSERT_GT(session, 0);
  const std::optional<ProcessFacts> worker = workerOf(getpid());
  ASSERT_TRUE(worker);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // as a thread-tied worker would die
  std::thread([session] {
    FakeJvm jvm;
    jbyteArray domain = jvm.invoke(Java_org_tarnwick_device_Natives_sessionDomain, session,
                                   jvm.newString("com.apple.mobile.battery"));
    EXPECT_NE(domain, nullptr) << "the session's worker served the call";
    jvm.invoke(Java_org_tarnwick_device_Natives_sessionClose, session);
    EXPECT_TRUE(jvm.clean());
  }).join();
  EXPECT_TRUE(stopsWithin2s(worker->pid)) << "closing the session ends its worker";
  EXPECT_TRUE(childrenOf(getpid()).empty()) << "and reaps it";
  EXPECT_TRUE(devices.allClosed());
}

}  // namespace
}  // namespace fakejni
