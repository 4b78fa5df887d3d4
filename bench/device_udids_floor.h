// What any getDeviceUDIDs must do, with nothing around it: the device list, the String[] filled
// in its order, and the native's console lines and flushes (three a device, two at the end).
#pragma once

#include <jni.h>
#include <libimobiledevice/libimobiledevice.h>

#include <cstdio>

namespace tw_bench {

inline void printFlushed(const char* line) {
  std::printf("%s\n", line);
  std::fflush(stdout);
}

// True when the list held a device; the array is made and dropped as the native's would be
// handed back.
inline bool bareDeviceUdids(JNIEnv* env) {
  char** list = nullptr;
  int count = 0;
  if (idevice_get_device_list(&list, &count) < 0) return false;
  jclass type = env->FindClass("java/lang/String");
  jstring empty = env->NewStringUTF("");
  jobjectArray udids = env->NewObjectArray(count, type, empty);
  env->DeleteLocalRef(empty);
  env->DeleteLocalRef(type);
  for (int i = 0; i < count; ++i) {
    printFlushed(list[i]);
    jstring udid = env->NewStringUTF(list[i]);
    printFlushed("string made");
    env->SetObjectArrayElement(udids, i, udid);
    env->DeleteLocalRef(udid);
    printFlushed("udid added");
  }
  printFlushed("free");
  idevice_device_list_free(list);
  printFlushed("return");
  env->DeleteLocalRef(udids);
  return count > 0;
}

}  // namespace tw_bench
