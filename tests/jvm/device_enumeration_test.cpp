#include <string>
#include <vector>

#include "jvm/jvm_fixture.h"
#include "support/stdout_capture.h"
#include "support/virtual_device.h"

namespace tw_test {
namespace {

using Lines = std::vector<std::string>;
constexpr char kGetDeviceUdids[] = "()[Ljava/lang/String;";

class GetDeviceUdids : public JvmTest {};

TEST_F(GetDeviceUdids, NoDeviceGivesAnEmptyArrayAndFlushedTrace) {
  VirtualDevices devices({});
  StdoutCapture capture;
  jobject udids = callStatic(env, "getDeviceUDIDs", kGetDeviceUdids);
  EXPECT_EQ(capture.flushedText(), "count was 0\nfree\nreturn\n");
  ASSERT_NE(udids, nullptr);
  EXPECT_TRUE(toStrings(env, udids).empty());
  EXPECT_TRUE(devices.allClosed());
}

TEST_F(GetDeviceUdids, TwoDevicesInTheDeviceStacksOrder) {
  VirtualDevices devices({sampleDevice(), secondDevice()});
  const std::string second = secondDevice().udid;
  StdoutCapture capture;
  jobject udids = callStatic(env, "getDeviceUDIDs", kGetDeviceUdids);
  EXPECT_EQ(capture.flushedText(), std::string(kSampleUdid) + "\nstring made\nudid added\n" +
                                       second + "\nstring made\nudid added\nfree\nreturn\n");
  ASSERT_NE(udids, nullptr);
  EXPECT_EQ(toStrings(env, udids), (Lines{kSampleUdid, second}));
  EXPECT_TRUE(devices.allClosed());
}

TEST_F(GetDeviceUdids, UnreadableDeviceListGivesNull) {
  pointAtMissingDaemon();
  StdoutCapture capture;
  EXPECT_EQ(callStatic(env, "getDeviceUDIDs", kGetDeviceUdids), nullptr);
  EXPECT_EQ(capture.lines(), (Lines{"ERROR: Unable to retrieve device list!"}));
}

// Many devices: each element's local reference is dropped as it is stored, so -Xcheck:jni sees
// no growth of the local frame however many devices are attached.
TEST_F(GetDeviceUdids, ManyDevicesStayWithinTheLocalFrame) {
  VirtualDevices devices(numberedDevices(40));
  std::vector<std::string> expected;
  for (int i = 0; i < 40; ++i) expected.push_back(numberedUdid(i));
  StdoutCapture capture;
  jobject udids = callStatic(env, "getDeviceUDIDs", kGetDeviceUdids);
  ASSERT_NE(udids, nullptr);
  EXPECT_EQ(toStrings(env, udids), expected);
}

}  // namespace
}  // namespace tw_test
