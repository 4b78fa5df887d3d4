// The size walk of the media tree, in three forms: getMediaDirectorySizes reports every
// directory's total to the listener's recordSize, in post-order, the root last under the empty
// path; the typed API's mediaDirectorySizes reports every file as well (size_report.h);
// printMediaDirectory reports nothing and prints the tree's total.
#include "afcwalk/size_report.h"

#include <DeviceBattery.h>

#include <cstdio>
#include <type_traits>

#include "afcwalk/afc_walk.h"
#include "bridge/connection.h"
#include "bridge/console.h"
#include "bridge/listener.h"
#include "worker/forward.h"

using namespace tw;

namespace {

// printMediaDirectory's walk, which no callback can stop.
struct NoReport {
  static constexpr bool stopped = false;
};

// The listener side of the walk. stopped is set when a report returned with an exception
// pending: the walk then makes no further request, callback or JNI call.
struct SizeReport {
  JNIEnv* env;
  jobject listener;
  jmethodID recordSize;
  bool stopped = false;
};

// The typed walk's, with the method its files go to.
struct FileReport : SizeReport {
  jmethodID recordFile;
};

// What is reported is a template argument rather than a flag, so that each walk is the very code
// it was: not one instruction more for a mode it never uses.
template <bool kFiles>
using Report = std::conditional_t<kFiles, FileReport, SizeReport>;
template <typename Walked>
constexpr bool kReportsFiles = std::is_same_v<Walked, FileReport>;
template <typename Walked>
constexpr bool kReportsSizes = !std::is_same_v<Walked, NoReport>;

template <typename Walked>
int64_t recurseDirectoryForSizeQuery(DevicePath& path, afc_client_t afc, Walked& report) {
  PathFacts facts;
  if (!readPathFacts(afc, path.text(), &facts)) return 0;
  if (!facts.directory) {  // links are not followed
    if constexpr (kReportsFiles<Walked>) {
      report.stopped = !callWithTextAndSize(report.env, report.listener, report.recordFile,
                                            path.text(), facts.size);
    }
    return facts.size;
  }
  int64_t total = facts.size;
  {
    int listed = AFC_E_SUCCESS;
    AfcListPtr entries = listDirectory(afc, path.text(), &listed);
    for (char** entry = entries.get(); entry && *entry; ++entry) {
      if (isDotEntry(*entry)) continue;
      size_t parent = 0;
      if (!path.enter(*entry, &parent)) {
        printTooLong(path, *entry, false);
        continue;
      }
      total = addSizes(total, recurseDirectoryForSizeQuery(path, afc, report));
      path.leave(parent);
      if (report.stopped) return total;
    }
  }
  flushConsole();
  if constexpr (kReportsSizes<Walked>) {
    report.stopped =
        !callWithTextAndSize(report.env, report.listener, report.recordSize, path.text(), total);
  }
  return total;
}

// The total of the tree below path, as printMediaDirectory prints it.
int64_t recurseDirectory(DevicePath& path, afc_client_t afc) {
  NoReport nothing;
  return recurseDirectoryForSizeQuery(path, afc, nothing);
}

template <bool kFiles>
bool lookupMethods(JNIEnv* env, jobject listener, jmethodID* methods) {
  if constexpr (kFiles) {
    return lookupListenerMethods(env, listener, {kRecordSize, kRecordFile}, methods);
  } else {
    return lookupListenerMethods(env, listener, {kRecordSize}, methods);
  }
}

template <bool kFiles>
Report<kFiles> makeReport(JNIEnv* env, jobject listener, const jmethodID* methods) {
  if constexpr (kFiles) {
    return FileReport{{env, listener, methods[0]}, methods[1]};
  } else {
    return SizeReport{env, listener, methods[0]};
  }
}

template <bool kFiles>
void walkMediaSizes(JNIEnv* env, jobject listener, const jmethodID* methods, afc_client_t afc) {
  DevicePath path("");
  if (!path) return;
  Report<kFiles> report = makeReport<kFiles>(env, listener, methods);
  const int64_t total = recurseDirectoryForSizeQuery(path, afc, report);
  // A walk that a callback stopped has no total of the tree to print.
  if (!report.stopped) consolePrintf("entire media dir is: %ld\n", static_cast<long>(total));
}

// The body both natives share, once the call runs where the device is reached.
template <bool kFiles>
void reportMediaSizes(JNIEnv* env, jstring judid, jobject listener) {
  if (!listener) return printMissingArgument("getMediaDirectorySizes", "listener");
  jmethodID methods[1 + kFiles] = {};
  if (!lookupMethods<kFiles>(env, listener, methods)) {
    consolePrintf("callback method not found get media sizes\n");
    return;
  }
  UtfChars udid(env, judid);
  if (!requireText(udid, "getMediaDirectorySizes", "udid")) return;
  DevicePtr device = openDevice(udid.get());
  if (!device) return;
  AfcPtr afc = openAfc(device.get());
  if (!afc) return;
  walkMediaSizes<kFiles>(env, listener, methods, afc.get());
}

}  // namespace

extern "C" JNIEXPORT void JNICALL Java_DeviceBattery_printMediaDirectory(JNIEnv* env, jclass,
                                                                         jstring judid) {
  if (forwardToWorker(Java_DeviceBattery_printMediaDirectory, env, judid)) return;
  UtfChars udid(env, judid);
  if (!requireText(udid, "printMediaDirectory", "udid")) return;
  DevicePtr device = openDevice(udid.get());
  if (!device) return;
  AfcPtr afc = openAfc(device.get());
  if (!afc) return;
  DevicePath path("/");
  if (!path) return;
  const int64_t total = recurseDirectory(path, afc.get());
  consolePrintf("entire media dir is: %ld\n", static_cast<long>(total));
}

extern "C" JNIEXPORT void JNICALL Java_DeviceBattery_getMediaDirectorySizes(JNIEnv* env, jclass,
                                                                            jstring judid,
                                                                            jobject listener) {
  if (forwardToWorker(Java_DeviceBattery_getMediaDirectorySizes, env, judid, listener)) return;
  reportMediaSizes<false>(env, judid, listener);
}

namespace tw {

void mediaSizesWithFiles(JNIEnv* env, jclass, jstring judid, jobject listener) {
  if (forwardToWorker(mediaSizesWithFiles, env, judid, listener)) return;
  reportMediaSizes<true>(env, judid, listener);
}

void mediaSizesWithFilesOn(JNIEnv* env, jobject listener, AfcOpener open, void* context) {
  if (!listener) return printMissingArgument("getMediaDirectorySizes", "listener");
  jmethodID methods[2] = {};
  if (!lookupMethods<true>(env, listener, methods)) {
    consolePrintf("callback method not found get media sizes\n");
    return;
  }
  AfcPtr afc = open(context);
  if (!afc) return;
  walkMediaSizes<true>(env, listener, methods, afc.get());
}

}  // namespace tw
