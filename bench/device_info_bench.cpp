// getDeviceInfo through the Java VM against the bare device-stack calls it is made of.
#include <libimobiledevice/libimobiledevice.h>
#include <libimobiledevice/lockdown.h>
#include <plist/plist.h>

#include <cstdio>
#include <cstdlib>

#include "side_by_side.h"
#include "support/jvm.h"
#include "support/virtual_device.h"

namespace {

constexpr double kAllowedOverhead = 0.05;

// The floor: what any getDeviceInfo must do, with nothing around it.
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

int main() {
  tw_test::VirtualDevices devices({tw_test::sampleDevice()});
  tw_test::startJvmWithoutChecks();
  JNIEnv* env = tw_test::jvmEnv();
  jstring udid = tw_test::javaString(env, tw_test::kSampleUdid);
  // Looked up once, as a Java caller's call site is linked once.
  jclass deviceBattery = env->FindClass("DeviceBattery");
  jmethodID getDeviceInfo =
      env->GetStaticMethodID(deviceBattery, "getDeviceInfo", "(Ljava/lang/String;)[B");
  if (!getDeviceInfo) return 2;

  auto ours = [&] {
    jobject bytes = env->CallStaticObjectMethod(deviceBattery, getDeviceInfo, udid);
    const bool ok = bytes != nullptr && !env->ExceptionCheck();
    env->DeleteLocalRef(bytes);
    return ok;
  };
  const tw_bench::Comparison comparison =
      tw_bench::compareSideBySide("getDeviceInfo", ours, bareDeviceInfo, tw_bench::Settings{});
  tw_bench::printComparison(comparison, kAllowedOverhead);
  return comparison.overhead() <= kAllowedOverhead ? 0 : 1;
}
