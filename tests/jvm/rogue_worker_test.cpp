// A worker that asks for what JNI or its native's grants forbid, through a real VM with
// -Xcheck:jni: the calling side refuses it before the VM sees it, and releases whatever the
// worker held, so the VM neither warns nor grows, call after call.
#include <stdlib.h>

#include <string>
#include <vector>

#include "jvm/jvm_fixture.h"
#include "support/stdout_capture.h"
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

}  // namespace
}  // namespace tw_test
