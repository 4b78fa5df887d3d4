// The tarnwick command-line program, run in the test's VM against the virtual device.
#include <string>
#include <vector>

#include "jvm/jvm_fixture.h"
#include "support/stdout_capture.h"
#include "support/temp_directory.h"
#include "support/virtual_device.h"

namespace tw_test {
namespace {

class TarnwickProgram : public JvmTest {
 protected:
  // Tarnwick.run, which main hands its exit code to.
  int run(const std::vector<const char*>& arguments) {
    jclass tarnwick = env->FindClass("Tarnwick");
    jmethodID runMethod = env->GetStaticMethodID(tarnwick, "run", "([Ljava/lang/String;)I");
    jclass stringClass = env->FindClass("java/lang/String");
    jobjectArray jarguments = env->NewObjectArray(jsize(arguments.size()), stringClass, nullptr);
    for (size_t i = 0; i < arguments.size(); ++i) {
      jstring argument = env->NewStringUTF(arguments[i]);
      env->SetObjectArrayElement(jarguments, jsize(i), argument);
      env->DeleteLocalRef(argument);
    }
    const jint code = env->CallStaticIntMethod(tarnwick, runMethod, jarguments);
    if (env->ExceptionCheck()) ADD_FAILURE() << "Tarnwick.run threw " << takeException(env);
    for (jobject ref : {jobject(jarguments), jobject(stringClass), jobject(tarnwick)}) {
      env->DeleteLocalRef(ref);
    }
    return code;
  }
};

bool hasLine(const std::vector<std::string>& lines, const std::string& wanted) {
  for (const std::string& line : lines) {
    if (line == wanted) return true;
  }
  return false;
}

TEST_F(TarnwickProgram, ListsTheAttachedDevices) {
  VirtualDevices devices({sampleDevice()});
  StdoutCapture capture;
  EXPECT_EQ(run({"list"}), 0);
  const std::vector<std::string> lines = capture.lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "1 device(s) attached");
  EXPECT_EQ(lines.back(), kSampleUdid);
}

TEST_F(TarnwickProgram, PrintsADomainReadably) {
  VirtualDevices devices({sampleDevice()});
  StdoutCapture capture;
  EXPECT_EQ(run({"info", kSampleUdid}), 0);
  EXPECT_EQ(run({"info", kSampleUdid, "com.apple.mobile.battery"}), 0);
  const std::vector<std::string> lines = capture.lines();
  EXPECT_TRUE(hasLine(lines, "ProductVersion: 13.3.1"));
  EXPECT_TRUE(hasLine(lines, "SupportedDeviceFamilies:"));
  EXPECT_TRUE(hasLine(lines, "  - 1")) << "arrays are indented one level";
  EXPECT_TRUE(hasLine(lines, "BatteryCurrentCapacity: 70"));
  EXPECT_TRUE(hasLine(lines, "BatteryIsCharging: true"));
}

TEST_F(TarnwickProgram, FailuresAndMisuseGiveNonZeroCodes) {
  VirtualDevices devices({sampleDevice()});
  StdoutCapture capture;
  EXPECT_EQ(run({"info", "fedcba9876543210fedcba9876543210fedcba98"}), 1);
  EXPECT_EQ(run({}), 2);
  EXPECT_EQ(run({"info"}), 2);
  EXPECT_EQ(run({"frobnicate"}), 2);
  capture.text();
}

TEST_F(TarnwickProgram, HelpGoesToStandardOutputWithCodeZero) {
  StdoutCapture capture;
  EXPECT_EQ(run({"--help"}), 0);
  const std::vector<std::string> lines = capture.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "usage: tarnwick COMMAND [ARGS]");
  for (const char* command : {"  battery ", "  apps ", "  icon ", "  layout "}) {
    bool listed = false;
    for (const std::string& line : lines) listed |= line.rfind(command, 0) == 0;
    EXPECT_TRUE(listed) << command;
  }
}

