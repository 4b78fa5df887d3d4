#include <DeviceBattery.h>

#include <climits>
#include <cstdio>

#include "bridge/connection.h"
#include "bridge/console.h"
#include "bridge/failure.h"
#include "bridge/handles.h"
#include "device/lockdown_queries.h"
#include "worker/forward.h"

using namespace tw;

namespace {

// The node as a binary property list in a new byte[]; null when it cannot be converted, or with
// the VM's exception pending when the array cannot be allocated.
jbyteArray binaryPlistBytes(JNIEnv* env, plist_t node) {
  char* rawBuffer = nullptr;
  uint32_t length = 0;
  plist_to_bin(node, &rawBuffer, &length);
  MallocPtr<char> buffer(rawBuffer);
  if (!buffer || length == 0 || length > INT_MAX) {
    consolePrintf("ERROR: Could not convert the device properties to a binary property list\n");
    noteFailure(FailureKind::Lockdown, "plist_to_bin", 0);
    return nullptr;
  }
  jbyteArray bytes = env->NewByteArray(static_cast<jsize>(length));
  if (!bytes) return nullptr;
  env->SetByteArrayRegion(bytes, 0, static_cast<jsize>(length),
                          reinterpret_cast<const jbyte*>(buffer.get()));
  return bytes;
}

jbyteArray queryDomain(JNIEnv* env, const char* udid, const char* domain) {
  DevicePtr device = openDevice(udid);
  if (!device) return nullptr;
  LockdownPtr lockdown = openLockdown(device.get(), kInfoLabel);
  if (!lockdown) return nullptr;
  return domainBytes(env, lockdown.get(), domain);
}

}  // namespace

jbyteArray tw::domainBytes(JNIEnv* env, lockdownd_client_t lockdown, const char* domain,
                           lockdownd_error_t* result) {
  plist_t rawNode = nullptr;
  const lockdownd_error_t answered = lockdownd_get_value(lockdown, domain, nullptr, &rawNode);
  if (result) *result = answered;
  if (answered != LOCKDOWN_E_SUCCESS) {
    noteLockdownFailure("lockdownd_get_value", answered, nullptr, domain);
    plist_free(rawNode);  // the stack leaves it null on failure; freed in case a version does not
    return nullptr;
  }
  PlistPtr node(rawNode);
  if (!node) return nullptr;
  return binaryPlistBytes(env, node.get());
}

extern "C" JNIEXPORT jbyteArray JNICALL Java_DeviceBattery_getDeviceInfoForDomain(JNIEnv* env,
                                                                                  jclass,
                                                                                  jstring judid,
                                                                                  jstring jdomain) {
  if (auto forwarded =
          forwardToWorker(Java_DeviceBattery_getDeviceInfoForDomain, env, judid, jdomain))
    return *forwarded;
  UtfChars udid(env, judid);
  if (!requireText(udid, "getDeviceInfoForDomain", "udid")) return nullptr;
  UtfChars domain(env, jdomain);
  if (jdomain && !domain) return nullptr;  // OutOfMemoryError pending
  return queryDomain(env, udid.get(), domain.get());
}

extern "C" JNIEXPORT jbyteArray JNICALL Java_DeviceBattery_getDeviceInfo(JNIEnv* env, jclass,
                                                                         jstring judid) {
  if (auto forwarded = forwardToWorker(Java_DeviceBattery_getDeviceInfo, env, judid))
    return *forwarded;
  UtfChars udid(env, judid);
  if (!requireText(udid, "getDeviceInfo", "udid")) return nullptr;
  return queryDomain(env, udid.get(), nullptr);
}
