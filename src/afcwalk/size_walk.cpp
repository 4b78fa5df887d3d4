// printMediaDirectory: the total size of the media tree, by the size walk.
#include <DeviceBattery.h>

#include <cstdio>

#include "afcwalk/afc_walk.h"
#include "bridge/connection.h"
#include "bridge/console.h"
#include "worker/forward.h"

using namespace tw;

namespace {

int64_t recurseDirectory(DevicePath& path, afc_client_t afc) {
  PathFacts facts;
  if (!readPathFacts(afc, path.text(), &facts)) return 0;
  if (!facts.directory) return facts.size;  // links are not followed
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
      total = addSizes(total, recurseDirectory(path, afc));
      path.leave(parent);
    }
  }
  flushConsole();
  return total;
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
  std::printf("entire media dir is: %ld\n", static_cast<long>(total));
}
