// getAppIcon against the bare device-stack calls and the file write it is made of
// (native_floors.h).
#include <DeviceBattery.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "benchmark.h"
#include "native_floors.h"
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

// Neither side reports anything back: a call succeeded when it left the icon in the file.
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
  b.floorThroughJni = [](JNIEnv* env) {
    tw_bench::Call call = tw_bench::floorCall(env, tw_bench::bareAppIcon,
                                              tw_test::javaString(env, tw_test::kSampleUdid),
                                              tw_test::javaString(env, tw_test::kSampleIconBundle),
                                              tw_test::javaString(env, iconPath().c_str()));
    return [call] { return call() && iconWritten(); };
  };
  b.floorThroughFakeJni = [](fakejni::FakeJvm& jvm) {
    jvm.invokeWithEnv(tw_bench::bareAppIcon, jvm.newString(tw_test::kSampleUdid),
                      jvm.newString(tw_test::kSampleIconBundle), jvm.newString(iconPath()));
    return iconWritten();
  };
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
