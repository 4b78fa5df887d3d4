// getAppInfo against the bare device-stack calls it is made of (native_floors.h).
#include <DeviceBattery.h>

#include "benchmark.h"
#include "native_floors.h"
#include "support/jvm.h"
#include "support/virtual_device.h"

TW_BENCHMARK(appInfo) {
  tw_bench::Benchmark b;
  b.name = "getAppInfo";
  b.ours = [](JNIEnv* env) {
    return tw_bench::staticObjectCall(env, "getAppInfo", "(Ljava/lang/String;)Ljava/lang/String;",
                                      tw_test::javaString(env, tw_test::kSampleUdid));
  };
  b.floorThroughJni = [](JNIEnv* env) {
    return tw_bench::floorCall(env, tw_bench::bareAppInfo,
                               tw_test::javaString(env, tw_test::kSampleUdid));
  };
  b.floorThroughFakeJni = [](fakejni::FakeJvm& jvm) {
    return jvm.invokeWithEnv(tw_bench::bareAppInfo, jvm.newString(tw_test::kSampleUdid)) != nullptr;
  };
  b.oursThroughFakeJni = [](fakejni::FakeJvm& jvm) {
    return jvm.invoke(Java_DeviceBattery_getAppInfo, jvm.newString(tw_test::kSampleUdid)) !=
           nullptr;
  };
  b.targets.maxTimeRatio = 1.05;
  b.targets.maxInstructionRatio = 1.01;
  b.targets.maxLibraryInstructions =
      8000;  // 3,589 today, most of it the check of the XML text for Java
  return b;
}
