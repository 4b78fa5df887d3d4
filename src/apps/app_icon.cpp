#include <DeviceBattery.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

#include "apps/springboard.h"
#include "bridge/connection.h"
#include "bridge/console.h"
#include "bridge/failure.h"
#include "bridge/handles.h"
#include "bridge/host_files.h"
#include "bridge/java_text.h"
#include "bridge/printable.h"
#include "worker/forward.h"

using namespace tw;

namespace {

inline void closeFile(FILE* file) { std::fclose(file); }
using FilePtr = Owned<FILE*, closeFile>;

bool isRegularFile(FILE* file) {
  struct stat status;
  return fstat(fileno(file), &status) == 0 && S_ISREG(status.st_mode);
}

// The PNG bytes, unchanged, in one write. A short write or a failed close (a full disk, a
// file-size limit) would leave a truncated PNG that passes for the icon, so the partial file is
// removed; a path that names no regular file (a device, a pipe) is reported but never removed.
// A file that cannot be opened (a missing directory) is no error of ours: the caller's two lines
// say where the icon was to go.
void writeIconFile(const char* path, const char* png, uint64_t length) {
  const int fd = host::openFile(path);
  if (fd < 0) return;
  FilePtr file(fdopen(fd, "wb"));
  if (!file) {
    close(fd);
    return;
  }
  const bool regular = isRegularFile(file.get());
  const bool written = std::fwrite(png, 1, length, file.get()) == length;
  const bool closed = std::fclose(file.release()) == 0;  // the close can fail to write, too
  if (written && closed) return;
  if (regular && host::remove(path) == 0) {
    consolePrintf("ERROR: Could not write the whole icon to %s; the partial file was removed\n",
                  Printable(path).get());
  } else {
    consolePrintf("ERROR: Could not write the whole icon to %s\n", Printable(path).get());
  }
}

void saveIcon(const char* udid, const char* bundleId, const char* path) {
  DevicePtr device = openDevice(udid);
  if (!device) return;
  SpringBoardPtr springBoard = openSpringBoard(device.get());
  if (!springBoard) return;
  saveIconOn(springBoard.get(), bundleId, path);
}

}  // namespace

void tw::saveIconOn(sbservices_client_t springBoard, const char* bundleId, const char* path) {
  consolePrintf("getting icon for %s\n", Printable(bundleId).get());
  flushConsole();  // out before the request reaches the device

  char* rawPng = nullptr;
  uint64_t length = 0;
  const sbservices_error_t fetched =
      sbservices_get_icon_pngdata(springBoard, bundleId, &rawPng, &length);
  MallocPtr<char> png(rawPng);  // freed also when the request failed
  if (fetched == SBSERVICES_E_SUCCESS && png && length > 0) {
    writeIconFile(path, png.get(), length);
  } else {
    noteFailure(FailureKind::Service, "sbservices_get_icon_pngdata", fetched, kSpringBoardService);
  }
  consolePrintf("icon for %s is %s\n", Printable(bundleId).get(), Printable(path).get());
  flushConsole();
}

extern "C" JNIEXPORT void JNICALL Java_DeviceBattery_getAppIcon(JNIEnv* env, jclass, jstring judid,
                                                                jstring jbundleId,
                                                                jstring joutputPath) {
  if (forwardToWorker(Java_DeviceBattery_getAppIcon, env, judid, jbundleId, joutputPath)) return;
  UtfChars udid(env, judid);
  if (!requireText(udid, "getAppIcon", "udid")) return;
  StandardUtf8 bundleId(env, jbundleId);
  if (!requireText(bundleId, "getAppIcon", "bundleId")) return;
  StandardUtf8 outputPath(env, joutputPath);
  if (!requireText(outputPath, "getAppIcon", "outputPath")) return;
  saveIcon(udid.get(), bundleId.get(), outputPath.get());
}
