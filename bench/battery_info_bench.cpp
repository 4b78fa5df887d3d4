// getBatteryInfo against the bare device-stack calls it is made of.
#include <DeviceBattery.h>
#include <libimobiledevice/diagnostics_relay.h>
#include <libimobiledevice/libimobiledevice.h>
#include <libimobiledevice/lockdown.h>
#include <plist/plist.h>

#include <cstdio>
#include <cstdlib>

#include "benchmark.h"
#include "support/jvm.h"
#include "support/virtual_device.h"

namespace {

// The report as XML text, from a relay client made on the started service.
bool gasGaugeXml(idevice_t device, lockdownd_service_descriptor_t service) {
  diagnostics_relay_client_t relay = nullptr;
  if (diagnostics_relay_client_new(device, service, &relay) != DIAGNOSTICS_RELAY_E_SUCCESS) {
    return false;
  }
  bool ok = false;
  plist_t report = nullptr;
  if (diagnostics_relay_request_diagnostics(relay, "GasGauge", &report) ==
          DIAGNOSTICS_RELAY_E_SUCCESS &&
      report) {
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(report, &xml, &length);
    ok = xml != nullptr;
    std::free(xml);
    plist_free(report);
  }
  diagnostics_relay_client_free(relay);
  return ok;
}

// What any getBatteryInfo must do, with nothing around it: its first console line included.
bool bareBatteryInfo() {
  std::printf("battery udid: %s\n", tw_test::kSampleUdid);
  idevice_t device = nullptr;
  if (idevice_new(&device, tw_test::kSampleUdid) != IDEVICE_E_SUCCESS) return false;
  bool ok = false;
  lockdownd_client_t lockdown = nullptr;
  if (lockdownd_client_new_with_handshake(device, &lockdown, "idevicediagnostics") ==
      LOCKDOWN_E_SUCCESS) {
    lockdownd_service_descriptor_t service = nullptr;
    const lockdownd_error_t started =
        lockdownd_start_service(lockdown, "com.apple.mobile.diagnostics_relay", &service);
    lockdownd_client_free(lockdown);
    if (started == LOCKDOWN_E_SUCCESS && service) ok = gasGaugeXml(device, service);
    lockdownd_service_descriptor_free(service);
  }
  idevice_free(device);
  return ok;
}

}  // namespace

TW_BENCHMARK(batteryInfo) {
  tw_bench::Benchmark b;
  b.name = "getBatteryInfo";
  b.ours = [](JNIEnv* env) {
    return tw_bench::staticObjectCall(env, "getBatteryInfo",
                                      "(Ljava/lang/String;)Ljava/lang/String;",
                                      tw_test::javaString(env, tw_test::kSampleUdid));
  };
  b.floor = bareBatteryInfo;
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
