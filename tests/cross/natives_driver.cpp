// The natives of another architecture's library file, as the jar carries it, through the fake
// JNIEnv: opened with dlopen as the VM opens it, its build identity the jar's, and a device's
// list and properties through the worker it starts (on the virtual device the test started).
//
//   TW_LIBRARY=build/aarch64/src/libtarnwickdevice.so qemu-aarch64 build/aarch64/natives_driver
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <org_tarnwick_device_Natives.h>

#include <cstdlib>
#include <string>

#include "fake_jvm.h"

namespace fakejni {
namespace {

constexpr char kSampleUdid[] = "0123456789abcdef0123456789abcdef01234567";

// Opened once and never closed: in a VM, too, a library stays loaded.
void* library() {
  static void* const handle = [] {
    const char* path = std::getenv("TW_LIBRARY");
    return path ? dlopen(path, RTLD_NOW | RTLD_LOCAL) : nullptr;
  }();
  return handle;
}

// The library's own definition of a native the header declares.
#define TW_NATIVE(name) reinterpret_cast<decltype(&name)>(dlsym(library(), #name))

TEST(CrossNatives, LibraryLoads) {
  ASSERT_NE(library(), nullptr) << dlerror();
  EXPECT_NE(dlsym(library(), "JNI_OnLoad"), nullptr);
}

// What JNI_OnLoad compares with the jar's BuildIdentity.TEXT: the jar holds one class for every
// architecture, so each library must name the same build.
TEST(CrossNatives, BuildIdentityIsTheJars) {
  ASSERT_NE(library(), nullptr) << dlerror();
  FakeJvm jvm;
  jstring identity = jvm.invoke(TW_NATIVE(Java_org_tarnwick_device_Natives_buildIdentity));
  ASSERT_NE(identity, nullptr);
  EXPECT_EQ(jvm.stringValue(identity), TW_BUILD_IDENTITY);
  EXPECT_TRUE(jvm.clean());
}

TEST(CrossNatives, DeviceListAndPropertiesThroughTheWorker) {
  ASSERT_NE(library(), nullptr) << dlerror();
  FakeJvm jvm;
  jobjectArray udids = jvm.invoke(TW_NATIVE(Java_org_tarnwick_device_Natives_deviceUdids));
  ASSERT_NE(udids, nullptr);
  const auto listed = jvm.stringArray(udids);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].value_or("(null)"), kSampleUdid);

  jbyteArray info = jvm.invoke(TW_NATIVE(Java_org_tarnwick_device_Natives_deviceInfoForDomain),
                               jvm.newString(kSampleUdid), static_cast<jstring>(nullptr));
  ASSERT_NE(info, nullptr);
  const std::vector<uint8_t> bytes = jvm.bytes(info);
  EXPECT_NE(std::string(bytes.begin(), bytes.end()).find("iPhone9,1"), std::string::npos);
  EXPECT_TRUE(jvm.clean());
}

// The layers the worker gets on this architecture, for the test's log: under qemu-user, which
// refuses seccomp and Landlock to the programs it runs, no_new_privs alone.
TEST(CrossNatives, WorkerConfinementNamesItsLayers) {
  ASSERT_NE(library(), nullptr) << dlerror();
  FakeJvm jvm;
  jstring layers = jvm.invoke(TW_NATIVE(Java_org_tarnwick_device_Natives_workerConfinement));
  ASSERT_NE(layers, nullptr);
  const std::string text = jvm.stringValue(layers);
  std::printf("worker confinement: %s\n", text.c_str());
  EXPECT_EQ(text.rfind("no_new_privs", 0), 0u) << text;
  EXPECT_TRUE(jvm.clean());
}

}  // namespace
}  // namespace fakejni
