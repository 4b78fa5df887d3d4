// Natives called on several threads at once, each on a device of its own, give what the same
// calls give one after the other. Run under helgrind too (FakeJni.helgrind), which sees races in
// the uninstrumented device stack as well as in the natives. The virtual device runs in a process
// of its own, so that under helgrind its answers keep their pace while the calls' TLS crawls.
#include <DeviceBattery.h>
#include <gtest/gtest.h>
#include <valgrind/valgrind.h>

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
#include "transfer_harness.h"

namespace fakejni {
namespace {

constexpr int kThreads = 8;

// The sample device, kThreads times. Under valgrind (FakeJni.helgrind) their sessions run without
// TLS: there each TLS handshake of eight threads at once takes seconds, the device stack's own
// answer timeouts then fire and calls fail that would not fail at native speed. Everywhere else
// the sessions run TLS as a real device's do.
std::vector<devicesim::DeviceDescription> concurrentDevices() {
  std::vector<devicesim::DeviceDescription> devices = tw_test::numberedDevices(kThreads);
  if (RUNNING_ON_VALGRIND) {
    for (devicesim::DeviceDescription& device : devices) device.session_tls = false;
  }
  return devices;
}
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
  // The device clock moves from one call to the next.
  std::string result =
      tw_test::withoutClock(xmlOf(jvm.invoke(Java_DeviceBattery_getDeviceInfo, judid)));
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
  jvm.invoke(Java_DeviceBattery_printMediaDirectory, judid);
  jobject sizes =
      ListenerBuilder(jvm, "SizeListener").method("recordSize", "(Ljava/lang/String;J)V").build();
  jvm.invoke(Java_DeviceBattery_getMediaDirectorySizes, judid, sizes);
  for (const CallRecord& call : jvm.callsOf(sizes)) {
    result += call.args.at(0).text + " " + std::to_string(call.args.at(1).integer) + "\n";
  }
  return jvm.clean() ? result : "unclean: " + result;
}

// Removes the device's /DCIM; the removed paths and the result, as comparable text.
std::string removeMedia(const std::string& udid) {
  FakeJvm jvm;
  jobject listener = ListenerBuilder(jvm, "DeleteListener")
                         .method("recordDelete", "(Ljava/lang/String;)V")
                         .build();
  const jint code = jvm.invoke(Java_DeviceBattery_deletePath, jvm.newString(udid),
                               jvm.newString("/DCIM"), listener);
  std::string result = "result " + std::to_string(code) + "\n";
  for (const CallRecord& call : jvm.callsOf(listener)) result += call.args.at(0).text + "\n";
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

TEST(FakeJniConcurrency, ThreadsRemovingOnTheirOwnDevicesMatchTheSequentialRemovals) {
  tw_test::VirtualDevices devices(concurrentDevices());
  tw_test::StdoutCapture capture;
  std::vector<std::string> sequential;
  for (int i = 0; i < kThreads; ++i) sequential.push_back(removeMedia(tw_test::numberedUdid(i)));
  ASSERT_TRUE(devices.allClosed());  // the services have let go of the trees
  devices.sim().forget_lasting_state();

  std::vector<std::string> concurrent(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back(
        [&concurrent, i] { concurrent[size_t(i)] = removeMedia(tw_test::numberedUdid(i)); });
  }
  for (std::thread& thread : threads) thread.join();
  capture.text();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(sequential[size_t(i)].rfind("result 0\n/DCIM/100APPLE/IMG_0001.JPG\n", 0), 0u)
        << sequential[size_t(i)];
    EXPECT_EQ(concurrent[size_t(i)], sequential[size_t(i)]);
  }
  EXPECT_TRUE(devices.allClosed());
}

// Diagnostic transfers at once, eight devices into eight output directories: the same archives
// arrive as one after the other. One round: under helgrind each transfer costs seconds.
TEST(FakeJniConcurrency, TransfersOnTheirOwnDevicesMatchTheSequentialResults) {
  tw_test::VirtualDevices devices(concurrentDevices());
  tw_test::StdoutCapture capture;  // each transfer prints its link line
  std::vector<std::string> sequential;
  for (int i = 0; i < kThreads; ++i) {
    FakeJvm jvm;
    sequential.push_back(sampleTransfer(jvm, tw_test::numberedUdid(i)).value);
    EXPECT_TRUE(jvm.clean());
  }
  std::vector<std::string> concurrent(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&concurrent, i] {
      FakeJvm jvm;
      concurrent[size_t(i)] = sampleTransfer(jvm, tw_test::numberedUdid(i)).value;
      if (!jvm.clean()) concurrent[size_t(i)] = "unclean";
    });
  }
  for (std::thread& thread : threads) thread.join();
  capture.text();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(sequential[size_t(i)].rfind("result 3\n", 0), 0u);
    EXPECT_EQ(concurrent[size_t(i)], sequential[size_t(i)]);
  }
  EXPECT_TRUE(devices.allClosed());
}

// The process's very first calls, all at once: the device stack's unguarded first-message setup
// must not leak (LeakSanitizer in the sanitizer build) or race (helgrind). What it guards is
// usbmuxd's first message, so under valgrind the sessions stay in plain text (concurrentDevices):
// eight TLS handshakes begun in the same instant under helgrind can outlast the device stack's
// receive timeouts, and its handshake then waits without end. ThreadsOnTheirOwnDevices runs the
// same natives concurrently over TLS.
TEST(FakeJniConcurrency, FirstCallsOfTheProcessAtOnce) {
  tw_test::VirtualDevices devices(concurrentDevices());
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
