#include "native_harness.h"

#include <DeviceBattery.h>

#include <cctype>
#include <cstdlib>
#include <ostream>

#include "device/device_list.h"
#include "support/plist_text.h"
#include "support/stdout_capture.h"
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

Outcome udidsOutcome(FakeJvm& jvm, jobjectArray udids) {
  Outcome outcome{udids == nullptr, ""};
  for (const auto& udid : jvm.stringArray(udids)) outcome.value += udid.value_or("(null)") + "\n";
  return outcome;
}

Outcome plistOutcome(FakeJvm& jvm, jbyteArray bytes) {
  const std::vector<uint8_t> content = jvm.bytes(bytes);
  return Outcome{bytes == nullptr, tw_test::binaryPlistAsXml(
                                       std::vector<unsigned char>(content.begin(), content.end()))};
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
  return {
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
  };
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
