// The natives' unfaulted results through the fake JNIEnv: what the sweeps compare absorbed faults
// against, and device text that is no plain ASCII.
#include <DeviceBattery.h>
#include <gtest/gtest.h>

#include "device/device_list.h"
#include "fake_jvm.h"
#include "native_harness.h"
#include "support/plist_text.h"
#include "support/stdout_capture.h"
#include "support/virtual_device.h"

namespace fakejni {
namespace {

using Udids = std::vector<std::optional<std::string>>;

TEST(FakeJniNatives, UdidsInDeviceOrder) {
  const devicesim::DeviceDescription first = tw_test::sampleDevice();
  const devicesim::DeviceDescription second = tw_test::secondDevice();
  tw_test::VirtualDevices devices({first, second});
  FakeJvm jvm;
  tw_test::StdoutCapture capture;
  const jobjectArray udids = jvm.invoke(Java_DeviceBattery_getDeviceUDIDs);
  capture.text();
  EXPECT_TRUE(jvm.clean());
  EXPECT_EQ(jvm.stringArray(udids), (Udids{first.udid, second.udid}));
  EXPECT_TRUE(devices.allClosed());
}

TEST(FakeJniNatives, NoDeviceGivesAnEmptyArray) {
  tw_test::VirtualDevices devices({});
  FakeJvm jvm;
  tw_test::StdoutCapture capture;
  const jobjectArray udids = jvm.invoke(Java_DeviceBattery_getDeviceUDIDs);
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{"count was 0", "free", "return"}));
  ASSERT_NE(udids, nullptr);
  EXPECT_TRUE(jvm.stringArray(udids).empty());
  EXPECT_TRUE(jvm.clean());
}

TEST(FakeJniNatives, DomainsAsBinaryPropertyLists) {
  const devicesim::DeviceDescription device = tw_test::sampleDevice();
  tw_test::VirtualDevices devices({device});
  const std::string battery = "com.apple.mobile.battery";
  ASSERT_TRUE(device.domains.count(battery));
  FakeJvm jvm;
  tw_test::StdoutCapture capture;
  const auto xmlOf = [&](jbyteArray bytes) {
    const std::vector<uint8_t> content = jvm.bytes(bytes);
    return tw_test::binaryPlistAsXml(std::vector<unsigned char>(content.begin(), content.end()));
  };
  const jstring udid = jvm.newString(tw_test::kSampleUdid);
  EXPECT_EQ(tw_test::withoutClock(xmlOf(jvm.invoke(Java_DeviceBattery_getDeviceInfo, udid))),
            tw_test::withoutClock(tw_test::toXml(device.default_domain.get())));
  EXPECT_EQ(
      xmlOf(jvm.invoke(Java_DeviceBattery_getDeviceInfoForDomain, udid, jvm.newString(battery))),
      tw_test::toXml(device.domains.at(battery).get()));
  EXPECT_EQ(capture.text(), "");
  EXPECT_TRUE(jvm.clean());
  EXPECT_TRUE(devices.allClosed());
}

// UDIDs are device text: whatever bytes arrive, the VM gets well-formed strings, and a UDID longer
// than usbmuxd's record field is cut, never read past its end.
TEST(FakeJniNatives, UnusualUdidsReachJavaWellFormed) {
  const std::vector<std::string> unusual = {
      "udid-with-latin1-\xE9-byte",
      "udid-with-emoji-\xF0\x9F\x98\x80",
      std::string(60, 'a'),
  };
  std::vector<devicesim::DeviceDescription> descriptions;
  for (const std::string& udid : unusual) {
    devicesim::DeviceDescription device = tw_test::sampleDevice();
    device.udid = udid;
    descriptions.push_back(std::move(device));
  }
  tw_test::VirtualDevices devices(std::move(descriptions));
  FakeJvm jvm;
  tw_test::StdoutCapture capture;
  const jobjectArray udids = jvm.invoke(Java_DeviceBattery_getDeviceUDIDs);
  int code = 0;
  const Outcome plain = runDeviceList(&code);
  capture.text();
  EXPECT_TRUE(jvm.clean());
  EXPECT_EQ(jvm.stringArray(udids).size(), unusual.size());
  ASSERT_EQ(code, IDEVICE_E_SUCCESS);
  EXPECT_EQ(plain.value.find("unterminated"), std::string::npos);
  EXPECT_TRUE(devices.allClosed());
}

// The device's own refusals and a missing daemon, through the same ledger: failure paths of the
// device stack are where releases are most easily missed.
struct Refusal {
  const char* name;
  std::function<void(devicesim::DeviceDescription&)> configure;  // null: no daemon at all
  std::vector<std::string> udidNatives;  // lines of getDeviceInfo and getDeviceInfoForDomain
};

const std::string kNotFound =
    std::string("No device found with udid ") + tw_test::kSampleUdid + ", is it plugged in?";

const Refusal kRefusals[] = {
    {"HandshakeRefused",
     [](devicesim::DeviceDescription& device) { device.handshake_error = "InvalidHostID"; },
     {"ERROR: Could not connect to lockdownd, error code -21",
      "ERROR: Could not connect to lockdownd, error code -21"}},
    {"DomainsRefused",
     [](devicesim::DeviceDescription& device) {
       device.refused_domains[""] = "GetProhibited";
       device.refused_domains["com.apple.mobile.battery"] = "GetProhibited";
     },
     {}},
    {"DeviceNotAttached",
     [](devicesim::DeviceDescription& device) { device.udid = std::string(40, 'f'); },
     {kNotFound, kNotFound}},
    {"NoDaemon", nullptr, {kNotFound, kNotFound}},
};

class FakeJniRefusals : public testing::TestWithParam<Refusal> {};

TEST_P(FakeJniRefusals, FailCleanly) {
  devicesim::DeviceDescription device = tw_test::sampleDevice();
  if (GetParam().configure) GetParam().configure(device);
  tw_test::VirtualDevices devices({device});
  if (!GetParam().configure) tw_test::pointAtMissingDaemon();
  FakeJvm jvm;
  tw_test::StdoutCapture capture;
  const jstring udid = jvm.newString(tw_test::kSampleUdid);
  EXPECT_EQ(jvm.invoke(Java_DeviceBattery_getDeviceInfo, udid), nullptr);
  EXPECT_EQ(jvm.invoke(Java_DeviceBattery_getDeviceInfoForDomain, udid,
                       jvm.newString("com.apple.mobile.battery")),
            nullptr);
  EXPECT_EQ(capture.lines(), GetParam().udidNatives);
  EXPECT_TRUE(jvm.clean());
  EXPECT_TRUE(devices.allClosed());
}

INSTANTIATE_TEST_SUITE_P(Device, FakeJniRefusals, testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FakeJniRefusals, NoDaemonFailsTheLists) {
  tw_test::pointAtMissingDaemon();
  FakeJvm jvm;
  tw_test::StdoutCapture capture;
  EXPECT_EQ(jvm.invoke(Java_DeviceBattery_getDeviceUDIDs), nullptr);
  EXPECT_EQ(capture.lines(), std::vector<std::string>{"ERROR: Unable to retrieve device list!"});
  EXPECT_TRUE(jvm.clean());
  int code = 0;
  EXPECT_TRUE(runDeviceList(&code).failed);
  EXPECT_EQ(code, IDEVICE_E_NO_DEVICE);
}

}  // namespace
}  // namespace fakejni
