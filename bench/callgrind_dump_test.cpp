// What the instruction figure takes from a dump, on a small call graph in callgrind's format:
// a native that calls the fake JNIEnv (which calls the allocator and back into itself) and the
// device stack.
#include "callgrind_dump.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

constexpr char kDump[] = R"(# callgrind format
version: 1
creator: callgrind-3.19.0
desc: Trigger: Client Request: ours

positions: line
events: Ir
summary: 10000

ob=(1) /lib/tarnwick
fl=(1) /project/src/device/device_info.cpp
fn=(1) Java_DeviceBattery_getDeviceInfo
10 40
+2 2
cfl=(2) /project/fakejni/jni_functions.cpp
cfn=(2) fakejni::GetStringUTFChars
calls=1 5
* 700
cfl=(3) ???
cfn=(3) lockdownd_get_value
calls=1 0
12 8000
* 3
cfn=(2)
calls=2 5
* 1200

fl=(2)
fn=(2)
5 1500
cfl=(4) /project/fakejni/fake_jvm.cpp
cfn=(4) fakejni::FakeJvm::enter
calls=3 1
* 300
cfl=(3)
cfn=(5) malloc
calls=3 0
* 100

fl=(4)
fn=(4)
1 300

fl=(3)
fn=(3)
0 8000
fn=(5)
0 100
)";

std::string writeDump(const std::string& text) {
  std::string name = std::filesystem::temp_directory_path() / "tw-callgrind-dump-XXXXXX";
  const int fd = mkstemp(name.data());
  std::FILE* file = fdopen(fd, "w");
  std::fputs(text.c_str(), file);
  std::fclose(file);
  return name;
}

TEST(CallgrindDump, LeavesOutWhatEntersTheFakeJniEnvAndCountsTheLibrarysOwnCode) {
  const std::string path = writeDump(kDump);
  const tw_bench::CallgrindDump dump = tw_bench::readCallgrindDump(path, "/project/src/");
  std::remove(path.c_str());
  EXPECT_EQ(dump.trigger, "ours");
  EXPECT_EQ(dump.total, 10000);
  // The two calls from the native into the fake JNIEnv, inclusive; not the fake's calls within
  // itself or into the allocator, which those already hold.
  EXPECT_EQ(dump.fakeJni, 700 + 1200);
  // The native's own lines, neither the fake JNIEnv nor the device stack it calls.
  EXPECT_EQ(dump.library, 40 + 2 + 3);
}

TEST(CallgrindDump, AMissingFileIsAnError) {
  EXPECT_THROW(tw_bench::readCallgrindDump("/nonexistent/callgrind.out.1", "/project/src/"),
               std::runtime_error);
}

}  // namespace
