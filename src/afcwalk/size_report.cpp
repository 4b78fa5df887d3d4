// getMediaDirectorySizes: every directory's total reported to the listener's recordSize, in
// post-order, the root last under the empty path.
#include <DeviceBattery.h>

#include <cstdio>

#include "afcwalk/afc_walk.h"
#include "bridge/connection.h"
#include "bridge/console.h"
#include "bridge/listener.h"
#include "worker/forward.h"

using namespace tw;

namespace {

// The listener side of the walk. stopped is set when a report returned with an exception
// pending: the walk then makes no further request, callback or JNI call.
struct SizeReport {
  JNIEnv* env;
  jobject listener;
  jmethodID recordSize;
  bool stopped = false;
};

int64_t recurseDirectoryForSizeQuery(DevicePath& path, afc_client_t afc, SizeReport& report) {
  PathFacts facts;
  if (!readPathFacts(afc, path.text(), &facts)) return 0;
  if (!facts.directory) return facts.size;
  int64_t total = facts.size;
  {
    afc_error_t listed = AFC_E_SUCCESS;
    AfcListPtr entries = listDirectory(afc, path.text(), &listed);
    for (char** entry = entries.get(); entry && *entry; ++entry) {
      if (isDotEntry(*entry)) continue;
      size_t parent = 0;
      if (!path.enter(*entry, &parent)) {
        printTooLong(path.text(), *entry, false);
        continue;
      }
      total = addSizes(total, recurseDirectoryForSizeQuery(path, afc, report));
      path.leave(parent);
      if (report.stopped) return total;
    }
  }
  flushConsole();
  report.stopped =
      !callWithTextAndSize(report.env, report.listener, report.recordSize, path.text(), total);
  return total;
}

}  // namespace

extern "C" JNIEXPORT void JNICALL Java_DeviceBattery_getMediaDirectorySizes(JNIEnv* env, jclass,
                                                                            jstring judid,
                                                                            jobject listener) {
  if (forwardToWorker(Java_DeviceBattery_getMediaDirectorySizes, env, judid, listener)) return;
  if (!listener) return printMissingArgument("getMediaDirectorySizes", "listener");
  jmethodID recordSize = nullptr;
  if (!lookupListenerMethods(env, listener, {kRecordSize}, &recordSize)) {
    std::printf("callback method not found get media sizes\n");
    return;
  }
  UtfChars udid(env, judid);
  if (!requireText(udid, "getMediaDirectorySizes", "udid")) return;
  DevicePtr device = openDevice(udid.get());
  if (!device) return;
  AfcPtr afc = openAfc(device.get());
  if (!afc) return;
  DevicePath path("");
  if (!path) return;
  SizeReport report{env, listener, recordSize};
  const int64_t total = recurseDirectoryForSizeQuery(path, afc.get(), report);
  // A walk that a callback stopped has no total of the tree to print.
  if (!report.stopped) std::printf("entire media dir is: %ld\n", static_cast<long>(total));
}
