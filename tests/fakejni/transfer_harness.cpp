#include "transfer_harness.h"

#include <DeviceBattery.h>

#include <cstdio>

#include "support/crash_reports.h"
#include "support/virtual_device.h"

namespace fakejni {
namespace {

constexpr int kSampleArchives = 3;

std::string describeTree(const std::map<std::string, std::string>& tree) {
  std::string text;
  for (const auto& [path, content] : tree) {
    text += path + " " + (content == "/" ? "directory" : std::to_string(content.size())) + " " +
            std::to_string(std::hash<std::string>()(content)) + "\n";
  }
  return text;
}

}  // namespace

jobject progressListener(FakeJvm& jvm, int throwOnCall) {
  ListenerBuilder builder(jvm, "ProgressListener");
  builder.method("progressCallbackMessage", "(Ljava/lang/String;)V")
      .method("progressCallbackPercent", "(D)V");
  if (throwOnCall) builder.throwOnCall(throwOnCall);
  return builder.build();
}

std::vector<std::string> listenerEvents(FakeJvm& jvm, jobject listener) {
  std::vector<std::string> events;
  for (const CallRecord& call : jvm.callsOf(listener)) {
    if (call.method == "progressCallbackMessage") {
      events.push_back("message " + call.args.at(0).text);
    } else {
      char value[64];
      std::snprintf(value, sizeof value, "percent %g", call.args.at(0).real);
      events.push_back(value);
    }
  }
  return events;
}

jint runTransfer(FakeJvm& jvm, const std::string& udid, const std::string& outputDirectory,
                 jobject listener) {
  return jvm.invoke(Java_DeviceBattery_transferSysDiagnose, jvm.newString(udid),
                    jvm.newByteArrayArgument(
                        std::vector<uint8_t>(outputDirectory.begin(), outputDirectory.end())),
                    listener);
}

Outcome sampleTransfer(FakeJvm& jvm, const std::string& udid) {
  tw_test::TempDirectory output;
  const std::string directory = output.path() + "/archives";
  const jint result = runTransfer(jvm, udid, directory, progressListener(jvm));
  return Outcome{result != kSampleArchives, "result " + std::to_string(result) + "\n" +
                                                describeTree(tw_test::hostTree(directory))};
}

NativeCase transferSysDiagnoseCase() {
  NativeCase native;
  native.name = "transferSysDiagnose";
  native.run = [](FakeJvm& jvm) { return sampleTransfer(jvm, tw_test::kSampleUdid); };
  native.failureLines = {
      std::string("No device found with udid ") + tw_test::kSampleUdid + ", is it plugged in?",
      "ERROR: Could not connect to lockdownd, error code ",
      "ERROR: Could not start crashreportmover, error code ",
      "ERROR: Could not connect to crashreportmover, error code ",
      "ERROR: Could not start crashreportcopymobile, error code ",
      "ERROR: Could not connect to crashreportcopymobile, error code ",
      "ERROR: Failed to receive ping message from crash report mover.",
      "WARNING: No device device directory ",
      "Failed to read information for ",
      "Unable to open device file ",
      "File size mismatch. Skipping...",
      "Copied '",  // ... but could not remove it from the device
      "Link: ",
  };
  native.udid = tw_test::kSampleUdid;
  // Archives, links and walked folders go; the diagnostic folder itself and all else stay.
  native.removes = "./DiagnosticLogs/sysdiagnose";
  return native;
}

}  // namespace fakejni
