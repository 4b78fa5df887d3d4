// getAppInfo against the bare device-stack calls it is made of.
#include <DeviceBattery.h>
#include <libimobiledevice/installation_proxy.h>
#include <libimobiledevice/libimobiledevice.h>
#include <libimobiledevice/lockdown.h>
#include <plist/plist.h>

#include <cstdlib>

#include "benchmark.h"
#include "support/jvm.h"
#include "support/virtual_device.h"

namespace {

// The browse of the five attributes, as XML text.
bool browseXml(idevice_t device, lockdownd_service_descriptor_t service) {
  instproxy_client_t proxy = nullptr;
  if (instproxy_client_new(device, service, &proxy) != INSTPROXY_E_SUCCESS) return false;
  plist_t options = instproxy_client_options_new();
  instproxy_client_options_set_return_attributes(options, "CFBundleIdentifier",
                                                 "CFBundleDisplayName", "StaticDiskUsage",
                                                 "DynamicDiskUsage", "ApplicationType", nullptr);
  plist_t apps = nullptr;
  instproxy_browse(proxy, options, &apps);
  bool ok = false;
  if (apps && plist_get_node_type(apps) == PLIST_ARRAY) {
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(apps, &xml, &length);
    ok = xml != nullptr;
    std::free(xml);
  }
  plist_free(apps);
  instproxy_client_options_free(options);
  instproxy_client_free(proxy);
  return ok;
}

// What any getAppInfo must do, with nothing around it.
bool bareAppInfo() {
  idevice_t device = nullptr;
  if (idevice_new(&device, tw_test::kSampleUdid) != IDEVICE_E_SUCCESS) return false;
  bool ok = false;
  lockdownd_client_t lockdown = nullptr;
  if (lockdownd_client_new_with_handshake(device, &lockdown, "ideviceinfo") == LOCKDOWN_E_SUCCESS) {
    lockdownd_service_descriptor_t service = nullptr;
    if (lockdownd_start_service(lockdown, "com.apple.mobile.installation_proxy", &service) ==
            LOCKDOWN_E_SUCCESS &&
        service) {
      ok = browseXml(device, service);
    }
    lockdownd_service_descriptor_free(service);
    lockdownd_client_free(lockdown);
  }
  idevice_free(device);
  return ok;
}

}  // namespace

TW_BENCHMARK(appInfo) {
  tw_bench::Benchmark b;
  b.name = "getAppInfo";
  b.ours = [](JNIEnv* env) {
    return tw_bench::staticObjectCall(env, "getAppInfo", "(Ljava/lang/String;)Ljava/lang/String;",
                                      tw_test::javaString(env, tw_test::kSampleUdid));
  };
  b.floor = bareAppInfo;
  b.oursThroughFakeJni = [](fakejni::FakeJvm& jvm) {
    return jvm.invoke(Java_DeviceBattery_getAppInfo, jvm.newString(tw_test::kSampleUdid)) !=
           nullptr;
  };
  b.targets.maxTimeRatio = 1.05;
  b.targets.maxInstructionRatio = 1.01;
  b.targets.maxLibraryInstructions =
      8000;  // 3,589 today, most of it the check of the XML text for Java
  return b;
}
