// A floor may differ from its native only by the library's own code: run side by side through the
// fake JNIEnv on the same device, both must print the same console text, flush standard output
// and call the listener at the same steps, make the same device requests in the same order, and
// leave the same host files. A floor that skipped a flush, a final line or a callback, or waited
// for the mover's ping differently, would measure less than its native does.
//
// This executable is linked with --wrap=fflush, so that every flush of standard output, the
// natives' and the floors', is a step of the run.
#include <DeviceBattery.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "device_udids_floor.h"
#include "fake_jvm.h"
#include "native_floors.h"
#include "support/crash_reports.h"
#include "support/media_tree.h"
#include "support/stdout_capture.h"
#include "support/temp_directory.h"
#include "support/virtual_device.h"
#include "transfer_floor.h"
#include "walk_floors.h"

namespace {

using Lines = std::vector<std::string>;

// The steps of the run in progress, when one is being recorded.
Lines*& recordedSteps() {
  static Lines* steps = nullptr;
  return steps;
}

}  // namespace

extern "C" int __real_fflush(FILE* stream);
extern "C" int __wrap_fflush(FILE* stream) {
  if (stream == stdout && recordedSteps()) recordedSteps()->push_back("flush");
  return __real_fflush(stream);
}

namespace {

using fakejni::FakeJvm;
using tw_test::kSampleUdid;

// What one call showed of itself.
struct CallRecording {
  int result = 0;
  std::string value;  // what a native that answers handed back to Java
  std::string console;
  Lines steps;     // flushes and listener calls, in order
  Lines requests;  // the device's transcript without connection numbers, as the service saw it
  std::map<std::string, std::string> hostFiles;
};

// The first line where the floor's differ from the native's, with the line before it.
void expectSameLines(const char* what, const Lines& native, const Lines& floor) {
  size_t at = 0;
  while (at < native.size() && at < floor.size() && native[at] == floor[at]) ++at;
  if (at == native.size() && at == floor.size()) return;
  const auto line = [at](const Lines& lines) {
    return at < lines.size() ? lines[at] : std::string("(no more)");
  };
  ADD_FAILURE() << what << " differ at " << at << " of " << native.size() << ", after "
                << (at > 0 ? native[at - 1] : std::string("the start"))
                << "\n  native: " << line(native) << "\n  floor:  " << line(floor);
}

void expectSameRun(const CallRecording& native, const CallRecording& floor) {
  EXPECT_EQ(floor.result, native.result);
  EXPECT_EQ(floor.value, native.value);
  EXPECT_EQ(floor.console, native.console);
  expectSameLines("flushes and callbacks", native.steps, floor.steps);
  expectSameLines("device requests", native.requests, floor.requests);
  EXPECT_EQ(floor.hostFiles, native.hostFiles);
}

// Openings, requests and TLS handshakes: what the client's order decides. (A close is seen by
// the device's thread of that connection whenever it gets to it.)
Lines requestsOf(devicesim::Simulator& sim) {
  Lines requests;
  for (devicesim::Event event : sim.transcript()) {
    if (event.kind == devicesim::Event::Kind::Closed) continue;
    event.connection = 0;
    // The device hands out a new port for every service and a new identifier for every session.
    event.fields.erase("PortNumber");
    event.fields.erase("SessionID");
    requests.push_back(devicesim::format_event(event));
  }
  sim.clear_transcript();
  return requests;
}

std::string stepOf(const fakejni::CallRecord& call) {
  std::string step = call.method;
  for (const fakejni::Argument& argument : call.args) {
    step += " " + (argument.type == 'L'   ? argument.text
                   : argument.type == 'D' ? std::to_string(argument.real)
                                          : std::to_string(argument.integer));
  }
  return step;
}

// A listener of the given methods that records each call as a step.
jobject recordingListener(FakeJvm& jvm, const std::string& className,
                          const std::vector<std::pair<std::string, std::string>>& methods) {
  fakejni::ListenerBuilder builder(jvm, className);
  for (const auto& [name, signature] : methods) {
    builder.method(name, signature, [](const fakejni::CallRecord& call) {
      if (recordedSteps()) recordedSteps()->push_back(stepOf(call));
    });
  }
  return builder.build();
}

// Runs call(jvm) with its console, flushes, callbacks and requests recorded.
CallRecording recorded(devicesim::Simulator& sim, const std::function<int(FakeJvm&)>& call) {
  FakeJvm jvm;
  CallRecording run;
  sim.clear_transcript();
  {
    tw_test::StdoutCapture capture;
    recordedSteps() = &run.steps;
    run.result = call(jvm);
    recordedSteps() = nullptr;
    run.console = capture.text();
  }
  run.requests = requestsOf(sim);
  EXPECT_TRUE(jvm.clean());
  return run;
}

// ----- the device list

TEST(FloorParity, DeviceUdidsFloorPrintsAndFlushesAsItsNative) {
  tw_test::VirtualDevices devices(tw_test::numberedDevices(2));
  const CallRecording native = recorded(devices.sim(), [](FakeJvm& jvm) {
    const jobjectArray udids = jvm.invoke(Java_DeviceBattery_getDeviceUDIDs);
    return udids ? int(jvm.stringArray(udids).size()) : -1;
  });
  const CallRecording floor = recorded(devices.sim(), [](FakeJvm& jvm) {
    return jvm.invokeWithEnv(tw_bench::bareDeviceUdids) ? 2 : -1;
  });
  EXPECT_EQ(native.result, 2);
  expectSameRun(native, floor);
}

// ----- the natives that open one service and hand back one answer

constexpr char kNull[] = "(null)";

// An answer by its size: the device's properties hold the time of asking.
std::string textOf(FakeJvm& jvm, jobject string) {
  return string ? std::to_string(jvm.stringValue(string).size()) + " characters" : kNull;
}

std::string bytesOf(FakeJvm& jvm, jobject array) {
  return array ? std::to_string(jvm.bytes(array).size()) + " bytes" : kNull;
}

// getAppIcon answers with a file.
std::string iconLeftAt(const std::string& path) {
  return access(path.c_str(), F_OK) == 0 ? "an icon file" : kNull;
}

using AnswerCall = std::function<std::string(FakeJvm&)>;

struct AnswerCase {
  const char* name;
  AnswerCall native;
  AnswerCall floor;
};

// Runs call(jvm) recorded, with what it handed back and the host files it left in folder, which
// is emptied again for the other side.
CallRecording recordedAnswer(devicesim::Simulator& sim, const AnswerCall& call,
                             const std::string& folder) {
  std::string value;
  CallRecording run = recorded(sim, [&](FakeJvm& jvm) {
    value = call(jvm);
    return 0;
  });
  run.value = value;
  run.hostFiles = tw_test::hostTree(folder);
  for (const auto& [name, contents] : run.hostFiles) std::remove((folder + "/" + name).c_str());
  return run;
}

devicesim::DeviceDescription plainSampleDevice() {
  devicesim::DeviceDescription device = tw_test::sampleDevice();
  device.session_tls = false;
  return device;
}

// On the sample device with session TLS on, as the benchmarks run them, and with it off, as the
// plain-text row runs getDeviceInfo.
TEST(FloorParity, EachAnswerFloorMakesItsNativesRequestsLinesAndResult) {
  tw_test::TempDirectory output;
  const std::string iconPath = output.path() + "/icon.png";
  const AnswerCase cases[] = {
      {"getDeviceInfo",
       [](FakeJvm& jvm) {
         return bytesOf(jvm,
                        jvm.invoke(Java_DeviceBattery_getDeviceInfo, jvm.newString(kSampleUdid)));
       },
       [](FakeJvm& jvm) {
         return bytesOf(jvm,
                        jvm.invokeWithEnv(tw_bench::bareDeviceInfo, jvm.newString(kSampleUdid)));
       }},
      {"getBatteryInfo",
       [](FakeJvm& jvm) {
         return textOf(jvm,
                       jvm.invoke(Java_DeviceBattery_getBatteryInfo, jvm.newString(kSampleUdid)));
       },
       [](FakeJvm& jvm) {
         return textOf(jvm,
                       jvm.invokeWithEnv(tw_bench::bareBatteryInfo, jvm.newString(kSampleUdid)));
       }},
      {"getAppInfo",
       [](FakeJvm& jvm) {
         return textOf(jvm, jvm.invoke(Java_DeviceBattery_getAppInfo, jvm.newString(kSampleUdid)));
       },
       [](FakeJvm& jvm) {
         return textOf(jvm, jvm.invokeWithEnv(tw_bench::bareAppInfo, jvm.newString(kSampleUdid)));
       }},
      {"getAppLayout",
       [](FakeJvm& jvm) {
         return textOf(jvm,
                       jvm.invoke(Java_DeviceBattery_getAppLayout, jvm.newString(kSampleUdid)));
       },
       [](FakeJvm& jvm) {
         return textOf(jvm, jvm.invokeWithEnv(tw_bench::bareAppLayout, jvm.newString(kSampleUdid)));
       }},
      {"getAppIcon",
       [&iconPath](FakeJvm& jvm) {
         jvm.invoke(Java_DeviceBattery_getAppIcon, jvm.newString(kSampleUdid),
                    jvm.newString(tw_test::kSampleIconBundle), jvm.newString(iconPath));
         return iconLeftAt(iconPath);
       },
       [&iconPath](FakeJvm& jvm) {
         jvm.invokeWithEnv(tw_bench::bareAppIcon, jvm.newString(kSampleUdid),
                           jvm.newString(tw_test::kSampleIconBundle), jvm.newString(iconPath));
         return iconLeftAt(iconPath);
       }},
  };
  for (const bool tls : {true, false}) {
    tw_test::VirtualDevices devices({tls ? tw_test::sampleDevice() : plainSampleDevice()});
    for (const AnswerCase& answer : cases) {
      SCOPED_TRACE(std::string(answer.name) + (tls ? ", session TLS" : ", plain session"));
      const CallRecording native = recordedAnswer(devices.sim(), answer.native, output.path());
      const CallRecording floor = recordedAnswer(devices.sim(), answer.floor, output.path());
      EXPECT_NE(native.value, kNull);
      EXPECT_NE(native.requests, Lines{});
      expectSameRun(native, floor);
    }
  }
}

// ----- the walks

constexpr char kRemovedPath[] = "/m";

jobject walkListener(FakeJvm& jvm) {
  return recordingListener(
      jvm, "WalkListener",
      {{"recordSize", "(Ljava/lang/String;J)V"}, {"recordDelete", "(Ljava/lang/String;)V"}});
}

// Directories nested two deep with files beside them, an empty directory and a link, under the
// removed directory m; removals start afresh with each connection, so that each side finds it.
devicesim::DeviceDescription walkedTree(tw_test::MediaTree& tree) {
  tree.treeKey("Removals", "PerConnection")
      .file("m/a/f", 5)
      .file("m/a/b/g", 70)
      .file("m/a/b/h", 3)
      .directory("m/c")
      .file("m/top", 11)
      .link("m/a/l", "f")
      .rule("/m/a", "Size", 64);
  return tree.device();
}

struct WalkCase {
  const char* name;
  std::function<int(FakeJvm&)> native;
  std::function<int(FakeJvm&)> floor;
};

TEST(FloorParity, EachWalkFloorMakesItsNativesCallsFlushesAndLines) {
  const WalkCase cases[] = {
      {"printMediaDirectory",
       [](FakeJvm& jvm) {
         jvm.invoke(Java_DeviceBattery_printMediaDirectory, jvm.newString(kSampleUdid));
         return 0;
       },
       [](FakeJvm& jvm) {
         return jvm.invokeWithEnv(tw_bench::bareMediaDirectory, jvm.newString(kSampleUdid)) ? 0
                                                                                            : -1;
       }},
      {"getMediaDirectorySizes",
       [](FakeJvm& jvm) {
         jvm.invoke(Java_DeviceBattery_getMediaDirectorySizes, jvm.newString(kSampleUdid),
                    walkListener(jvm));
         return 0;
       },
       [](FakeJvm& jvm) {
         return jvm.invokeWithEnv(tw_bench::bareDirectorySizes, jvm.newString(kSampleUdid),
                                  walkListener(jvm))
                    ? 0
                    : -1;
       }},
      {"deletePath",
       [](FakeJvm& jvm) {
         return int(jvm.invoke(Java_DeviceBattery_deletePath, jvm.newString(kSampleUdid),
                               jvm.newString(kRemovedPath), walkListener(jvm)));
       },
       [](FakeJvm& jvm) {
         return int(jvm.invokeWithEnv(tw_bench::bareRemoval, jvm.newString(kSampleUdid),
                                      jvm.newString(kRemovedPath), walkListener(jvm)));
       }},
  };
  tw_test::MediaTree tree;
  tw_test::VirtualDevices devices({walkedTree(tree)});
  for (const WalkCase& walk : cases) {
    SCOPED_TRACE(walk.name);
    const CallRecording native = recorded(devices.sim(), walk.native);
    const CallRecording floor = recorded(devices.sim(), walk.floor);
    EXPECT_NE(native.steps, Lines{});  // the tree is walked: at least one flush
    expectSameRun(native, floor);
  }
}

// ----- the transfer

constexpr char kMover[] = "com.apple.crashreportmover";

jobject progressListener(FakeJvm& jvm) {
  return recordingListener(
      jvm, "ProgressListener",
      {{"progressCallbackMessage", "(Ljava/lang/String;)V"}, {"progressCallbackPercent", "(D)V"}});
}

std::vector<uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

struct MoverCase {
  const char* name;
  std::string settings;  // CrashReportMover keys
  bool tls;
};

// Two pending archives like the benchmarks': one long enough for two percentages (51 chunks of
// 64 KiB and a bit), one small; every mover connection brings them back.
TEST(FloorParity, TransferFloorMakesItsNativesCallsOnEveryKindOfMover) {
  const MoverCase movers[] = {
      {"plain", "", false},
      {"TLS", "", true},
      {"split ping", "<key>Split</key><true/>", false},
      {"delayed ping", "<key>DelayMs</key><integer>1200</integer>", false},
      {"TLS, split and delayed", "<key>Split</key><true/><key>DelayMs</key><integer>300</integer>",
       true},
  };
  tw_test::CrashArea area;
  area.file("DiagnosticLogs/sysdiagnose/sysdiagnose_000.tar.gz",
            tw_test::pattern(51 * 65536 + 100, "long"));
  area.file("DiagnosticLogs/sysdiagnose/sysdiagnose_001.tar.gz", tw_test::pattern(900, "short"));
  const std::string pending =
      "<key>/DiagnosticLogs/sysdiagnose/sysdiagnose_000.tar.gz</key><dict><key>Pending</key>"
      "<true/></dict><key>/DiagnosticLogs/sysdiagnose/sysdiagnose_001.tar.gz</key><dict>"
      "<key>Pending</key><true/></dict>";
  for (const MoverCase& mover : movers) {
    SCOPED_TRACE(mover.name);
    devicesim::DeviceDescription device =
        tw_test::crashReportDevice(area.root(), pending, mover.settings);
    device.session_tls = false;
    if (mover.tls) device.tls_services.insert(kMover);
    tw_test::VirtualDevices devices({device});
    tw_test::TempDirectory nativeOutput;
    tw_test::TempDirectory floorOutput;
    CallRecording native = recorded(devices.sim(), [&](FakeJvm& jvm) {
      return jvm.invoke(Java_DeviceBattery_transferSysDiagnose, jvm.newString(kSampleUdid),
                        jvm.newByteArrayArgument(bytesOf(nativeOutput.path() + "/copies")),
                        progressListener(jvm));
    });
    CallRecording floor = recorded(devices.sim(), [&](FakeJvm& jvm) {
      return jvm.invokeWithEnv(tw_bench::bareTransfer, jvm.newString(kSampleUdid),
                               jvm.newByteArrayArgument(bytesOf(floorOutput.path() + "/copies")),
                               progressListener(jvm));
    });
    native.hostFiles = tw_test::hostTree(nativeOutput.path());
    floor.hostFiles = tw_test::hostTree(floorOutput.path());
    EXPECT_EQ(native.result, 2);
    expectSameRun(native, floor);
  }
}

}  // namespace
