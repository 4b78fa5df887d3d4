#include "device/device_name.h"

#include "bridge/connection.h"
#include "bridge/console.h"
#include "bridge/failure.h"
#include "bridge/handles.h"
#include "bridge/java_text.h"
#include "worker/forward.h"

namespace tw {
namespace {

constexpr char kNameKey[] = "DeviceName";

jstring nameOn(JNIEnv* env, lockdownd_client_t lockdown) {
  plist_t rawName = nullptr;
  const lockdownd_error_t answered = lockdownd_get_value(lockdown, nullptr, kNameKey, &rawName);
  PlistPtr name(rawName);
  if (answered != LOCKDOWN_E_SUCCESS) {
    noteLockdownFailure("lockdownd_get_value", answered);
    return nullptr;
  }
  if (!name || plist_get_node_type(name.get()) != PLIST_STRING) return nullptr;
  char* rawText = nullptr;
  plist_get_string_val(name.get(), &rawText);
  MallocPtr<char> text(rawText);
  return text ? newJavaString(env, text.get()) : nullptr;
}

}  // namespace

jstring deviceNameOf(JNIEnv* env, jclass, jstring judid) {
  if (auto forwarded = forwardToWorker(deviceNameOf, env, judid)) return *forwarded;
  UtfChars udid(env, judid);
  if (!requireText(udid, "deviceName", "udid")) return nullptr;
  DevicePtr device = openDevice(udid.get());
  if (!device) return nullptr;
  // No handshake: see device_name.h.
  LockdownPtr lockdown = openLockdownWithoutHandshake(device.get(), kInfoLabel);
  if (!lockdown) return nullptr;
  return nameOn(env, lockdown.get());
}

}  // namespace tw
