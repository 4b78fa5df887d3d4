// The media tree walks as sweep cases. Their results are console lines and callbacks, so each run
// takes its console output (and passes it on to an outer capture), and fails when a failure line
// shows or the final line is missing.
#include <DeviceBattery.h>

#include <cstdio>

#include "native_harness.h"
#include "support/stdout_capture.h"
#include "support/virtual_device.h"

namespace fakejni {
namespace {

constexpr char kRemovedPath[] = "/DCIM";

const std::vector<std::string> kWalkFailures = {
    std::string("No device found with udid ") + tw_test::kSampleUdid + ", is it plugged in?",
    "ERROR: Could not connect to afc, error code ",
    "Failed to read information for '",
    "ERROR: Could not read device directory '",
    "ERROR: Could not remove file '",
    "ERROR: Could not remove folder '",
    "callback method not found get media sizes",
};

bool startsWithAny(const std::string& line, const std::vector<std::string>& prefixes) {
  for (const std::string& prefix : prefixes) {
    if (line.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

// Runs the call with its console output taken; the lines go on to standard output afterwards.
std::vector<std::string> consoleOf(const std::function<void()>& call) {
  std::vector<std::string> lines;
  {
    tw_test::StdoutCapture capture;
    call();
    lines = capture.lines();
  }
  for (const std::string& line : lines) std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  return lines;
}

// The final line and the callbacks as the value; failed without the final line or with any
// failure line.
Outcome walkOutcome(const std::vector<std::string>& lines, const char* finalLine,
                    std::string callbacks) {
  Outcome outcome{true, std::move(callbacks)};
  for (const std::string& line : lines) {
    if (startsWithAny(line, kWalkFailures)) return Outcome{true, outcome.value};
    if (line.rfind(finalLine, 0) == 0) {
      outcome.failed = false;
      outcome.value += line + "\n";
    }
  }
  return outcome;
}

std::string recorded(FakeJvm& jvm, jobject listener) {
  std::string text;
  for (const CallRecord& call : jvm.callsOf(listener)) {
    text += call.method + " " + call.args.at(0).text;
    if (call.args.size() > 1) text += " " + std::to_string(call.args[1].integer);
    text += "\n";
  }
  return text;
}

Outcome printMedia(FakeJvm& jvm) {
  const auto lines = consoleOf([&] {
    jvm.invoke(Java_DeviceBattery_printMediaDirectory, jvm.newString(tw_test::kSampleUdid));
  });
  return walkOutcome(lines, "entire media dir is: ", "");
}

Outcome mediaSizes(FakeJvm& jvm) {
  jobject listener =
      ListenerBuilder(jvm, "SizeListener").method("recordSize", "(Ljava/lang/String;J)V").build();
  const auto lines = consoleOf([&] {
    jvm.invoke(Java_DeviceBattery_getMediaDirectorySizes, jvm.newString(tw_test::kSampleUdid),
               listener);
  });
  return walkOutcome(lines, "entire media dir is: ", recorded(jvm, listener));
}

Outcome deleteMedia(FakeJvm& jvm) {
  jobject listener = ListenerBuilder(jvm, "DeleteListener")
                         .method("recordDelete", "(Ljava/lang/String;)V")
                         .build();
  jint result = 0;
  const auto lines = consoleOf([&] {
    result = jvm.invoke(Java_DeviceBattery_deletePath, jvm.newString(tw_test::kSampleUdid),
                        jvm.newString(kRemovedPath), listener);
  });
  Outcome outcome = walkOutcome(lines, "delete retval is: ", recorded(jvm, listener));
  outcome.failed |= result != 0;
  outcome.value += "result " + std::to_string(result) + "\n";
  return outcome;
}

std::vector<std::string> walkLines(std::initializer_list<const char*> finalLines) {
  std::vector<std::string> lines = kWalkFailures;
  lines.insert(lines.end(), finalLines.begin(), finalLines.end());
  return lines;
}

}  // namespace

std::vector<NativeCase> walkNatives() {
  std::vector<NativeCase> natives = {
      {"printMediaDirectory", printMedia, walkLines({"entire media dir is: "}),
       tw_test::kSampleUdid},
      {"getMediaDirectorySizes", mediaSizes, walkLines({"entire media dir is: "}),
       tw_test::kSampleUdid},
      {"deletePath", deleteMedia, walkLines({"delete retval is: "}), tw_test::kSampleUdid},
  };
  natives.back().removes = kRemovedPath;
  return natives;
}

std::vector<std::string> removalsOutside(const std::vector<devicesim::Event>& transcript,
                                         const std::string& removes) {
  std::vector<std::string> outside;
  for (const devicesim::Event& event : transcript) {
    if (event.kind != devicesim::Event::Kind::Request || event.request != "REMOVE_PATH") continue;
    const std::string& path = event.fields.count("Path") ? event.fields.at("Path") : "";
    const bool within = !removes.empty() && path.compare(0, removes.size(), removes) == 0 &&
                        (path.size() == removes.size() || path[removes.size()] == '/');
    if (!within) outside.push_back(path);
  }
  return outside;
}

}  // namespace fakejni
