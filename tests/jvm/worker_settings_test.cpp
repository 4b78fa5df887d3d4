// The worker's system properties, which the library reads once, as the VM loads it: each test
// sets them before the first use of DeviceBattery, so each needs a VM of its own (ctest runs
// every test in a process of its own; run together, all but the first are skipped).
#include <stdlib.h>

#include <chrono>
#include <string>
#include <vector>

#include "jvm/jvm_fixture.h"
#include "support/stdout_capture.h"
#include "support/virtual_device.h"

namespace tw_test {
namespace {

using Lines = std::vector<std::string>;
using std::chrono::steady_clock;

bool& libraryLoaded() {
  static bool loaded = false;
  return loaded;
}

// System.setProperty(name, value), before DeviceBattery loads the library.
void setSystemProperty(JNIEnv* env, const char* name, const char* value) {
  jclass system = env->FindClass("java/lang/System");
  jmethodID set = env->GetStaticMethodID(
      system, "setProperty", "(Ljava/lang/String;Ljava/lang/String;)Ljava/lang/String;");
  jobject previous =
      env->CallStaticObjectMethod(system, set, javaString(env, name), javaString(env, value));
  EXPECT_EQ(takeException(env), "");
  env->DeleteLocalRef(previous);
  env->DeleteLocalRef(system);
}

class WorkerSettings : public JvmTest {
 protected:
  void SetUp() override {
    JvmTest::SetUp();
    if (libraryLoaded()) GTEST_SKIP() << "the library was loaded by an earlier test here";
    libraryLoaded() = true;
  }
};

TEST_F(WorkerSettings, DeadlinePropertyWinsOverTheEnvironment) {
  setenv("TARNWICK_DEADLINE_SECONDS", "30", 1);
  setSystemProperty(env, "tarnwick.deadline.seconds", "1");
  VirtualDevices devices({sampleDevice()});
  devices.sim().set_request_fault(kSampleUdid, {1, devicesim::FailMode::Stall});
  StdoutCapture capture;
  const auto started = steady_clock::now();
  jobject info =
      callStatic(env, "getDeviceInfo", "(Ljava/lang/String;)[B", javaString(env, kSampleUdid));
  const auto took = steady_clock::now() - started;
  EXPECT_EQ(info, nullptr);
  EXPECT_LT(took, std::chrono::seconds(4));
  EXPECT_EQ(capture.lines(), Lines{"ERROR: getDeviceInfo ended: the device sent nothing for 1 s"});
  EXPECT_TRUE(devices.allClosed());
}

TEST_F(WorkerSettings, IsolationOffRunsTheCallWithoutAWorker) {
  setenv("TARNWICK_WORKER", "/nonexistent/tarnwick-worker", 1);  // a worker would fail the call
  setenv("TARNWICK_ISOLATION", "on", 1);
  setSystemProperty(env, "tarnwick.isolation", "off");
  VirtualDevices devices({sampleDevice()});
  jobject info =
      callStatic(env, "getDeviceInfo", "(Ljava/lang/String;)[B", javaString(env, kSampleUdid));
  EXPECT_NE(info, nullptr);
  env->DeleteLocalRef(info);
  EXPECT_TRUE(devices.allClosed());
}

}  // namespace
}  // namespace tw_test
