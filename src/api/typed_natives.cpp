// The natives of org.tarnwick.device: each runs its DeviceBattery twin's body, with the console
// lines of the call kept for the Java side's logger instead of printed. mediaDirectorySizes runs
// its twin's walk with the files reported too, transferSysDiagnose its twin's transfer with each
// archive's events. deviceName has no twin: it reads the name without a lockdown session.
#include <DeviceBattery.h>
#include <org_tarnwick_device_Natives.h>

#include "afcwalk/size_report.h"
#include "api/console_lines.h"
#include "bridge/java_text.h"
#include "device/device_name.h"
#include "device/device_watch.h"
#include "device/pairing.h"
#include "diagnose/transfer_sysdiagnose.h"
#include "worker/call_host.h"

using namespace tw;

extern "C" {

JNIEXPORT jobjectArray JNICALL Java_org_tarnwick_device_Natives_deviceUdids(JNIEnv* env,
                                                                            jclass type) {
  ConsoleCollector collect;
  return Java_DeviceBattery_getDeviceUDIDs(env, type);
}

JNIEXPORT jbyteArray JNICALL Java_org_tarnwick_device_Natives_deviceInfoForDomain(JNIEnv* env,
                                                                                  jclass type,
                                                                                  jstring udid,
                                                                                  jstring domain) {
  ConsoleCollector collect;
  return Java_DeviceBattery_getDeviceInfoForDomain(env, type, udid, domain);
}

JNIEXPORT jstring JNICALL Java_org_tarnwick_device_Natives_deviceName(JNIEnv* env, jclass type,
                                                                      jstring udid) {
  ConsoleCollector collect;
  return deviceNameOf(env, type, udid);
}

JNIEXPORT jstring JNICALL Java_org_tarnwick_device_Natives_appInfo(JNIEnv* env, jclass type,
                                                                   jstring udid) {
  ConsoleCollector collect;
  return Java_DeviceBattery_getAppInfo(env, type, udid);
}

JNIEXPORT void JNICALL Java_org_tarnwick_device_Natives_appIcon(JNIEnv* env, jclass type,
                                                                jstring udid, jstring bundleId,
                                                                jstring outputPath) {
  ConsoleCollector collect;
  Java_DeviceBattery_getAppIcon(env, type, udid, bundleId, outputPath);
}

JNIEXPORT jstring JNICALL Java_org_tarnwick_device_Natives_appLayout(JNIEnv* env, jclass type,
                                                                     jstring udid) {
  ConsoleCollector collect;
  return Java_DeviceBattery_getAppLayout(env, type, udid);
}

JNIEXPORT void JNICALL Java_org_tarnwick_device_Natives_mediaDirectorySizes(JNIEnv* env,
                                                                            jclass type,
                                                                            jstring udid,
                                                                            jobject listener) {
  ConsoleCollector collect;
  mediaSizesWithFiles(env, type, udid, listener);
}

JNIEXPORT jint JNICALL Java_org_tarnwick_device_Natives_deletePath(JNIEnv* env, jclass type,
                                                                   jstring udid, jstring path,
                                                                   jobject listener) {
  ConsoleCollector collect;
  return Java_DeviceBattery_deletePath(env, type, udid, path, listener);
}

JNIEXPORT jint JNICALL Java_org_tarnwick_device_Natives_transferSysDiagnose(
    JNIEnv* env, jclass type, jstring udid, jbyteArray outputDirectory, jobject listener) {
  ConsoleCollector collect;
  return transferWithEvents(env, type, udid, outputDirectory, listener);
}

// The host of this thread's next calls, or null for the process's own usbmuxd; false for an
// address that libusbmuxd would not read as given (DeviceHost checks it first, by the same rules).
JNIEXPORT jboolean JNICALL Java_org_tarnwick_device_Natives_useHost(JNIEnv* env, jclass,
                                                                    jstring jaddress) {
  if (!jaddress) return worker::setCallHost("") ? JNI_TRUE : JNI_FALSE;
  StandardUtf8 address(env, jaddress);
  if (!address) return JNI_FALSE;  // OutOfMemoryError pending
  // "" would name the process's own usbmuxd, which only null names.
  return *address.get() && worker::setCallHost(address.get()) ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT jint JNICALL Java_org_tarnwick_device_Natives_trust(JNIEnv* env, jclass type,
                                                              jstring udid) {
  ConsoleCollector collect;
  return trustHere(env, type, udid);
}

JNIEXPORT jint JNICALL Java_org_tarnwick_device_Natives_pair(JNIEnv* env, jclass type,
                                                             jstring udid) {
  ConsoleCollector collect;
  return pairUntilAnswered(env, type, udid);
}

JNIEXPORT jint JNICALL Java_org_tarnwick_device_Natives_unpair(JNIEnv* env, jclass type,
                                                               jstring udid) {
  ConsoleCollector collect;
  return unpairHere(env, type, udid);
}

JNIEXPORT jint JNICALL Java_org_tarnwick_device_Natives_watchDevices(JNIEnv* env, jclass type,
                                                                     jstring address,
                                                                     jobject sink) {
  ConsoleCollector collect;
  return watchDevicesHere(env, type, address, sink);
}

JNIEXPORT jobjectArray JNICALL Java_org_tarnwick_device_Natives_takeConsoleLines(JNIEnv* env,
                                                                                 jclass) {
  return takeCollectedLines(env);
}

JNIEXPORT jobjectArray JNICALL Java_org_tarnwick_device_Natives_takeFailure(JNIEnv* env, jclass) {
  return takeFailureRecord(env);
}

}  // extern "C"