// Devices since system version 12.2 give the full-charge capacity as a percentage: that is no
// health of a few percent of the design capacity.
TEST_F(TarnwickProgram, BatterySummaryOfBothKindsOfReport) {
  VirtualDevices devices({sampleDevice(), secondDevice()});
  StdoutCapture capture;
  EXPECT_EQ(run({"battery", kSampleUdid}), 0);
  EXPECT_EQ(run({"battery", secondDevice().udid.c_str()}), 0);
  const std::vector<std::string> lines = capture.lines();
  EXPECT_TRUE(hasLine(lines, "Cycle count: 425"));
  EXPECT_TRUE(
      hasLine(lines, "Health: 100 % (as reported by the device, which gives no capacity in mAh)"));
  EXPECT_TRUE(hasLine(lines, "Cycle count: 275"));
  EXPECT_TRUE(hasLine(lines, "Health: 91 % (full charge 1600 mAh of 1751 mAh designed)"));
}

TEST_F(TarnwickProgram, BatteryAsRawXml) {
  VirtualDevices devices({sampleDevice()});
  StdoutCapture capture;
  EXPECT_EQ(run({"battery", kSampleUdid, "--xml"}), 0);
  const std::string text = capture.text();
  EXPECT_EQ(text.rfind("<?xml", 0), 0u) << text;
  EXPECT_NE(text.find("<key>FullChargeCapacity</key>"), std::string::npos);
}

TEST_F(TarnwickProgram, AppsLargestFirstInHumanUnits) {
  VirtualDevices devices({sampleDevice()});
  StdoutCapture capture;
  EXPECT_EQ(run({"apps", kSampleUdid}), 0);
  std::vector<std::string> rows;
  for (const std::string& line : capture.lines()) {
    if (line.find("  User  ") != std::string::npos || line.find("  System  ") != std::string::npos)
      rows.push_back(line);
  }
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_NE(rows[0].find("1.4 GiB"), std::string::npos) << rows[0];
  EXPECT_NE(rows[0].find("com.alipay.iphoneclient"), std::string::npos) << rows[0];
  EXPECT_NE(rows[5].find("com.apple.PassbookUIService"), std::string::npos) << rows[5];
}

TEST_F(TarnwickProgram, IconSavedToTheFile) {
  VirtualDevices devices({sampleDevice()});
  TempDirectory directory;
  const std::string path = directory.path() + "/photos.png";
  StdoutCapture capture;
  EXPECT_EQ(run({"icon", kSampleUdid, kSampleIconBundle, path.c_str()}), 0);
  EXPECT_TRUE(hasLine(capture.lines(), std::string("saved the icon of ") + kSampleIconBundle +
                                           " to " + path + " (138 bytes)"));
  EXPECT_EQ(fileContent(path).value_or("").substr(1, 3), "PNG");
  EXPECT_EQ(run({"icon", kSampleUdid, "com.example.none", (path + "2").c_str()}), 1);
  capture.text();
}

TEST_F(TarnwickProgram, LayoutAsAnIndentedListing) {
  VirtualDevices devices({sampleDevice()});
  StdoutCapture capture;
  EXPECT_EQ(run({"layout", kSampleUdid}), 0);
  const std::vector<std::string> lines = capture.lines();
  EXPECT_TRUE(hasLine(lines, "Dock:"));
  EXPECT_TRUE(hasLine(lines, "  Safari (com.apple.mobilesafari)"));
  EXPECT_TRUE(hasLine(lines, "Page 1:"));
  EXPECT_TRUE(hasLine(lines, "  Utilities/ (folder)"));
  EXPECT_TRUE(hasLine(lines, "    Calculator (com.apple.calculator)"));
}

TEST_F(TarnwickProgram, DeviceCommandsFailWithCodeOne) {
  VirtualDevices devices({sampleDevice()});
  TempDirectory directory;
  const std::string absent = "fedcba9876543210fedcba9876543210fedcba98";
  const std::string path = directory.path() + "/icon.png";
  StdoutCapture capture;
  EXPECT_EQ(run({"battery", absent.c_str()}), 1);
  EXPECT_EQ(run({"apps", absent.c_str()}), 1);
  EXPECT_EQ(run({"icon", absent.c_str(), kSampleIconBundle, path.c_str()}), 1);
  EXPECT_EQ(run({"layout", absent.c_str()}), 1);
  EXPECT_EQ(run({"battery"}), 2);
  EXPECT_EQ(run({"icon", kSampleUdid, kSampleIconBundle}), 2);
  capture.text();
}

}  // namespace
}  // namespace tw_test
