// getBatteryInfo against the bare device-stack calls it is made of (native_floors.h).
#include <DeviceBattery.h>

#include "benchmark.h"
#include "native_floors.h"
#include "support/jvm.h"
#include "support/virtual_device.h"

TW_BENCHMARK(batteryInfo) {
  tw_bench::Benchmark b;
  b.name = "getBatteryInfo";
  b.ours = [](JNIEnv* env) {
    return tw_bench::staticObjectCall(env, "getBatteryInfo",
                                      "(Ljava/lang/String;)Ljava/lang/String;",
                                      tw_test::javaString(env, tw_test::kSampleUdid));
  };
  b.floorThroughJni = [](JNIEnv* env) {
    return tw_bench::floorCall(env, tw_bench::bareBatteryInfo,
                               tw_test::javaString(env, tw_test::kSampleUdid));
  };
  b.floorThroughFakeJni = [](fakejni::FakeJvm& jvm) {
    return jvm.invokeWithEnv(tw_bench::bareBatteryInfo, jvm.newString(tw_test::kSampleUdid)) !=
           nullptr;
  };
  b.oursThroughFakeJni = [](fakejni::FakeJvm& jvm) {
    return jvm.invoke(Java_DeviceBattery_getBatteryInfo, jvm.newString(tw_test::kSampleUdid)) !=
           nullptr;
  };
  b.targets.maxTimeRatio = 1.05;
  b.targets.maxInstructionRatio = 1.01;
  b.targets.maxLibraryInstructions =
      2000;  // 852 today: the text guard, the chain and the relay steps
  return b;
}
