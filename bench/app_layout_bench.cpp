// getAppLayout against the bare device-stack calls it is made of.
#include <DeviceBattery.h>
#include <libimobiledevice/libimobiledevice.h>
#include <libimobiledevice/sbservices.h>
#include <plist/plist.h>

#include <cstdlib>

#include "benchmark.h"
#include "support/jvm.h"
#include "support/virtual_device.h"

namespace {

// What any getAppLayout must do, with nothing around it.
bool bareAppLayout() {
  idevice_t device = nullptr;
  if (idevice_new(&device, tw_test::kSampleUdid) != IDEVICE_E_SUCCESS) return false;
  bool ok = false;
  sbservices_client_t springBoard = nullptr;
  if (sbservices_client_start_service(device, &springBoard, "Tarnwick Vantry") ==
      SBSERVICES_E_SUCCESS) {
    plist_t layout = nullptr;
    if (sbservices_get_icon_state(springBoard, &layout, "2") == SBSERVICES_E_SUCCESS && layout) {
      char* xml = nullptr;
      uint32_t length = 0;
      plist_to_xml(layout, &xml, &length);
      ok = xml != nullptr;
      std::free(xml);
    }
    plist_free(layout);
    sbservices_client_free(springBoard);
  }
  idevice_free(device);
  return ok;
}

}  // namespace

TW_BENCHMARK(appLayout) {
  tw_bench::Benchmark b;
  b.name = "getAppLayout";
  b.ours = [](JNIEnv* env) {
    return tw_bench::staticObjectCall(env, "getAppLayout", "(Ljava/lang/String;)Ljava/lang/String;",
                                      tw_test::javaString(env, tw_test::kSampleUdid));
  };
  b.floor = bareAppLayout;
  b.oursThroughFakeJni = [](fakejni::FakeJvm& jvm) {
    return jvm.invoke(Java_DeviceBattery_getAppLayout, jvm.newString(tw_test::kSampleUdid)) !=
           nullptr;
  };
  b.targets.maxTimeRatio = 1.05;
  b.targets.maxInstructionRatio = 1.01;
  b.targets.maxLibraryInstructions =
      10000;  // 5,012 today, most of it the check of the XML text for Java
  return b;
}
