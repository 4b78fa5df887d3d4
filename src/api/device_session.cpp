// The session natives of org.tarnwick.device: one device handle and one lockdown session (one
// TLS handshake) behind a handle that Java holds, serving many requests. The Java side serves one
// call at a time per session and never uses a handle after closing it.
#include <libimobiledevice/diagnostics_relay.h>
#include <org_tarnwick_device_Natives.h>

#include <cstdint>
#include <cstdio>
#include <new>

#include "api/console_lines.h"
#include "bridge/connection.h"
#include "bridge/console.h"
#include "bridge/java_text.h"
#include "device/lockdown_queries.h"

using namespace tw;

namespace {

struct Session {
  DevicePtr device;
  LockdownPtr lockdown;
};

Session* sessionOf(jlong handle) {
  return reinterpret_cast<Session*>(static_cast<std::intptr_t>(handle));
}

jlong openSession(const char* udid) {
  DevicePtr device = openDevice(udid);
  if (!device) return 0;
  LockdownPtr lockdown = openLockdown(device.get(), kInfoLabel);
  if (!lockdown) return 0;
  auto* session = new (std::nothrow) Session{std::move(device), std::move(lockdown)};
  if (!session) std::printf("ERROR: Out of memory for a device session\n");
  return static_cast<jlong>(reinterpret_cast<std::intptr_t>(session));
}

// The relay, started anew for each request on the session's lockdown client.
ServiceDescriptorPtr startSessionRelay(Session& session) {
  lockdownd_error_t started = LOCKDOWN_E_UNKNOWN_ERROR;
  ServiceDescriptorPtr relay = startRelay(session.lockdown.get(), &started);
  if (!relay || relay->port == 0) {
    std::printf("ERROR: Could not start com.apple.mobile.diagnostics_relay, error code %d\n",
                started);
    return nullptr;
  }
  return relay;
}

}  // namespace

extern "C" {

JNIEXPORT jlong JNICALL Java_org_tarnwick_device_Natives_sessionOpen(JNIEnv* env, jclass,
                                                                     jstring judid) {
  ConsoleCollector collect;
  UtfChars udid(env, judid);
  if (!requireText(udid, "sessionOpen", "udid")) return 0;
  return openSession(udid.get());
}

JNIEXPORT jbyteArray JNICALL Java_org_tarnwick_device_Natives_sessionDomain(JNIEnv* env, jclass,
                                                                            jlong handle,
                                                                            jstring jdomain) {
  ConsoleCollector collect;
  UtfChars domain(env, jdomain);
  if (jdomain && !domain) return nullptr;  // OutOfMemoryError pending
  lockdownd_error_t answered = LOCKDOWN_E_SUCCESS;
  jbyteArray bytes = domainBytes(env, sessionOf(handle)->lockdown.get(), domain.get(), &answered);
  if (answered != LOCKDOWN_E_SUCCESS) {
    std::printf("ERROR: Could not read from lockdownd the domain %s, error code %d\n",
                domain ? domain.get() : "(default)", answered);
  }
  return bytes;
}

JNIEXPORT jstring JNICALL Java_org_tarnwick_device_Natives_sessionGasGauge(JNIEnv* env, jclass,
                                                                           jlong handle) {
  ConsoleCollector collect;
  Session& session = *sessionOf(handle);
  ServiceDescriptorPtr relay = startSessionRelay(session);
  if (!relay) return nullptr;
  return gasGaugeReport(env, session.device.get(), relay.get());
}

JNIEXPORT jstring JNICALL Java_org_tarnwick_device_Natives_sessionRegistry(JNIEnv* env, jclass,
                                                                           jlong handle,
                                                                           jstring jentryName,
                                                                           jstring jentryClass) {
  ConsoleCollector collect;
  UtfChars entryName(env, jentryName);
  if (jentryName && !entryName) return nullptr;  // OutOfMemoryError pending
  UtfChars entryClass(env, jentryClass);
  if (jentryClass && !entryClass) return nullptr;
  Session& session = *sessionOf(handle);
  ServiceDescriptorPtr relay = startSessionRelay(session);
  if (!relay) return nullptr;
  return ioRegistryReport(env, session.device.get(), relay.get(), entryName.get(),
                          entryClass.get());
}

JNIEXPORT jstring JNICALL Java_org_tarnwick_device_Natives_sessionApps(JNIEnv* env, jclass,
                                                                       jlong handle) {
  ConsoleCollector collect;
  Session& session = *sessionOf(handle);
  return appInventoryOn(env, session.device.get(), session.lockdown.get());
}

JNIEXPORT void JNICALL Java_org_tarnwick_device_Natives_sessionClose(JNIEnv*, jclass,
                                                                     jlong handle) {
  ConsoleCollector collect;
  delete sessionOf(handle);  // the lockdown client first, then the device handle
}

}  // extern "C"
