// The built library as a native program meets it: what its dynamic symbol table exports, and its
// plain function called through dlopen.
#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "elf_symbols.h"
#include "support/stdout_capture.h"
#include "support/virtual_device.h"

namespace {

TEST(LibraryExports, OnlyTheNativesAndThePlainFunction) {
  const std::vector<char> image = tw_test::readFile(TW_LIBRARY_FILE);
  ASSERT_GT(image.size(), sizeof(Elf64_Ehdr));
  ASSERT_EQ(std::memcmp(image.data(), ELFMAG, SELFMAG), 0);
  // JNI_OnLoad reads the system properties of the worker isolation.
  const std::set<std::string> expected = {
      "Java_DeviceBattery_getAppIcon",
      "Java_DeviceBattery_getAppInfo",
      "Java_DeviceBattery_getAppLayout",
      "Java_DeviceBattery_getBatteryInfo",
      "Java_DeviceBattery_getDeviceInfo",
      "Java_DeviceBattery_getDeviceInfoForDomain",
      "Java_DeviceBattery_getDeviceUDIDs",
      "tw_idevice_get_device_list",
      "Java_DeviceBattery_printMediaDirectory",
      "Java_DeviceBattery_getMediaDirectorySizes",
      "Java_DeviceBattery_deletePath",
      "Java_DeviceBattery_transferSysDiagnose",
      "JNI_OnLoad",
      // org.tarnwick.device
      "Java_org_tarnwick_device_Natives_appIcon",
      "Java_org_tarnwick_device_Natives_buildIdentity",
      "Java_org_tarnwick_device_Natives_appInfo",
      "Java_org_tarnwick_device_Natives_appLayout",
      "Java_org_tarnwick_device_Natives_deletePath",
      "Java_org_tarnwick_device_Natives_deviceInfoForDomain",
      "Java_org_tarnwick_device_Natives_deviceName",
      "Java_org_tarnwick_device_Natives_deviceUdids",
      "Java_org_tarnwick_device_Natives_mediaDirectorySizes",
      "Java_org_tarnwick_device_Natives_pair",
      "Java_org_tarnwick_device_Natives_trust",
      "Java_org_tarnwick_device_Natives_unpair",
      "Java_org_tarnwick_device_Natives_sessionApps",
      "Java_org_tarnwick_device_Natives_sessionClose",
      "Java_org_tarnwick_device_Natives_sessionDelete",
      "Java_org_tarnwick_device_Natives_sessionDomain",
      "Java_org_tarnwick_device_Natives_sessionGasGauge",
      "Java_org_tarnwick_device_Natives_sessionIcon",
      "Java_org_tarnwick_device_Natives_sessionLayout",
      "Java_org_tarnwick_device_Natives_sessionMediaSizes",
      "Java_org_tarnwick_device_Natives_sessionOpen",
      "Java_org_tarnwick_device_Natives_sessionRegistry",
      "Java_org_tarnwick_device_Natives_sessionTransfer",
      "Java_org_tarnwick_device_Natives_takeConsoleLines",
      "Java_org_tarnwick_device_Natives_takeFailure",
      "Java_org_tarnwick_device_Natives_transferSysDiagnose",
      "Java_org_tarnwick_device_Natives_useHost",
      "Java_org_tarnwick_device_Natives_watchDevices",
      "Java_org_tarnwick_device_Natives_workerConfinement",
  };
  EXPECT_EQ(tw_test::dynamicSymbols(image, true), expected);
}

using GetDeviceList = int (*)(char***, int*);

class PlainDeviceList : public ::testing::Test {
 protected:
  void SetUp() override {
    // Kept loaded: the device stack holds a process-lifetime allocation that would otherwise
    // be reported as leaked once the library is unloaded.
    library_ = dlopen(TW_LIBRARY_FILE, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    ASSERT_NE(library_, nullptr) << dlerror();
    getDeviceList_ = reinterpret_cast<GetDeviceList>(dlsym(library_, "tw_idevice_get_device_list"));
    ASSERT_NE(getDeviceList_, nullptr);
  }

  // Calls the function and checks its result shape; the copies are freed here.
  std::vector<std::string> listUdids(int expectedResult) {
    char** devices = reinterpret_cast<char**>(0x1);  // must be overwritten
    int count = -1;
    EXPECT_EQ(getDeviceList_(&devices, &count), expectedResult);
    std::vector<std::string> udids;
    if (expectedResult != 0) {
      EXPECT_EQ(devices, nullptr);
      EXPECT_EQ(count, 0);
      return udids;
    }
    EXPECT_NE(devices, nullptr);
    for (int i = 0; i < count; ++i) {
      EXPECT_NE(devices[i], nullptr);
      udids.emplace_back(devices[i]);
      std::free(devices[i]);
    }
    EXPECT_EQ(devices[count], nullptr) << "the array ends with a null pointer";
    std::free(devices);
    return udids;
  }

  void* library_ = nullptr;
  GetDeviceList getDeviceList_ = nullptr;
};

TEST_F(PlainDeviceList, NoDeviceGivesAnEmptyTerminatedArray) {
  tw_test::VirtualDevices devices({});
  tw_test::StdoutCapture capture;
  EXPECT_TRUE(listUdids(0).empty());
  EXPECT_EQ(capture.text(), "") << "the plain function writes nothing to the console";
  EXPECT_TRUE(devices.allClosed());
}

TEST_F(PlainDeviceList, ThreeDevicesInRecordOrderWithSeparateCopies) {
  devicesim::DeviceDescription third = tw_test::sampleDevice();
  third.udid = "00008110-000462D53C8ABAC0";
  third.device_id = 0;
  tw_test::VirtualDevices devices({tw_test::sampleDevice(), tw_test::secondDevice(), third});
  const std::vector<std::string> udids = listUdids(0);
  ASSERT_EQ(udids.size(), 3u);
  EXPECT_EQ(udids[0], tw_test::kSampleUdid);
  EXPECT_EQ(udids[1], tw_test::secondDevice().udid);
  EXPECT_EQ(udids[2], "00008110-000462D53C8ABAC0");
  EXPECT_TRUE(devices.allClosed());
}

TEST_F(PlainDeviceList, UnreadableListGivesNoDevice) {
  tw_test::pointAtMissingDaemon();
  EXPECT_TRUE(listUdids(-3).empty());
}

TEST_F(PlainDeviceList, NullPlacesAreRefusedWithoutWriting) {
  char** devices = reinterpret_cast<char**>(0x1);
  int count = 7;
  EXPECT_EQ(getDeviceList_(nullptr, &count), -1);
  EXPECT_EQ(count, 7);
  EXPECT_EQ(getDeviceList_(&devices, nullptr), -1);
  EXPECT_EQ(devices, reinterpret_cast<char**>(0x1));
}

}  // namespace
