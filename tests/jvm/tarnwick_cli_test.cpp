// The tarnwick command-line program, run in the test's VM against the virtual device.
#include <string>
#include <vector>

#include "jvm/jvm_fixture.h"
#include "support/stdout_capture.h"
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

}  // namespace
}  // namespace tw_test
