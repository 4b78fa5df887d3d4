// Natives called on several threads at once, each on a device of its own, give what the same
// calls give one after the other. Run under helgrind too (FakeJni.helgrind), which sees races in
// the uninstrumented device stack as well as in the natives. The virtual device runs in a process
// of its own, so that under helgrind its answers keep their pace while the calls' TLS crawls.
#include <DeviceBattery.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "fake_jvm.h"
#include "support/device_process.h"
#include "support/plist_text.h"
#include "support/stdout_capture.h"
#include "support/temp_directory.h"
#include "support/virtual_device.h"

namespace fakejni {
namespace {

constexpr int kThreads = 8;
constexpr int kRounds = 3;

std::vector<std::string> numberedUdids() {
  std::vector<std::string> udids;
  for (int i = 0; i < kThreads; ++i) udids.push_back(tw_test::numberedUdid(i));
  return udids;
}

// One round of every native for one device, as comparable text.
std::string callAll(const std::string& udid) {
  FakeJvm jvm;  // one per thread: a JNIEnv belongs to its thread
  const auto xmlOf = [&](jbyteArray bytes) {
    const std::vector<uint8_t> content = jvm.bytes(bytes);
    return tw_test::binaryPlistAsXml(std::vector<unsigned char>(content.begin(), content.end()));
  };
  const jstring judid = jvm.newString(udid);
  std::string result = xmlOf(jvm.invoke(Java_DeviceBattery_getDeviceInfo, judid));
  result += xmlOf(jvm.invoke(Java_DeviceBattery_getDeviceInfoForDomain, judid,
                             jvm.newString("com.apple.mobile.battery")));
  for (const auto& listed : jvm.stringArray(jvm.invoke(Java_DeviceBattery_getDeviceUDIDs))) {
    result += listed.value_or("(null)") + "\n";
  }
  for (const auto native : {Java_DeviceBattery_getBatteryInfo, Java_DeviceBattery_getAppInfo,
                            Java_DeviceBattery_getAppLayout}) {
    const jstring text = jvm.invoke(native, judid);
    result += (text ? jvm.stringValue(text) : "(null)") + "\n";
  }
  const tw_test::TempDirectory directory;  // each call's icon in a folder of its own
  const std::string icon = directory.path() + "/icon.png";
  jvm.invoke(Java_DeviceBattery_getAppIcon, judid, jvm.newString(tw_test::kSampleIconBundle),
             jvm.newString(icon));
  result += tw_test::fileContent(icon).value_or("(no icon)");
  return jvm.clean() ? result : "unclean: " + result;
}

TEST(FakeJniConcurrency, ThreadsOnTheirOwnDevicesMatchTheSequentialResults) {
  tw_test::DeviceProcess devices(numberedUdids());
  tw_test::StdoutCapture capture;  // getDeviceUDIDs traces every call; the lines interleave

  std::vector<std::string> sequential;
  for (int i = 0; i < kThreads; ++i) sequential.push_back(callAll(tw_test::numberedUdid(i)));

  std::vector<std::vector<std::string>> concurrent(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&concurrent, i] {
      for (int round = 0; round < kRounds; ++round)
        concurrent[size_t(i)].push_back(callAll(tw_test::numberedUdid(i)));
    });
  }
  for (std::thread& thread : threads) thread.join();
  capture.text();

  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(sequential[size_t(i)].rfind("unclean", 0), std::string::npos);
    for (const char* failure : {"(null)", "(no icon)"}) {
      EXPECT_EQ(sequential[size_t(i)].find(failure), std::string::npos) << sequential[size_t(i)];
    }
    for (const std::string& result : concurrent[size_t(i)])
      EXPECT_EQ(result, sequential[size_t(i)]);
  }
  EXPECT_TRUE(devices.allClosed());
}

// The process's very first calls, all at once: the device stack's unguarded first-message setup
// must not leak (LeakSanitizer in the sanitizer build) or race (helgrind).
TEST(FakeJniConcurrency, FirstCallsOfTheProcessAtOnce) {
  tw_test::DeviceProcess devices(numberedUdids());
  tw_test::StdoutCapture capture;
  std::atomic<int> waiting{kThreads};
  std::vector<std::string> results(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (--waiting; waiting > 0;) std::this_thread::yield();
      results[size_t(i)] = callAll(tw_test::numberedUdid(i));
    });
  }
  for (std::thread& thread : threads) thread.join();
  capture.text();
  for (int i = 0; i < kThreads; ++i)
    EXPECT_EQ(results[size_t(i)], callAll(tw_test::numberedUdid(i)));
  EXPECT_TRUE(devices.allClosed());
}

}  // namespace
}  // namespace fakejni
