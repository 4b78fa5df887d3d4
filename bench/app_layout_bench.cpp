// getAppLayout against the bare device-stack calls it is made of (native_floors.h).
#include <DeviceBattery.h>

#include "benchmark.h"
#include "native_floors.h"
#include "support/jvm.h"
#include "support/virtual_device.h"

TW_BENCHMARK(appLayout) {
  tw_bench::Benchmark b;
  b.name = "getAppLayout";
  b.ours = [](JNIEnv* env) {
    return tw_bench::staticObjectCall(env, "getAppLayout", "(Ljava/lang/String;)Ljava/lang/String;",
                                      tw_test::javaString(env, tw_test::kSampleUdid));
  };
  b.floorThroughJni = [](JNIEnv* env) {
    return tw_bench::floorCall(env, tw_bench::bareAppLayout,
                               tw_test::javaString(env, tw_test::kSampleUdid));
  };
  b.floorThroughFakeJni = [](fakejni::FakeJvm& jvm) {
    return jvm.invokeWithEnv(tw_bench::bareAppLayout, jvm.newString(tw_test::kSampleUdid)) !=
           nullptr;
  };
  b.oursThroughFakeJni = [](fakejni::FakeJvm& jvm) {
    return jvm.invoke(Java_DeviceBattery_getAppLayout, jvm.newString(tw_test::kSampleUdid)) !=
           nullptr;
  };
  b.targets.maxTimeRatio = 1.05;
  b.targets.maxInstructionRatio = 1.01;
  b.targets.maxLibraryInstructions =
      10000;  // 5,012 today, most of it the check of the XML text for Java
  return b;
}
