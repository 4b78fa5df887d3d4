#include "native_harness.h"

#include <DeviceBattery.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <ostream>

#include "device/device_list.h"
#include "support/plist_text.h"
#include "support/stdout_capture.h"
#include "support/temp_directory.h"
#include "support/virtual_device.h"
#include "transfer_harness.h"

namespace fakejni {
namespace {

constexpr char kBatteryDomain[] = "com.apple.mobile.battery";

const std::vector<std::string> kConnectFailures = {
    std::string("No device found with udid ") + tw_test::kSampleUdid + ", is it plugged in?",
    "ERROR: Could not connect to lockdownd, error code "};

bool isDomainQuery(const devicesim::Event& request) {
  return request.service == "lockdown" && request.request == "GetValue" &&
         !request.fields.count("Key");
}

// The device-stack failures of the battery, application and SpringBoard natives.
std::vector<std::string> failuresAnd(std::vector<std::string> own) {
  own.insert(own.end(), kConnectFailures.begin(), kConnectFailures.end());
  return own;
}

bool isServiceStart(const devicesim::Event& request) {
  return request.service == "lockdown" && request.request == "StartService";
}

bool isIconStateRequest(const devicesim::Event& request) {
  return request.request == "getIconState";
}

// A text result; the battery report's two short failure texts count as failures.
Outcome textOutcome(FakeJvm& jvm, jstring text) {
  if (!text) return Outcome{true, ""};
  const std::string value = jvm.stringValue(text);
  return Outcome{value == "lockdown failed" || value == "no diag relay", value};
}

// The icon file's bytes; a failure when no file was written.
Outcome iconOutcome(FakeJvm& jvm) {
  static const tw_test::TempDirectory directory;
  const std::string path = directory.path() + "/icon.png";
  std::remove(path.c_str());
  jvm.invoke(Java_DeviceBattery_getAppIcon, jvm.newString(tw_test::kSampleUdid),
             jvm.newString(tw_test::kSampleIconBundle), jvm.newString(path));
  const std::optional<std::string> content = tw_test::fileContent(path);
  return Outcome{!content, content.value_or("")};
}

Outcome udidsOutcome(FakeJvm& jvm, jobjectArray udids) {
  Outcome outcome{udids == nullptr, ""};
  for (const auto& udid : jvm.stringArray(udids)) outcome.value += udid.value_or("(null)") + "\n";
  return outcome;
}

// Without the device clock, which moves from one call to the next.
Outcome plistOutcome(FakeJvm& jvm, jbyteArray bytes) {
  const std::vector<uint8_t> content = jvm.bytes(bytes);
  return Outcome{bytes == nullptr,
                 tw_test::withoutClock(tw_test::binaryPlistAsXml(
                     std::vector<unsigned char>(content.begin(), content.end())))};
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const Outcome& outcome) {
  return out << (outcome.failed ? "failure" : "success") << " [" << outcome.value << "]";
}

Outcome quietly(const std::function<Outcome()>& call) {
  tw_test::StdoutCapture quiet;
  Outcome outcome = call();
  quiet.text();
  return outcome;
}

void PrintTo(const NativeCase& native, std::ostream* out) { *out << native.name; }

std::vector<NativeCase> jniNatives() {
  std::vector<NativeCase> natives = {
      {"getDeviceUDIDs",
       [](FakeJvm& jvm) {
         return udidsOutcome(jvm, jvm.invoke(Java_DeviceBattery_getDeviceUDIDs));
       },
       {"ERROR: Unable to retrieve device list!"},
       ""},
      {"getDeviceInfo",
       [](FakeJvm& jvm) {
         return plistOutcome(jvm, jvm.invoke(Java_DeviceBattery_getDeviceInfo,
                                             jvm.newString(tw_test::kSampleUdid)));
       },
       kConnectFailures, tw_test::kSampleUdid, isDomainQuery},
      {"getDeviceInfoForDomain battery",
       [](FakeJvm& jvm) {
         return plistOutcome(
             jvm, jvm.invoke(Java_DeviceBattery_getDeviceInfoForDomain,
                             jvm.newString(tw_test::kSampleUdid), jvm.newString(kBatteryDomain)));
       },
       kConnectFailures, tw_test::kSampleUdid, isDomainQuery},
      {"getDeviceInfoForDomain default",
       [](FakeJvm& jvm) {
         return plistOutcome(jvm, jvm.invoke(Java_DeviceBattery_getDeviceInfoForDomain,
                                             jvm.newString(tw_test::kSampleUdid), nullptr));
       },
       kConnectFailures, tw_test::kSampleUdid, isDomainQuery},
      transferSysDiagnoseCase(),
      {"getBatteryInfo",
       [](FakeJvm& jvm) {
         return textOutcome(jvm, jvm.invoke(Java_DeviceBattery_getBatteryInfo,
                                            jvm.newString(tw_test::kSampleUdid)));
       },
       failuresAnd({"Could not connect to diagnostics_relay!",
                    "Unable to retrieve diagnostics from device."}),
       tw_test::kSampleUdid, isServiceStart},
      {"getAppInfo",
       [](FakeJvm& jvm) {
         return textOutcome(
             jvm, jvm.invoke(Java_DeviceBattery_getAppInfo, jvm.newString(tw_test::kSampleUdid)));
       },
       failuresAnd({"Could not start com.apple.mobile.installation_proxy!",
                    "ERROR: instproxy_browse returnd an invalid plist!"}),
       tw_test::kSampleUdid},
      {"getAppIcon", iconOutcome,
       failuresAnd(
           {"Could not start com.apple.springboardservices!", "getting icon for ", "icon for "}),
       tw_test::kSampleUdid},
      {"getAppLayout",
       [](FakeJvm& jvm) {
         return textOutcome(
             jvm, jvm.invoke(Java_DeviceBattery_getAppLayout, jvm.newString(tw_test::kSampleUdid)));
       },
       failuresAnd({"Could not start com.apple.springboardservices!"}), tw_test::kSampleUdid,
       isIconStateRequest},
  };
  for (NativeCase& walk : walkNatives()) natives.push_back(std::move(walk));
  return natives;
}

Outcome runDeviceList(int* code) {
  char** devices = nullptr;
  int count = -1;
  *code = tw_idevice_get_device_list(&devices, &count);
  Outcome outcome{*code < 0, ""};
  if (*code < 0 && (devices != nullptr || count != 0)) outcome.value = "failure with a list\n";
  for (int i = 0; devices && i < count; ++i) outcome.value += std::string(devices[i]) + "\n";
  if (devices && devices[count] != nullptr) outcome.value += "unterminated\n";
  for (int i = 0; devices && i < count; ++i) std::free(devices[i]);
  std::free(devices);
  return outcome;
}

bool isTraceLine(const std::string& line, const std::vector<std::string>& attachedUdids) {
  if (line.rfind("battery udid: ", 0) == 0) return true;  // getBatteryInfo's first line
  for (const char* trace : {"count was 0", "free", "return", "string made", "udid added"}) {
    if (line == trace) return true;
  }
  for (const std::string& udid : attachedUdids) {
    if (line == udid) return true;  // the walk echoes each UDID it converts
  }
  return false;
}

std::string testName(const std::string& name) {
  std::string out;
  for (const char c : name) {
    if (std::isalnum(static_cast<unsigned char>(c))) out += c;
  }
  return out;
}

}  // namespace fakejni
