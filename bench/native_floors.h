// The floors of the natives that open one service and hand back one answer: what any
// getDeviceInfo, getBatteryInfo, getAppInfo, getAppIcon and getAppLayout must do, with nothing
// around it. The native's JNI calls (the argument strings' characters, the result made from the
// device's answer), its device requests in their order (the same labels, the same services, the
// clients freed in the same order), its console lines and flushes on success, and its result.
// What they leave out is the library's own work: the checks of text that crosses into or out of
// the VM, the console lines of failures that a benchmark never meets.
//
//   jbyteArray properties = bareDeviceInfo(env, judid);  // as getDeviceInfo(judid)
#pragma once

#include <jni.h>

namespace tw_bench {

// The default domain as a binary property list.
jbyteArray bareDeviceInfo(JNIEnv* env, jstring udid);
// "battery udid: ..." printed, then the relay's GasGauge report as XML text.
jstring bareBatteryInfo(JNIEnv* env, jstring udid);
// The installation proxy's browse of the five attributes as XML text.
jstring bareAppInfo(JNIEnv* env, jstring udid);
// The icon's PNG written to path, between the native's two flushed console lines.
void bareAppIcon(JNIEnv* env, jstring udid, jstring bundleId, jstring path);
// The home screen layout in format "2" as XML text; null when the device's answer is no array.
jstring bareAppLayout(JNIEnv* env, jstring udid);

}  // namespace tw_bench
