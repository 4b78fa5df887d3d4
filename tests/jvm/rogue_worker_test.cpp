// A worker that asks for what JNI or its native's grants forbid, through a real VM with
// -Xcheck:jni: the calling side refuses it before the VM sees it, and releases whatever the
// worker held, so the VM neither warns nor grows, call after call.
#include <stdlib.h>

#include <fstream>
#include <string>
#include <vector>

#include "jvm/jvm_fixture.h"
#include "support/stdout_capture.h"
#include "support/temp_directory.h"
#include "support/virtual_device.h"

namespace tw_test {
namespace {

using Lines = std::vector<std::string>;

class RogueWorker : public JvmTest {
 protected:
  void SetUp() override {
    JvmTest::SetUp();
    const char* isolation = getenv("TARNWICK_ISOLATION");
    if (isolation && std::string(isolation) == "off") GTEST_SKIP() << "no worker in-process";
    setenv("TARNWICK_WORKER", TW_ROGUE_WORKER, 1);
  }
  void TearDown() override {
    unsetenv("TARNWICK_WORKER");
    unsetenv("TW_ROGUE_CASE");
    JvmTest::TearDown();
  }

  Lines deviceInfoLines(const char* rogue) {
    setenv("TW_ROGUE_CASE", rogue, 1);
    StdoutCapture capture;
    jobject info =
        callStatic(env, "getDeviceInfo", "(Ljava/lang/String;)[B", javaString(env, kSampleUdid));
    EXPECT_EQ(info, nullptr);
    return capture.lines();
  }
};

TEST_F(RogueWorker, ADeletedStringWhoseCharsAreHeldIsRefusedBeforeTheVmSeesIt) {
  VirtualDevices devices({sampleDevice()});
  EXPECT_EQ(deviceInfoLines("DeleteAStringWhoseCharsAreHeld"),
            Lines{"ERROR: getDeviceInfo failed: its worker process asked for the deletion of a "
                  "string whose chars it holds, which the call does not allow"});
  // A broken message after it, as a dying worker sends.
  EXPECT_EQ(deviceInfoLines("CutMessage"),
            Lines{"ERROR: getDeviceInfo failed: its worker process broke off the call"});
}

TEST_F(RogueWorker, CharsHeldAtASuccessfulResultAreReleasedEveryCall) {
  VirtualDevices devices({sampleDevice()});
  for (int call = 0; call < 20; ++call) {
    EXPECT_EQ(deviceInfoLines("CharsHeldAtTheResult"), Lines{});
  }
}

// A host step on another file than the icon, asked while the worker holds the chars of the icon's
// path: refused before the file is touched, and the chars released, without a word from the VM.
TEST_F(RogueWorker, AnotherFileThanTheIconIsRefusedBeforeItIsOpened) {
  VirtualDevices devices({sampleDevice()});
  TempDirectory directory;
  const std::string icon = directory.path() + "/icon.png";
  const std::string victim = directory.path() + "/victim";
  std::ofstream(victim) << "untouched";
  setenv("TW_ROGUE_CASE", "IconStepOnAnotherFile", 1);
  setenv("TW_ROGUE_VICTIM", victim.c_str(), 1);
  StdoutCapture capture;
  callStaticVoid(env, "getAppIcon", "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)V",
                 javaString(env, kSampleUdid), javaString(env, kSampleIconBundle),
                 javaString(env, icon.c_str()));
  unsetenv("TW_ROGUE_VICTIM");
  EXPECT_EQ(capture.lines(),
            Lines{"ERROR: getAppIcon failed: its worker process asked for the file '" + victim +
                  "' to write, which the call does not allow"});
  EXPECT_EQ(fileContent(victim), "untouched");
  EXPECT_FALSE(fileContent(icon));
}

}  // namespace
}  // namespace tw_test
