// getDeviceInfo on a device that keeps its session in plain text, beside getDeviceInfo on the
// sample device with session TLS on: the difference between the two rows is what TLS costs a call.
#include <DeviceBattery.h>

#include "benchmark.h"
#include "native_floors.h"
#include "support/jvm.h"
#include "support/virtual_device.h"

TW_BENCHMARK(deviceInfoPlainText) {
  tw_bench::Benchmark b;
  b.name = "getDeviceInfo, no TLS";
  b.devices = [] {
    devicesim::DeviceDescription device = tw_test::sampleDevice();
    device.session_tls = false;
    return std::vector<devicesim::DeviceDescription>{device};
  };
  b.ours = [](JNIEnv* env) {
    return tw_bench::staticObjectCall(env, "getDeviceInfo", "(Ljava/lang/String;)[B",
                                      tw_test::javaString(env, tw_test::kSampleUdid));
  };
  b.floorThroughJni = [](JNIEnv* env) {
    return tw_bench::floorCall(env, tw_bench::bareDeviceInfo,
                               tw_test::javaString(env, tw_test::kSampleUdid));
  };
  b.floorThroughFakeJni = [](fakejni::FakeJvm& jvm) {
    return jvm.invokeWithEnv(tw_bench::bareDeviceInfo, jvm.newString(tw_test::kSampleUdid)) !=
           nullptr;
  };
  b.oursThroughFakeJni = [](fakejni::FakeJvm& jvm) {
    return jvm.invoke(Java_DeviceBattery_getDeviceInfo, jvm.newString(tw_test::kSampleUdid)) !=
           nullptr;
  };
  b.targets.maxTimeRatio = 1.05;
  b.targets.maxInstructionRatio = 1.01;
  b.targets.maxLibraryInstructions = 500;
  b.targets.maxExtraPeakBytes = 1024;
  return b;
}
