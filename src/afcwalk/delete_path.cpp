// deletePath: a file or a whole tree removed depth-first, each removed path reported to the
// listener's recordDelete, stopping at the first failure.
#include "afcwalk/delete_path.h"

#include <DeviceBattery.h>

#include <cstdio>

#include "afcwalk/afc_walk.h"
#include "bridge/connection.h"
#include "bridge/console.h"
#include "bridge/failure.h"
#include "bridge/listener.h"
#include "bridge/printable.h"
#include "worker/forward.h"

using namespace tw;

namespace {

constexpr jint kRemoved = 0;
constexpr jint kStopped = -1;
constexpr jint kMissingCallback = -2;
constexpr jint kNoDevice = -3;
constexpr jint kNoService = -4;

struct DeleteReport {
  JNIEnv* env;
  jobject listener;
  jmethodID recordDelete;
};

// Removes one path and reports it; -1 when the service refuses or the report threw (nothing more
// is then removed).
jint removeAndReport(DevicePath& path, afc_client_t afc, const DeleteReport& report,
                     const char* what) {
  const int removed = afc_remove_path(afc, path.text());  // a device's status: any value
  if (removed != AFC_E_SUCCESS) {
    consolePrintf("ERROR: Could not remove %s '%s' %d\n", what, Printable(path.text()).get(),
                  removed);
    flushConsole();
    noteAfcFailure("afc_remove_path", removed, path.text());
    return kStopped;
  }
  if (!callWithText(report.env, report.listener, report.recordDelete, path.text())) return kStopped;
  return kRemoved;
}

jint recurseDeletePath(DevicePath& path, afc_client_t afc, const DeleteReport& report) {
  PathFacts facts;
  if (!readPathFacts(afc, path.text(), &facts)) return kRemoved;  // nothing to do
  if (!facts.directory) return removeAndReport(path, afc, report, "file");
  {
    int listed = AFC_E_SUCCESS;
    AfcListPtr entries = listDirectory(afc, path.text(), &listed);
    if (listed != AFC_E_SUCCESS) {
      flushConsole();
      return kStopped;
    }
    for (char** entry = entries.get(); entry && *entry; ++entry) {
      const ptrdiff_t nameLength = childNameLength(*entry);
      if (nameLength < 0) continue;
      size_t parent = 0;
      // The directory cannot be emptied of a child that cannot be named.
      if (!path.enter(*entry, size_t(nameLength), &parent)) {
        printTooLong(path, *entry, true);
        flushConsole();
        return kStopped;
      }
      const jint result = recurseDeletePath(path, afc, report);
      path.leave(parent);
      if (result != kRemoved) return result;
    }
  }
  flushConsole();
  return removeAndReport(path, afc, report, "folder");
}

// The listener's recordDelete: 0, or the failure result when there is none (a line, or the
// NoSuchMethodError pending, says why).
jint lookupRecordDelete(JNIEnv* env, jobject listener, jmethodID* recordDelete) {
  if (!listener) {
    printMissingArgument("deletePath", "listener");
    return kMissingCallback;
  }
  return lookupListenerMethods(env, listener, {kRecordDelete}, recordDelete) ? 0 : kMissingCallback;
}

jint removeAndPrint(JNIEnv* env, jobject listener, jmethodID recordDelete, const char* path,
                    afc_client_t afc) {
  DevicePath start(path);
  if (!start) return kStopped;
  const jint result = recurseDeletePath(start, afc, DeleteReport{env, listener, recordDelete});
  consolePrintf("delete retval is: %d\n", result);
  return result;
}

}  // namespace

extern "C" JNIEXPORT jint JNICALL Java_DeviceBattery_deletePath(JNIEnv* env, jclass, jstring judid,
                                                                jstring jpath, jobject listener) {
  if (auto forwarded = forwardToWorker(Java_DeviceBattery_deletePath, env, judid, jpath, listener))
    return *forwarded;
  jmethodID recordDelete = nullptr;
  if (const jint missing = lookupRecordDelete(env, listener, &recordDelete)) return missing;
  UtfChars udid(env, judid);
  if (!requireText(udid, "deletePath", "udid")) return kNoDevice;
  StandardUtf8 path(env, jpath);
  if (!requireText(path, "deletePath", "path")) return kStopped;
  DevicePtr device = openDevice(udid.get());
  if (!device) return kNoDevice;
  AfcPtr afc = openAfc(device.get());
  if (!afc) return kNoService;
  return removeAndPrint(env, listener, recordDelete, path.get(), afc.get());
}

namespace tw {

jint deletePathOn(JNIEnv* env, jobject listener, jstring jpath, AfcOpener open, void* context) {
  jmethodID recordDelete = nullptr;
  if (const jint missing = lookupRecordDelete(env, listener, &recordDelete)) return missing;
  StandardUtf8 path(env, jpath);
  if (!requireText(path, "deletePath", "path")) return kStopped;
  AfcPtr afc = open(context);
  if (!afc) return kNoService;
  return removeAndPrint(env, listener, recordDelete, path.get(), afc.get());
}

}  // namespace tw
