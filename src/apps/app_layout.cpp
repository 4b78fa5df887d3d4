#include <DeviceBattery.h>

#include "apps/springboard.h"
#include "bridge/connection.h"
#include "bridge/console.h"
#include "bridge/failure.h"
#include "bridge/handles.h"
#include "bridge/xml_result.h"
#include "worker/forward.h"

using namespace tw;

namespace {

constexpr char kFormatVersion[] = "2";

jstring homeScreenLayout(JNIEnv* env, const char* udid) {
  DevicePtr device = openDevice(udid);
  if (!device) return nullptr;
  SpringBoardPtr springBoard = openSpringBoard(device.get());
  if (!springBoard) return nullptr;
  return layoutOn(env, springBoard.get());
}

}  // namespace

jstring tw::layoutOn(JNIEnv* env, sbservices_client_t springBoard) {
  plist_t rawLayout = nullptr;
  const sbservices_error_t got = sbservices_get_icon_state(springBoard, &rawLayout, kFormatVersion);
  PlistPtr layout(rawLayout);
  // Format "2" is an array: the dock, then the pages. The client hands on whatever the device
  // answered, so an error dictionary would otherwise reach Java as if it were the layout; it fails
  // like a failed request.
  if (got != SBSERVICES_E_SUCCESS || !layout || plist_get_node_type(layout.get()) != PLIST_ARRAY) {
    noteFailure(FailureKind::Service, "sbservices_get_icon_state", got, kSpringBoardService);
    return nullptr;
  }
  return xmlJavaString(env, layout.get());
}

extern "C" JNIEXPORT jstring JNICALL Java_DeviceBattery_getAppLayout(JNIEnv* env, jclass,
                                                                     jstring judid) {
  if (auto forwarded = forwardToWorker(Java_DeviceBattery_getAppLayout, env, judid))
    return *forwarded;
  UtfChars udid(env, judid);
  if (!requireText(udid, "getAppLayout", "udid")) return nullptr;
  return homeScreenLayout(env, udid.get());
}
