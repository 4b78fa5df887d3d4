// getDeviceInfo against the bare device-stack calls it is made of.
#include <DeviceBattery.h>
#include <libimobiledevice/libimobiledevice.h>
#include <libimobiledevice/lockdown.h>
#include <plist/plist.h>

#include <cstdlib>

#include "benchmark.h"
#include "support/jvm.h"
#include "support/virtual_device.h"

namespace {

// What any getDeviceInfo must do, with nothing around it.
bool bareDeviceInfo() {
  idevice_t device = nullptr;
  if (idevice_new(&device, tw_test::kSampleUdid) != IDEVICE_E_SUCCESS) return false;
  lockdownd_client_t lockdown = nullptr;
  bool ok = false;
  if (lockdownd_client_new_with_handshake(device, &lockdown, "ideviceinfo") == LOCKDOWN_E_SUCCESS) {
    plist_t node = nullptr;
    if (lockdownd_get_value(lockdown, nullptr, nullptr, &node) == LOCKDOWN_E_SUCCESS && node) {
      char* buffer = nullptr;
      uint32_t length = 0;
      plist_to_bin(node, &buffer, &length);
      ok = buffer && length > 0;
      std::free(buffer);
      plist_free(node);
    }
    lockdownd_client_free(lockdown);
  }
  idevice_free(device);
  return ok;
}

}  // namespace

TW_BENCHMARK(deviceInfo) {
  tw_bench::Benchmark b;
  b.name = "getDeviceInfo";
  b.ours = [](JNIEnv* env) {
    return tw_bench::staticObjectCall(env, "getDeviceInfo", "(Ljava/lang/String;)[B",
                                      tw_test::javaString(env, tw_test::kSampleUdid));
  };
  b.floor = bareDeviceInfo;
  b.oursThroughFakeJni = [](fakejni::FakeJvm& jvm) {
    return jvm.invoke(Java_DeviceBattery_getDeviceInfo, jvm.newString(tw_test::kSampleUdid)) !=
           nullptr;
  };
  b.targets.maxTimeRatio = 1.05;
  b.targets.maxInstructionRatio = 1.01;
  b.targets.maxLibraryInstructions = 500;  // 166 today: the text guard and the chain's checks
  b.targets.maxExtraPeakBytes = 1024;      // the VM's copy of the UDID
  return b;
}
