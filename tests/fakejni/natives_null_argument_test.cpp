// A null object argument must give the failure result before any device is touched.
#include <DeviceBattery.h>
#include <gtest/gtest.h>

#include "device/device_list.h"
#include "device/device_watch.h"
#include "fake_jvm.h"
#include "support/stdout_capture.h"
#include "support/virtual_device.h"
#include "transfer_harness.h"

namespace fakejni {
namespace {

using tw_test::kSampleUdid;

jobject sizeListener(FakeJvm& jvm) {
  return ListenerBuilder(jvm, "SizeListener")
      .method("recordSize", "(Ljava/lang/String;J)V")
      .build();
}

jobject deleteListener(FakeJvm& jvm) {
  return ListenerBuilder(jvm, "DeleteListener")
      .method("recordDelete", "(Ljava/lang/String;)V")
      .build();
}

struct NullCase {
  const char* name;
  std::function<bool(FakeJvm&)> failed;  // the call, and whether it gave its failure result
  const char* line;
};

const NullCase kNullCases[] = {
    {"getDeviceInfoUdid",
     [](FakeJvm& jvm) { return !jvm.invoke(Java_DeviceBattery_getDeviceInfo, nullptr); },
     "ERROR: getDeviceInfo called without udid"},
    {"getDeviceInfoForDomainUdid",
     [](FakeJvm& jvm) {
       return !jvm.invoke(Java_DeviceBattery_getDeviceInfoForDomain, nullptr,
                          jvm.newString("com.apple.mobile.battery"));
     },
     "ERROR: getDeviceInfoForDomain called without udid"},
    {"getDeviceInfoForDomainBoth",
     [](FakeJvm& jvm) {
       return !jvm.invoke(Java_DeviceBattery_getDeviceInfoForDomain, nullptr, nullptr);
     },
     "ERROR: getDeviceInfoForDomain called without udid"},
    {"printMediaDirectoryUdid",
     [](FakeJvm& jvm) {
       jvm.invoke(Java_DeviceBattery_printMediaDirectory, nullptr);
       return true;
     },
     "ERROR: printMediaDirectory called without udid"},
    {"getMediaDirectorySizesUdid",
     [](FakeJvm& jvm) {
       jobject listener = sizeListener(jvm);
       jvm.invoke(Java_DeviceBattery_getMediaDirectorySizes, nullptr, listener);
       return jvm.callsOf(listener).empty();
     },
     "ERROR: getMediaDirectorySizes called without udid"},
    {"getMediaDirectorySizesListener",
     [](FakeJvm& jvm) {
       jvm.invoke(Java_DeviceBattery_getMediaDirectorySizes, jvm.newString(kSampleUdid), nullptr);
       return true;
     },
     "ERROR: getMediaDirectorySizes called without listener"},
    {"deletePathUdid",
     [](FakeJvm& jvm) {
       return jvm.invoke(Java_DeviceBattery_deletePath, nullptr, jvm.newString("/DCIM"),
                         deleteListener(jvm)) == -3;
     },
     "ERROR: deletePath called without udid"},
    {"deletePathPath",
     [](FakeJvm& jvm) {
       return jvm.invoke(Java_DeviceBattery_deletePath, jvm.newString(kSampleUdid), nullptr,
                         deleteListener(jvm)) == -1;
     },
     "ERROR: deletePath called without path"},
    {"deletePathListener",
     [](FakeJvm& jvm) {
       return jvm.invoke(Java_DeviceBattery_deletePath, jvm.newString(kSampleUdid),
                         jvm.newString("/DCIM"), nullptr) == -2;
     },
     "ERROR: deletePath called without listener"},
    {"deletePathAll",
     [](FakeJvm& jvm) {
       return jvm.invoke(Java_DeviceBattery_deletePath, nullptr, nullptr, nullptr) == -2;
     },
     "ERROR: deletePath called without listener"},
    {"transferSysDiagnoseUdid",
     [](FakeJvm& jvm) {
       return jvm.invoke(Java_DeviceBattery_transferSysDiagnose, nullptr,
                         jvm.newByteArrayArgument({'o', 'u', 't'}), progressListener(jvm)) == -3;
     },
     "ERROR: transferSysDiagnose called without udid"},
    {"transferSysDiagnoseOutputDirectory",
     [](FakeJvm& jvm) {
       return jvm.invoke(Java_DeviceBattery_transferSysDiagnose, jvm.newString(kSampleUdid),
                         nullptr, progressListener(jvm)) == -1;
     },
     "ERROR: transferSysDiagnose called without outputDirectory"},
    {"transferSysDiagnoseListener",
     [](FakeJvm& jvm) {
       return jvm.invoke(Java_DeviceBattery_transferSysDiagnose, jvm.newString(kSampleUdid),
                         jvm.newByteArrayArgument({'o', 'u', 't'}), nullptr) == -2;
     },
     "ERROR: transferSysDiagnose called without listener"},
    {"transferSysDiagnoseAll",
     [](FakeJvm& jvm) {
       return jvm.invoke(Java_DeviceBattery_transferSysDiagnose, nullptr, nullptr, nullptr) == -3;
     },
     "ERROR: transferSysDiagnose called without udid"},
    {"watchDevicesSink",
     [](FakeJvm& jvm) {
       return jvm.invoke(tw::watchDevicesHere, nullptr, nullptr) == tw::kWatchRefused;
     },
     "ERROR: watchDevices called without sink"},
    {"getBatteryInfoUdid",
     [](FakeJvm& jvm) { return !jvm.invoke(Java_DeviceBattery_getBatteryInfo, nullptr); },
     "ERROR: getBatteryInfo called without udid"},
    {"getAppInfoUdid",
     [](FakeJvm& jvm) { return !jvm.invoke(Java_DeviceBattery_getAppInfo, nullptr); },
     "ERROR: getAppInfo called without udid"},
    {"getAppLayoutUdid",
     [](FakeJvm& jvm) { return !jvm.invoke(Java_DeviceBattery_getAppLayout, nullptr); },
     "ERROR: getAppLayout called without udid"},
    {"getAppIconUdid",
     [](FakeJvm& jvm) {
       jvm.invoke(Java_DeviceBattery_getAppIcon, nullptr, jvm.newString("b"), jvm.newString("p"));
       return true;
     },
     "ERROR: getAppIcon called without udid"},
    {"getAppIconBundleId",
     [](FakeJvm& jvm) {
       jvm.invoke(Java_DeviceBattery_getAppIcon, jvm.newString(kSampleUdid), nullptr,
                  jvm.newString("p"));
       return true;
     },
     "ERROR: getAppIcon called without bundleId"},
    {"getAppIconOutputPath",
     [](FakeJvm& jvm) {
       jvm.invoke(Java_DeviceBattery_getAppIcon, jvm.newString(kSampleUdid), jvm.newString("b"),
                  nullptr);
       return true;
     },
     "ERROR: getAppIcon called without outputPath"},
    {"getAppIconAll",
     [](FakeJvm& jvm) {
       jvm.invoke(Java_DeviceBattery_getAppIcon, nullptr, nullptr, nullptr);
       return true;
     },
     "ERROR: getAppIcon called without udid"},
};

bool anyConnection(devicesim::Simulator& sim) {
  for (const devicesim::Event& event : sim.transcript()) {
    if (event.kind == devicesim::Event::Kind::Opened) return true;
  }
  return false;
}

class FakeJniNullArguments : public testing::TestWithParam<NullCase> {};

TEST_P(FakeJniNullArguments, FailWithoutTouchingADevice) {
  tw_test::VirtualDevices devices({tw_test::sampleDevice()});
  FakeJvm jvm;
  tw_test::StdoutCapture capture;
  EXPECT_TRUE(GetParam().failed(jvm));
  EXPECT_EQ(capture.lines(), std::vector<std::string>{GetParam().line});
  EXPECT_TRUE(jvm.clean());
  EXPECT_FALSE(jvm.exceptionPending());
  EXPECT_FALSE(anyConnection(devices.sim()));
}

INSTANTIATE_TEST_SUITE_P(Natives, FakeJniNullArguments, testing::ValuesIn(kNullCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FakeJniNullArguments, DeviceListWithNullPlacesWritesNothing) {
  tw_test::VirtualDevices devices({tw_test::sampleDevice()});
  char** const untouchedList = reinterpret_cast<char**>(0x1);
  struct Case {
    bool devicesNull, countNull;
  };
  for (const Case c : {Case{true, false}, Case{false, true}, Case{true, true}}) {
    char** list = untouchedList;
    int count = 7;
    EXPECT_EQ(
        tw_idevice_get_device_list(c.devicesNull ? nullptr : &list, c.countNull ? nullptr : &count),
        IDEVICE_E_INVALID_ARG);
    EXPECT_EQ(list, untouchedList);
    EXPECT_EQ(count, 7);
  }
  EXPECT_FALSE(anyConnection(devices.sim()));
}

}  // namespace
}  // namespace fakejni
