// The natives of org.tarnwick.device through the fake JNIEnv: each gives its DeviceBattery twin's
// result with the twin's console lines kept for the logger, and they and the device sessions
// stand every JNI fault and every device fault in turn, releasing everything.
#include <DeviceBattery.h>
#include <gtest/gtest.h>
#include <org_tarnwick_device_Natives.h>
#include <plist/plist.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "device/device_watch.h"
#include "fake_jvm.h"
#include "support/plist_text.h"
#include "support/stdout_capture.h"
#include "support/temp_directory.h"
#include "support/virtual_device.h"

namespace fakejni {
namespace {

using devicesim::FailMode;
using Lines = std::vector<std::string>;

constexpr char kBatteryDomain[] = "com.apple.mobile.battery";

// A run's results and console lines, one part per call, and whether a call failed.
struct CallRun {
  bool failed = false;
  std::string value;
  Lines lines;  // what takeConsoleLines gave
};

std::string textOf(FakeJvm& jvm, jobject text) { return text ? jvm.stringValue(text) : "(null)"; }

// Stops the run when the call failed or left an exception pending.
bool record(CallRun& run, FakeJvm& jvm, bool failed, const std::string& value) {
  run.value += value + "\n";
  run.failed |= failed || jvm.exceptionPending();
  return !run.failed;
}

void takeLines(CallRun& run, FakeJvm& jvm) {
  if (jvm.exceptionPending()) return;  // Java takes the lines only once the call has returned
  jobjectArray lines = jvm.invoke(Java_org_tarnwick_device_Natives_takeConsoleLines);
  for (const auto& line : jvm.stringArray(lines)) run.lines.push_back(line.value_or("(null)"));
  if (!lines) run.failed = true;
}

jstring sampleUdid(FakeJvm& jvm) { return jvm.newString(tw_test::kSampleUdid); }

struct TypedCase {
  std::string name;
  std::function<CallRun(FakeJvm&)> typed;
  // The DeviceBattery twin's result, for the cases that have one.
  std::function<std::string(FakeJvm&)> twin;
  // The simulator's request counter the call advances: the device's, or usbmuxd's ("").
  std::string counter = tw_test::kSampleUdid;
};

std::string domainText(FakeJvm& jvm, jbyteArray bytes) {
  if (!bytes) return "(null)";
  const std::vector<uint8_t> content = jvm.bytes(bytes);
  return tw_test::binaryPlistAsXml(std::vector<unsigned char>(content.begin(), content.end()));
}

// Java closes its session whatever the calls gave, once their exception is thrown.
void closeSession(FakeJvm& jvm, jlong session) {
  const bool pending = jvm.exceptionPending();
  const std::string exception = pending ? jvm.pendingExceptionClass() : "";
  jvm.clearException();
  jvm.invoke(Java_org_tarnwick_device_Natives_sessionClose, session);
  if (pending) jvm.throwNew(exception, "rethrown after the close");
}

// A session's calls, in the order DeviceSession.battery() and apps() make them, then its close.
CallRun sessionRun(FakeJvm& jvm) {
  CallRun run;
  const jlong session = jvm.invoke(Java_org_tarnwick_device_Natives_sessionOpen, sampleUdid(jvm));
  if (record(run, jvm, session <= 0, session > 0 ? "open" : "no session")) {
    record(run, jvm, false,
           tw_test::withoutClock(domainText(
               jvm, jvm.invoke(Java_org_tarnwick_device_Natives_sessionDomain, session, nullptr))));
    if (!run.failed) {
      jbyteArray battery = jvm.invoke(Java_org_tarnwick_device_Natives_sessionDomain, session,
                                      jvm.newString(kBatteryDomain));
      record(run, jvm, !battery, domainText(jvm, battery));
    }
    if (!run.failed) {
      jstring gauge = jvm.invoke(Java_org_tarnwick_device_Natives_sessionGasGauge, session);
      record(run, jvm, !gauge, textOf(jvm, gauge));
    }
    if (!run.failed) {
      jstring entry = jvm.invoke(Java_org_tarnwick_device_Natives_sessionRegistry, session,
                                 jvm.newString("AppleSmartBattery"), nullptr);
      record(run, jvm, !entry, textOf(jvm, entry));
    }
    if (!run.failed) {
      jstring apps = jvm.invoke(Java_org_tarnwick_device_Natives_sessionApps, session);
      record(run, jvm, !apps, textOf(jvm, apps));
    }
    closeSession(jvm, session);
  }
  takeLines(run, jvm);
  return run;
}

constexpr char kTextAndSize[] = "(Ljava/lang/String;J)V";

// The services a session starts from its own lockdown client: the layout, an icon into a file,
// a removal; then its close.
CallRun sessionServicesRun(FakeJvm& jvm) {
  CallRun run;
  tw_test::TempDirectory folder;
  const jlong session = jvm.invoke(Java_org_tarnwick_device_Natives_sessionOpen, sampleUdid(jvm));
  if (record(run, jvm, session <= 0, session > 0 ? "open" : "no session")) {
    jstring layout = jvm.invoke(Java_org_tarnwick_device_Natives_sessionLayout, session);
    record(run, jvm, !layout, layout ? "a layout" : "no layout");
    if (!run.failed) {
      const std::string icon = folder.path() + "/icon.png";
      jvm.invoke(Java_org_tarnwick_device_Natives_sessionIcon, session,
                 jvm.newString(tw_test::kSampleIconBundle), jvm.newString(icon.c_str()));
      const bool saved = access(icon.c_str(), F_OK) == 0;
      record(run, jvm, !saved, saved ? "an icon" : "no icon");
    }
    if (!run.failed) {
      jobject removed = ListenerBuilder(jvm, "RemovedPaths")
                            .method("recordDelete", "(Ljava/lang/String;)V")
                            .build();
      const jint result = jvm.invoke(Java_org_tarnwick_device_Natives_sessionDelete, session,
                                     jvm.newString("/Downloads"), removed);
      record(run, jvm, result != 0, std::to_string(jvm.callsOf(removed).size()) + " removed");
    }
    closeSession(jvm, session);
  }
  takeLines(run, jvm);
  return run;
}

// Device.MediaSizes: the directories' totals, and the files that only the typed walk reports.
jobject mediaSizes(FakeJvm& jvm) {
  return ListenerBuilder(jvm, "MediaSizes")
      .method("recordSize", kTextAndSize)
      .method("recordFile", kTextAndSize)
      .build();
}

// "method path size" for each callback, in order.
Lines callbacks(FakeJvm& jvm, jobject listener) {
  Lines calls;
  for (const CallRecord& call : jvm.callsOf(listener)) {
    calls.push_back(call.method + " " + call.args.at(0).text + " " +
                    std::to_string(call.args.at(1).integer));
  }
  return calls;
}

// A trust native's state number (0: trusted), or its failure.
template <jint (*Native)(JNIEnv*, jclass, jstring)>
CallRun trustRun(FakeJvm& jvm) {
  CallRun run;
  const jint state = jvm.invoke(Native, sampleUdid(jvm));
  record(run, jvm, state < 0, std::to_string(state));
  takeLines(run, jvm);
  return run;
}

std::vector<TypedCase> typedCases() {
  return {
      {"deviceUdids",
       [](FakeJvm& jvm) {
         CallRun run;
         jobjectArray udids = jvm.invoke(Java_org_tarnwick_device_Natives_deviceUdids);
         std::string value;
         for (const auto& udid : jvm.stringArray(udids)) value += udid.value_or("(null)") + ",";
         record(run, jvm, !udids, value);
         takeLines(run, jvm);
         return run;
       },
       [](FakeJvm& jvm) {
         jobjectArray udids = jvm.invoke(Java_DeviceBattery_getDeviceUDIDs);
         std::string value;
         for (const auto& udid : jvm.stringArray(udids)) value += udid.value_or("(null)") + ",";
         return value;
       },
       ""},
      {"deviceInfoForDomain",
       [](FakeJvm& jvm) {
         CallRun run;
         jbyteArray info = jvm.invoke(Java_org_tarnwick_device_Natives_deviceInfoForDomain,
                                      sampleUdid(jvm), jvm.newString(kBatteryDomain));
         record(run, jvm, !info, domainText(jvm, info));
         takeLines(run, jvm);
         return run;
       },
       [](FakeJvm& jvm) {
         return domainText(jvm, jvm.invoke(Java_DeviceBattery_getDeviceInfoForDomain,
                                           sampleUdid(jvm), jvm.newString(kBatteryDomain)));
       }},
      {"deviceName",
       [](FakeJvm& jvm) {
         CallRun run;
         jstring name = jvm.invoke(Java_org_tarnwick_device_Natives_deviceName, sampleUdid(jvm));
         record(run, jvm, !name, textOf(jvm, name));
         takeLines(run, jvm);
         return run;
       },
       {}},
      {"appInfo",
       [](FakeJvm& jvm) {
         CallRun run;
         jstring apps = jvm.invoke(Java_org_tarnwick_device_Natives_appInfo, sampleUdid(jvm));
         record(run, jvm, !apps, textOf(jvm, apps));
         takeLines(run, jvm);
         return run;
       },
       [](FakeJvm& jvm) {
         return textOf(jvm, jvm.invoke(Java_DeviceBattery_getAppInfo, sampleUdid(jvm)));
       }},
      {"appLayout",
       [](FakeJvm& jvm) {
         CallRun run;
         jstring layout = jvm.invoke(Java_org_tarnwick_device_Natives_appLayout, sampleUdid(jvm));
         record(run, jvm, !layout, textOf(jvm, layout));
         takeLines(run, jvm);
         return run;
       },
       [](FakeJvm& jvm) {
         return textOf(jvm, jvm.invoke(Java_DeviceBattery_getAppLayout, sampleUdid(jvm)));
       }},
      {"appIcon",
       [](FakeJvm& jvm) {
         static const tw_test::TempDirectory directory;
         const std::string path = directory.path() + "/icon.png";
         std::remove(path.c_str());
         CallRun run;
         jvm.invoke(Java_org_tarnwick_device_Natives_appIcon, sampleUdid(jvm),
                    jvm.newString(tw_test::kSampleIconBundle), jvm.newString(path));
         const auto content = tw_test::fileContent(path);
         record(run, jvm, !content, content ? std::to_string(content->size()) + " bytes" : "none");
         takeLines(run, jvm);
         return run;
       },
       {}},
      {"mediaDirectorySizes",
       [](FakeJvm& jvm) {
         CallRun run;
         jobject listener = mediaSizes(jvm);
         jvm.invoke(Java_org_tarnwick_device_Natives_mediaDirectorySizes, sampleUdid(jvm),
                    listener);
         const Lines calls = callbacks(jvm, listener);
         record(run, jvm, calls.empty(), std::to_string(calls.size()) + " reports");
         takeLines(run, jvm);
         return run;
       },
       {}},
      {"trust", trustRun<Java_org_tarnwick_device_Natives_trust>, {}},
      {"pair", trustRun<Java_org_tarnwick_device_Natives_pair>, {}},
      {"unpair", trustRun<Java_org_tarnwick_device_Natives_unpair>, {}},
      {"session", sessionRun, {}},
      {"sessionServices", sessionServicesRun, {}},
  };
}

class TypedNatives : public testing::TestWithParam<TypedCase> {};

// The same result as the twin, and the twin's console lines kept instead of printed, in both
// modes.
TEST_P(TypedNatives, TheTwinsResultWithItsLinesKept) {
  const TypedCase& native = GetParam();
  tw_test::VirtualDevices devices({tw_test::sampleDevice()});
  FakeJvm jvm;
  CallRun run;
  std::string printed;
  {
    tw_test::StdoutCapture capture;
    run = native.typed(jvm);
    printed = capture.text();
  }
  EXPECT_FALSE(run.failed) << run.value;
  EXPECT_TRUE(jvm.clean());
  EXPECT_TRUE(devices.allClosed());
  EXPECT_EQ(printed, "") << "a typed call printed";
  if (!native.twin) return;
  std::string twinResult;
  Lines twinLines;
  {
    tw_test::StdoutCapture capture;
    twinResult = native.twin(jvm);
    twinLines = capture.lines();
  }
  EXPECT_EQ(run.value, twinResult + "\n");
  EXPECT_EQ(run.lines, twinLines);
}

TEST_P(TypedNatives, EveryFallibleJniCallFailedInTurn) {
  const TypedCase& native = GetParam();
  tw_test::VirtualDevices devices({tw_test::sampleDevice()});
  FakeJvm unfaulted;
  CallRun expected;
  {
    tw_test::StdoutCapture quiet;
    expected = native.typed(unfaulted);
  }
  ASSERT_FALSE(expected.failed) << expected.value;
  const int calls = unfaulted.fallibleCalls();
  ASSERT_GT(calls, 0);
  for (int k = 1; k <= calls; ++k) {
    SCOPED_TRACE("fallible JNI call " + std::to_string(k) + " of " + std::to_string(calls));
    devices.sim().forget_lasting_state();
    FakeJvm jvm;
    jvm.setFault({k});
    CallRun run;
    {
      tw_test::StdoutCapture quiet;
      run = native.typed(jvm);
    }
    EXPECT_TRUE(run.failed);
    ASSERT_FALSE(jvm.injectedException().empty());
    EXPECT_EQ(jvm.pendingExceptionClass(), jvm.injectedException())
        << jvm.pendingExceptionMessage();
    EXPECT_TRUE(jvm.clean());
    EXPECT_TRUE(devices.allClosed());
  }
  std::printf("%s: JNI fault sweep over %d calls\n", native.name.c_str(), calls);
}

TEST_P(TypedNatives, EveryDeviceRequestFailedInTurn) {
  const TypedCase& native = GetParam();
  tw_test::VirtualDevices devices({tw_test::sampleDevice()});
  devicesim::Simulator& sim = devices.sim();
  {
    FakeJvm unfaulted;
    tw_test::StdoutCapture quiet;
    ASSERT_FALSE(native.typed(unfaulted).failed);
  }
  const int requests = sim.request_count(native.counter);
  ASSERT_GT(requests, 0);
  for (FailMode mode : {FailMode::ErrorAnswer, FailMode::CloseConnection}) {
    for (int k = 1; k <= requests; ++k) {
      SCOPED_TRACE("request " + std::to_string(k) + " of " + std::to_string(requests) +
                   (mode == FailMode::ErrorAnswer ? ", error answer" : ", connection closed"));
      sim.forget_lasting_state();
      sim.set_request_fault(native.counter, devicesim::RequestFault{k, mode});
      FakeJvm jvm;
      CallRun run;
      std::string printed;
      {
        tw_test::StdoutCapture capture;
        run = native.typed(jvm);
        printed = capture.text();
      }
      EXPECT_TRUE(jvm.clean());
      EXPECT_FALSE(jvm.exceptionPending());
      EXPECT_TRUE(devices.allClosed());
      EXPECT_EQ(printed, "") << "a typed call printed";
      sim.set_request_fault(native.counter, devicesim::RequestFault{});
    }
  }
}

// The twin's reports unchanged and in their order, with every file of the sample tree reported
// with its own size before its directory's total; the twin, even to a listener that has
// recordFile, reports no file.
TEST(TypedMediaSizes, TheTwinsDirectoriesWithEveryFileBeforeItsDirectory) {
  tw_test::VirtualDevices devices({tw_test::sampleDevice()});
  FakeJvm jvm;
  tw_test::StdoutCapture quiet;
  jobject typed = mediaSizes(jvm);
  jvm.invoke(Java_org_tarnwick_device_Natives_mediaDirectorySizes, sampleUdid(jvm), typed);
  jobject twin = mediaSizes(jvm);
  jvm.invoke(Java_DeviceBattery_getMediaDirectorySizes, sampleUdid(jvm), twin);
  const Lines twinCalls = callbacks(jvm, twin);
  Lines directories;
  for (const std::string& call : callbacks(jvm, typed)) {
    if (call.rfind("recordSize ", 0) == 0) directories.push_back(call);
  }
  EXPECT_EQ(directories, twinCalls);
  for (const std::string& call : twinCalls) EXPECT_EQ(call.rfind("recordSize ", 0), 0u) << call;
  EXPECT_EQ(callbacks(jvm, typed),
            (Lines{"recordFile /DCIM/100APPLE/IMG_0001.JPG 2483112",
                   "recordFile /DCIM/100APPLE/IMG_0002.JPG 1893410",
                   "recordFile /DCIM/100APPLE/IMG_0003.MOV 15872301",
                   "recordSize /DCIM/100APPLE 20248983", "recordSize /DCIM 20249079",
                   "recordFile /Downloads/notes.txt 20", "recordSize /Downloads 84",
                   "recordFile /PhotoData/Photos.sqlite 1245184", "recordSize /PhotoData 1245248",
                   "recordFile /Recordings/20240101 081500.m4a 734208",
                   "recordFile /Recordings/latest.m4a 19", "recordSize /Recordings 734291",
                   "recordFile /iTunes_Control/Music/F00/ABCD.mp3 4821003",
                   "recordSize /iTunes_Control/Music/F00 4821067",
                   "recordSize /iTunes_Control/Music 4821131", "recordSize /iTunes_Control 4821195",
                   "recordSize  27049961"}));
  EXPECT_TRUE(jvm.clean());
  EXPECT_TRUE(devices.allClosed());
}

// The name comes from a lockdown client without a session: a device that has not trusted this
// computer answers it, and reading it never starts a pairing.
TEST(TypedDeviceName, ReadWithoutALockdownSession) {
  devicesim::DeviceDescription device = tw_test::sampleDevice();
  tw_test::VirtualDevices devices({device});
  FakeJvm jvm;
  jstring name = jvm.invoke(Java_org_tarnwick_device_Natives_deviceName, sampleUdid(jvm));
  plist_t expected = plist_dict_get_item(device.default_domain.get(), "DeviceName");
  char* text = nullptr;
  plist_get_string_val(expected, &text);
  EXPECT_EQ(textOf(jvm, name), text ? text : "(none)");
  std::free(text);
  std::vector<std::string> requests;
  for (const devicesim::Event& event : devices.sim().transcript()) {
    if (event.kind == devicesim::Event::Kind::Request) requests.push_back(event.request);
  }
  for (const char* pairingStep : {"StartSession", "Pair", "ValidatePair"}) {
    EXPECT_EQ(std::count(requests.begin(), requests.end(), pairingStep), 0) << pairingStep;
  }
  EXPECT_EQ(std::count(requests.begin(), requests.end(), "GetValue"), 1);
  CallRun run;
  takeLines(run, jvm);
  EXPECT_EQ(jvm.invoke(Java_org_tarnwick_device_Natives_deviceName, nullptr), nullptr);
  CallRun refused;
  takeLines(refused, jvm);
  EXPECT_EQ(refused.lines, Lines{"ERROR: deviceName called without udid"});
  EXPECT_TRUE(jvm.clean());
  EXPECT_TRUE(devices.allClosed());
}

// A null UDID gives a trust native's failure result with its line kept, and asks no device.
TEST(TypedTrust, ANullUdidTouchesNoDevice) {
  tw_test::VirtualDevices devices({tw_test::sampleDevice()});
  FakeJvm jvm;
  using TrustNative = jint (*)(JNIEnv*, jclass, jstring);
  const std::pair<const char*, TrustNative> natives[] = {
      {"trust", Java_org_tarnwick_device_Natives_trust},
      {"pair", Java_org_tarnwick_device_Natives_pair},
      {"unpair", Java_org_tarnwick_device_Natives_unpair},
  };
  for (const auto& [name, native] : natives) {
    SCOPED_TRACE(name);
    tw_test::StdoutCapture capture;
    EXPECT_EQ(jvm.invoke(native, nullptr), -1);
    CallRun run;
    takeLines(run, jvm);
    EXPECT_EQ(run.lines, Lines{"ERROR: " + std::string(name) + " called without udid"});
    EXPECT_EQ(capture.text(), "");
  }
  EXPECT_TRUE(jvm.clean());
  for (const devicesim::Event& event : devices.sim().transcript()) {
    EXPECT_NE(event.kind, devicesim::Event::Kind::Opened) << devicesim::format_event(event);
  }
}

// A null object argument of a session's call gives the call's failure result and its line, and
// asks nothing of the device; the session serves its next call.
TEST(TypedSessions, ANullArgumentTouchesNoDevice) {
  tw_test::VirtualDevices devices({tw_test::sampleDevice()});
  FakeJvm jvm;
  const jlong session = jvm.invoke(Java_org_tarnwick_device_Natives_sessionOpen, sampleUdid(jvm));
  ASSERT_GT(session, 0);
  jobject removed =
      ListenerBuilder(jvm, "RemovedPaths").method("recordDelete", "(Ljava/lang/String;)V").build();
  struct Case {
    const char* name;
    std::function<std::string()> call;
    const char* line;
  };
  const std::vector<Case> cases = {
      {"icon bundle",
       [&] {
         jvm.invoke(Java_org_tarnwick_device_Natives_sessionIcon, session, nullptr,
                    jvm.newString("/tmp/none.png"));
         return std::string("-");
       },
       "ERROR: getAppIcon called without bundleId"},
      {"icon path",
       [&] {
         jvm.invoke(Java_org_tarnwick_device_Natives_sessionIcon, session,
                    jvm.newString(tw_test::kSampleIconBundle), nullptr);
         return std::string("-");
       },
       "ERROR: getAppIcon called without outputPath"},
      {"media listener",
       [&] {
         jvm.invoke(Java_org_tarnwick_device_Natives_sessionMediaSizes, session, nullptr);
         return std::string("-");
       },
       "ERROR: getMediaDirectorySizes called without listener"},
      {"delete path",
       [&] {
         return std::to_string(
             jvm.invoke(Java_org_tarnwick_device_Natives_sessionDelete, session, nullptr, removed));
       },
       "ERROR: deletePath called without path"},
      {"delete listener",
       [&] {
         return std::to_string(jvm.invoke(Java_org_tarnwick_device_Natives_sessionDelete, session,
                                          jvm.newString("/Downloads"), nullptr));
       },
       "ERROR: deletePath called without listener"},
      {"transfer folder",
       [&] {
         return std::to_string(jvm.invoke(Java_org_tarnwick_device_Natives_sessionTransfer, session,
                                          nullptr, removed));
       },
       "ERROR: transferSysDiagnose called without outputDirectory"},
  };
  const std::map<std::string, std::string> results = {
      {"delete path", "-1"}, {"delete listener", "-2"}, {"transfer folder", "-1"}};
  const int before = devices.sim().request_count(tw_test::kSampleUdid);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tw_test::StdoutCapture capture;
    const std::string result = c.call();
    CallRun run;
    takeLines(run, jvm);
    EXPECT_EQ(run.lines, Lines{c.line});
    EXPECT_EQ(capture.text(), "");
    auto expected = results.find(c.name);
    EXPECT_EQ(result, expected == results.end() ? "-" : expected->second);
    EXPECT_FALSE(jvm.exceptionPending());
  }
  EXPECT_EQ(devices.sim().request_count(tw_test::kSampleUdid), before);
  jstring layout = jvm.invoke(Java_org_tarnwick_device_Natives_sessionLayout, session);
  EXPECT_NE(layout, nullptr) << "the session serves its next call";
  jvm.invoke(Java_org_tarnwick_device_Natives_sessionClose, session);
  CallRun rest;
  takeLines(rest, jvm);
  EXPECT_TRUE(jvm.clean());
  EXPECT_TRUE(devices.allClosed());
}

// A listener without recordFile is one the typed walk cannot report to: the twin's line for a
// missing callback, NoSuchMethodError pending, and no device touched.
std::string joined(FakeJvm& jvm, jobjectArray texts) {
  std::string all;
  for (const auto& text : jvm.stringArray(texts)) all += text.value_or("(null)") + ",";
  return texts ? all : "(null)";
}

// Two hosts' usbmuxd while the process's own names none: the host the thread names decides where
// each call goes, and an address libusbmuxd would not read as given changes nothing. In the
// in-process mode another host is refused, its address in the failure, and nothing is printed.
TEST(TypedHosts, EachCallReachesTheHostItsThreadNames) {
  tw_test::TempDirectory folder("tw-hosts-");
  devicesim::Simulator unixHost(folder.path() + "/a", {tw_test::sampleDevice()});
  devicesim::Simulator tcpHost(folder.path() + "/b", {tw_test::secondDevice()});
  unixHost.start();
  tcpHost.listen_tcp("127.0.0.1", 0);
  tcpHost.start();
  tw_test::pointAtMissingDaemon();
  const char* isolation = std::getenv("TARNWICK_ISOLATION");
  const bool inProcess = isolation && std::string(isolation) == "off";
  FakeJvm jvm;
  tw_test::StdoutCapture capture;
  const std::string ipad = tw_test::secondDevice().udid;
  const std::pair<std::string, std::string> hosts[] = {
      {unixHost.socket_address(), std::string(tw_test::kSampleUdid) + ","},
      {tcpHost.tcp_address(), ipad + ","}};
  for (const auto& [address, udids] : hosts) {
    SCOPED_TRACE(address);
    EXPECT_TRUE(jvm.invoke(Java_org_tarnwick_device_Natives_useHost, jvm.newString(address)));
    const std::string listed =
        joined(jvm, jvm.invoke(Java_org_tarnwick_device_Natives_deviceUdids));
    const std::string failure =
        joined(jvm, jvm.invoke(Java_org_tarnwick_device_Natives_takeFailure));
    if (inProcess) {
      EXPECT_EQ(listed, "(null)");
      EXPECT_EQ(failure, "1,0,in-process mode,,," + address + ",");
    } else {
      EXPECT_EQ(listed, udids);
      EXPECT_EQ(failure, "(null)");
    }
  }
  EXPECT_FALSE(jvm.invoke(Java_org_tarnwick_device_Natives_useHost, jvm.newString("UNIX:")));
  EXPECT_FALSE(jvm.invoke(Java_org_tarnwick_device_Natives_useHost, jvm.newString("")));
  if (!inProcess) {
    EXPECT_EQ(joined(jvm, jvm.invoke(Java_org_tarnwick_device_Natives_deviceUdids)), ipad + ",")
        << "a refused address leaves the host as it was";
  }
  EXPECT_TRUE(jvm.invoke(Java_org_tarnwick_device_Natives_useHost, nullptr));
  EXPECT_EQ(joined(jvm, jvm.invoke(Java_org_tarnwick_device_Natives_deviceUdids)), "(null)")
      << "the process's own usbmuxd is not there";
  jvm.invoke(Java_org_tarnwick_device_Natives_takeFailure);
  jvm.invoke(Java_org_tarnwick_device_Natives_takeConsoleLines);
  EXPECT_TRUE(jvm.clean());
  EXPECT_EQ(capture.text(), "");
}

TEST(TypedMediaSizes, AListenerWithoutRecordFileIsRefused) {
  tw_test::VirtualDevices devices({tw_test::sampleDevice()});
  FakeJvm jvm;
  jobject listener =
      ListenerBuilder(jvm, "SizeListener").method("recordSize", kTextAndSize).build();
  Lines printed;
  {
    tw_test::StdoutCapture capture;
    jvm.invoke(Java_org_tarnwick_device_Natives_mediaDirectorySizes, sampleUdid(jvm), listener);
    printed = capture.lines();
  }
  EXPECT_EQ(jvm.pendingExceptionClass(), kNoSuchMethodError);
  EXPECT_TRUE(jvm.callsOf(listener).empty());
  jvm.clearException();
  CallRun run;
  takeLines(run, jvm);
  // Kept for the logger in both modes, never printed.
  const Lines expected{"callback method not found get media sizes"};
  EXPECT_EQ(run.lines, expected);
  EXPECT_TRUE(printed.empty());
  EXPECT_EQ(devices.sim().request_count(tw_test::kSampleUdid), 0);
  EXPECT_TRUE(jvm.clean());
}

// The device watch, ended by its sink's fourth call throwing: the list, its end (on which the test
// plugs in a second device), the subscription's own first news of the device listed (which the
// Java side's set takes as no change), and the second device's arrival. A watch without an end (the
// thread's interrupt) cannot run here: the fake VM has no threads.
struct WatchRun {
  jint ended = 1;
  std::vector<std::string> told;  // "kind udid connection"
};

WatchRun watchUntilTheFourthEvent(FakeJvm& jvm, tw_test::VirtualDevices& devices,
                                  FaultPlan fault = {}) {
  WatchRun run;
  jobject sink = ListenerBuilder(jvm, "Sink")
                     .method("deviceEvent", "(ILjava/lang/String;I)V",
                             [&](const CallRecord& call) {
                               run.told.push_back(std::to_string(call.args[0].integer) + " " +
                                                  call.args[1].text + " " +
                                                  std::to_string(call.args[2].integer));
                               if (call.args[0].integer == 3) {
                                 devices.sim().attach(tw_test::secondDevice());
                               }
                             })
                     .throwOnCall(4)
                     .build();
  jvm.setFault(fault);
  run.ended = jvm.invoke(Java_org_tarnwick_device_Natives_watchDevices, nullptr, sink);
  return run;
}

TEST(TypedWatch, TellsTheListItsEndAndEachChangeUntilTheSinkThrows) {
  tw_test::VirtualDevices devices({tw_test::sampleDevice()});
  FakeJvm jvm;
  const WatchRun run = watchUntilTheFourthEvent(jvm, devices);
  EXPECT_EQ(run.ended, tw::kWatchThrew);
  EXPECT_EQ(run.told,
            (std::vector<std::string>{std::string("2 ") + tw_test::kSampleUdid + " 1", "3  0",
                                      std::string("0 ") + tw_test::kSampleUdid + " 1",
                                      "0 fedcba9876543210fedcba9876543210fedcba98 1"}));
  EXPECT_TRUE(jvm.exceptionPending());
  jvm.clearException();
  EXPECT_TRUE(jvm.clean());
  EXPECT_TRUE(devices.allClosed());
}

// Every fallible JNI call of the watch failed in turn: each run ends, and releases all it held. A
// watch that ends within moments of its start, in-process, may leave libusbmuxd's own listening
// socket open: its monitor thread, cancelled mid-handshake, never closes the socket it was
// connecting (a worker's process takes it along when it exits).
bool inProcess() {
  const char* isolation = std::getenv("TARNWICK_ISOLATION");
  return isolation && std::string(isolation) == "off";
}

TEST(TypedWatch, EveryJniFaultEndsTheWatchAndReleasesEverything) {
  for (int failAt = 1;; ++failAt) {
    SCOPED_TRACE(failAt);
    tw_test::VirtualDevices devices({tw_test::sampleDevice()});
    FakeJvm jvm;
    const WatchRun run = watchUntilTheFourthEvent(jvm, devices, FaultPlan{failAt});
    const bool fired = !jvm.injectedException().empty();
    EXPECT_TRUE(jvm.exceptionPending());
    jvm.clearException();
    EXPECT_TRUE(jvm.clean());
    if (!inProcess()) {
      EXPECT_TRUE(devices.allClosed());
    }
    EXPECT_LT(run.ended, 0);
    if (!fired) break;
  }
}

INSTANTIATE_TEST_SUITE_P(Api, TypedNatives, testing::ValuesIn(typedCases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace fakejni

#if defined(__SANITIZE_ADDRESS__)
// libusbmuxd 2.0.2 leaks memory of its own (665 bytes seen) when a subscription is ended while its
// monitor thread is still connecting, which it cancels there: in-process, a watch that a JNI fault
// ends within moments of its start does so. A worker's exit frees it; this program runs the
// in-process sweep too, so the leak is the stack's (docs/device-stack-limits.md).
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() { return "leak:libusbmuxd-2.0.so\n"; }
#endif
