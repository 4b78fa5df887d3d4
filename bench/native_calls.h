// Each DeviceBattery native as a call on one device, for the reports that call them on many
// devices or over a realistic link (report.h). Made on the thread that makes the calls (each call
// holds its thread's JNIEnv); every call leaves the device as it found it: the removal asks for a
// path the device does not have, and the icon's file and the transfer's copies go to the scratch
// directory given, emptied after each call.
//
//   for (const NativeCall& native : everyNative(env, udid, scratch)) native.call();
#pragma once

#include <jni.h>

#include <string>
#include <vector>

#include "benchmark.h"

namespace tw_bench {

struct NativeCall {
  std::string name;
  Call call;
};

// Every native, in DeviceBattery's order; scratch is the caller's own directory.
std::vector<NativeCall> everyNative(JNIEnv* env, const std::string& udid,
                                    const std::string& scratch);

Call deviceInfoCall(JNIEnv* env, const std::string& udid);
Call directorySizesCall(JNIEnv* env, const std::string& udid);
// The device's diagnostic archives copied into a fresh directory below scratch, removed after.
Call transferCall(JNIEnv* env, const std::string& udid, const std::string& scratch);

}  // namespace tw_bench
