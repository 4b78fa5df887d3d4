#include <DeviceBattery.h>
#include <libimobiledevice/installation_proxy.h>

#include <cstdio>

#include "bridge/connection.h"
#include "bridge/console.h"
#include "bridge/failure.h"
#include "bridge/handles.h"
#include "bridge/service.h"
#include "bridge/xml_result.h"
#include "device/lockdown_queries.h"
#include "worker/forward.h"

using namespace tw;

namespace {

using InstproxyPtr = Owned<instproxy_client_t, instproxy_client_free>;
using ClientOptionsPtr = Owned<plist_t, instproxy_client_options_free>;

constexpr char kProxyService[] = "com.apple.mobile.installation_proxy";

// Only the return attributes: no filter, so system and user applications alike come back.
ClientOptionsPtr browseOptions() {
  ClientOptionsPtr options(instproxy_client_options_new());
  instproxy_client_options_set_return_attributes(options.get(), "CFBundleIdentifier",
                                                 "CFBundleDisplayName", "StaticDiskUsage",
                                                 "DynamicDiskUsage", "ApplicationType", nullptr);
  return options;
}

jstring appInventory(JNIEnv* env, const char* udid) {
  DevicePtr device = openDevice(udid);
  if (!device) return nullptr;
  LockdownPtr lockdown = openLockdown(device.get(), kInfoLabel);
  if (!lockdown) return nullptr;
  return appInventoryOn(env, device.get(), lockdown.get());
}

}  // namespace

jstring tw::appInventoryOn(JNIEnv* env, idevice_t device, lockdownd_client_t lockdown) {
  lockdownd_error_t started = LOCKDOWN_E_SUCCESS;
  ServiceDescriptorPtr service = startService(lockdown, kProxyService, &started);
  if (!service) {
    consolePrintf("Could not start %s!\n", kProxyService);
    noteLockdownFailure("lockdownd_start_service", started, kProxyService);
    return nullptr;
  }
  // Neither the client's nor the browse's result is examined: without a client, or when the
  // browse fails, no result node comes back, and the node alone decides.
  auto proxy = newServiceClient<InstproxyPtr>(instproxy_client_new, device, service.get());
  ClientOptionsPtr options = browseOptions();
  plist_t rawApps = nullptr;
  instproxy_browse(proxy.get(), options.get(), &rawApps);
  PlistPtr apps(rawApps);
  if (!apps || plist_get_node_type(apps.get()) != PLIST_ARRAY) {
    consolePrintf("ERROR: instproxy_browse returnd an invalid plist!\n");
    noteFailure(FailureKind::Service, "instproxy_browse", 0, kProxyService);
    flushConsole();
    return nullptr;
  }
  return xmlJavaString(env, apps.get());
}

extern "C" JNIEXPORT jstring JNICALL Java_DeviceBattery_getAppInfo(JNIEnv* env, jclass,
                                                                   jstring judid) {
  if (auto forwarded = forwardToWorker(Java_DeviceBattery_getAppInfo, env, judid))
    return *forwarded;
  UtfChars udid(env, judid);
  if (!requireText(udid, "getAppInfo", "udid")) return nullptr;
  return appInventory(env, udid.get());
}
