#include <DeviceBattery.h>
#include <libimobiledevice/diagnostics_relay.h>

#include <cstdio>

#include "bridge/connection.h"
#include "bridge/console.h"
#include "bridge/failure.h"
#include "bridge/handles.h"
#include "bridge/printable.h"
#include "bridge/service.h"
#include "bridge/xml_result.h"
#include "device/lockdown_queries.h"
#include "worker/forward.h"

using namespace tw;

namespace {

using DiagnosticsRelayPtr = Owned<diagnostics_relay_client_t, diagnostics_relay_client_free>;

constexpr char kRelayService[] = "com.apple.mobile.diagnostics_relay";
// The name older systems answer under.
constexpr char kOlderRelayService[] = "com.apple.iosdiagnostics.relay";
constexpr char kGasGauge[] = "GasGauge";

jstring batteryReport(JNIEnv* env, const char* udid) {
  DevicePtr device = openDevice(udid);
  if (!device) return nullptr;
  LockdownPtr lockdown = openLockdown(device.get(), kDiagnosticsLabel);
  if (!lockdown) return env->NewStringUTF("lockdown failed");
  ServiceDescriptorPtr relay = startRelay(lockdown.get());
  // Freed before the relay client is made, whatever the start gave: the relay is reached with the
  // descriptor alone, and the session need not stay open while it answers.
  lockdown.reset();
  if (!relay || relay->port == 0) return nullptr;
  return gasGaugeReport(env, device.get(), relay.get());
}

}  // namespace

// The second name is tried only when the first is refused, and its result is the one that counts.
ServiceDescriptorPtr tw::startRelay(lockdownd_client_t lockdown, lockdownd_error_t* result) {
  lockdownd_error_t started = LOCKDOWN_E_UNKNOWN_ERROR;
  ServiceDescriptorPtr relay = startService(lockdown, kRelayService, &started);
  if (started != LOCKDOWN_E_SUCCESS) relay = startService(lockdown, kOlderRelayService, &started);
  if (result) *result = started;
  // Named by its current name, whichever was refused last.
  if (!relay) noteLockdownFailure("lockdownd_start_service", started, kRelayService);
  return relay;
}

jstring tw::gasGaugeReport(JNIEnv* env, idevice_t device, lockdownd_service_descriptor_t relay) {
  auto client = newServiceClient<DiagnosticsRelayPtr>(diagnostics_relay_client_new, device, relay);
  if (!client) {
    consolePrintf("Could not connect to diagnostics_relay!\n");
    noteFailure(FailureKind::Service, "diagnostics_relay_client_new", 0, kRelayService);
    return env->NewStringUTF("no diag relay");
  }
  plist_t rawReport = nullptr;
  const diagnostics_relay_error_t requested =
      diagnostics_relay_request_diagnostics(client.get(), kGasGauge, &rawReport);
  if (requested != DIAGNOSTICS_RELAY_E_SUCCESS) {
    plist_free(rawReport);  // the stack leaves it null on failure; freed in case a version does not
    consolePrintf("Unable to retrieve diagnostics from device.\n");
    noteFailure(FailureKind::Service, "diagnostics_relay_request_diagnostics", requested,
                kRelayService);
    return nullptr;
  }
  PlistPtr report(rawReport);
  if (!report) return nullptr;
  return xmlJavaString(env, report.get());
}

extern "C" JNIEXPORT jstring JNICALL Java_DeviceBattery_getBatteryInfo(JNIEnv* env, jclass,
                                                                       jstring judid) {
  if (auto forwarded = forwardToWorker(Java_DeviceBattery_getBatteryInfo, env, judid))
    return *forwarded;
  UtfChars udid(env, judid);
  if (!requireText(udid, "getBatteryInfo", "udid")) return nullptr;
  consolePrintf("battery udid: %s\n", Printable(udid.get()).get());
  return batteryReport(env, udid.get());
}
