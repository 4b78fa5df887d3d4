// getAppIcon against the bare device-stack calls and the file write it is made of.
#include <DeviceBattery.h>
#include <libimobiledevice/libimobiledevice.h>
#include <libimobiledevice/sbservices.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "benchmark.h"
#include "support/jvm.h"
#include "support/virtual_device.h"

namespace {

// One file for every call of both sides, replaced each time, in the machine's temporary folder.
const std::string& iconPath() {
  static const std::string path = (std::filesystem::temp_directory_path() /
                                   ("tw-bench-icon-" + std::to_string(getpid()) + ".png"))
                                      .string();
  return path;
}

bool writeIcon(const char* png, uint64_t length) {
  FILE* file = std::fopen(iconPath().c_str(), "wb");
  if (!file) return false;
  const bool written = std::fwrite(png, 1, length, file) == length;
  return std::fclose(file) == 0 && written;
}

// What any getAppIcon must do, with nothing around it: its two flushed console lines included.
bool bareAppIcon() {
  idevice_t device = nullptr;
  if (idevice_new(&device, tw_test::kSampleUdid) != IDEVICE_E_SUCCESS) return false;
  bool ok = false;
  sbservices_client_t springBoard = nullptr;
  if (sbservices_client_start_service(device, &springBoard, "Tarnwick Vantry") ==
      SBSERVICES_E_SUCCESS) {
    std::printf("getting icon for %s\n", tw_test::kSampleIconBundle);
    std::fflush(stdout);
    char* png = nullptr;
    uint64_t length = 0;
    if (sbservices_get_icon_pngdata(springBoard, tw_test::kSampleIconBundle, &png, &length) ==
            SBSERVICES_E_SUCCESS &&
        png && length > 0) {
      ok = writeIcon(png, length);
    }
    std::printf("icon for %s is %s\n", tw_test::kSampleIconBundle, iconPath().c_str());
    std::fflush(stdout);
    std::free(png);
    sbservices_client_free(springBoard);
  }
  idevice_free(device);
  return ok;
}

// The native reports nothing back: a call succeeded when it left the icon in the file.
bool iconWritten() {
  const bool written = access(iconPath().c_str(), F_OK) == 0;
  std::remove(iconPath().c_str());
  return written;
}

}  // namespace

TW_BENCHMARK(appIcon) {
  tw_bench::Benchmark b;
  b.name = "getAppIcon";
  b.ours = [](JNIEnv* env) {
    tw_bench::Call call = tw_bench::staticVoidCall(
        env, "getAppIcon", "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)V",
        tw_test::javaString(env, tw_test::kSampleUdid),
        tw_test::javaString(env, tw_test::kSampleIconBundle),
        tw_test::javaString(env, iconPath().c_str()));
    return [call] { return call() && iconWritten(); };
  };
  b.floor = [] { return bareAppIcon() && iconWritten(); };
  b.oursThroughFakeJni = [](fakejni::FakeJvm& jvm) {
    jvm.invoke(Java_DeviceBattery_getAppIcon, jvm.newString(tw_test::kSampleUdid),
               jvm.newString(tw_test::kSampleIconBundle), jvm.newString(iconPath()));
    return iconWritten();
  };
  b.targets.maxTimeRatio = 1.05;
  b.targets.maxInstructionRatio = 1.01;
  b.targets.maxLibraryInstructions =
      2000;  // 840 today: three text guards, the open step, the file checks
  return b;
}
