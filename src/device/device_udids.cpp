#include <DeviceBattery.h>

#include <cstdio>

#include "bridge/console.h"
#include "bridge/failure.h"
#include "bridge/first_contact.h"
#include "bridge/handles.h"
#include "bridge/java_text.h"
#include "bridge/jni_guards.h"
#include "bridge/printable.h"
#include "worker/forward.h"

using namespace tw;

namespace {

// The String[] result, every element the empty string until it is filled; null with the VM's
// exception pending when an allocation fails.
jobjectArray newUdidArray(JNIEnv* env, jsize count) {
  LocalRef<jclass> stringClass(env, env->FindClass("java/lang/String"));
  if (!stringClass) return nullptr;
  LocalRef<jstring> empty(env, env->NewStringUTF(""));
  if (!empty) return nullptr;
  return env->NewObjectArray(count, stringClass.get(), empty.get());
}

// Fills the array in list order; false with an exception pending when a string cannot be made.
bool fillUdids(JNIEnv* env, jobjectArray udids, char** list, int count) {
  for (int i = 0; list && i < count && list[i]; ++i) {
    consolePrintf("%s\n", Printable(list[i]).get());
    flushConsole();
    LocalRef<jstring> udid(env, newJavaString(env, list[i]));
    if (!udid) return false;
    consolePrintf("string made\n");
    flushConsole();
    env->SetObjectArrayElement(udids, i, udid.get());
    consolePrintf("udid added\n");
    flushConsole();
  }
  return true;
}

}  // namespace

extern "C" JNIEXPORT jobjectArray JNICALL Java_DeviceBattery_getDeviceUDIDs(JNIEnv* env, jclass) {
  if (auto forwarded = forwardToWorker(Java_DeviceBattery_getDeviceUDIDs, env)) return *forwarded;
  char** rawList = nullptr;
  int count = 0;
  const idevice_error_t listed =
      aloneUntilFirstContact([&] { return idevice_get_device_list(&rawList, &count); },
                             [](idevice_error_t result) { return result >= 0; });
  if (listed < 0) {
    consolePrintf("ERROR: Unable to retrieve device list!\n");
    noteUsbmuxdUnreachable("idevice_get_device_list", listed);
    return nullptr;
  }
  DeviceListPtr list(rawList);
  if (count < 0) count = 0;
  if (count == 0) {
    consolePrintf("count was 0\n");
    flushConsole();
  }

  LocalRef<jobjectArray> udids(env, newUdidArray(env, count));
  if (!udids) return nullptr;
  if (count > 0 && !fillUdids(env, udids.get(), list.get(), count)) return nullptr;

  consolePrintf("free\n");
  flushConsole();
  list.reset();  // released before the result is handed back, as the trace lines show
  consolePrintf("return\n");
  flushConsole();
  return udids.release();
}
