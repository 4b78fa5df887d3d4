// transferSysDiagnose through the Java VM (-Xcheck:jni): the sample device's archives, a listener
// that lacks a method or throws, and the deepest tree on a small Java thread stack.
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "jvm/jvm_fixture.h"
#include "support/crash_reports.h"
#include "support/stdout_capture.h"
#include "support/virtual_device.h"

namespace tw_test {
namespace {

using Lines = std::vector<std::string>;

constexpr char kTransferSignature[] = "(Ljava/lang/String;[BLjava/lang/Object;)I";
const std::string kJanuary = "sysdiagnose_2024.01.05_10-15-30-0800_iPhone-OS_iPhone_17D50.tar.gz";
const std::string kFebruary = "sysdiagnose_2024.02.11_08-02-11-0800_iPhone-OS_iPhone_17D50.tar.gz";
const std::string kDecember = "sysdiagnose_2023.12.24_18-40-02-0800_iPhone-OS_iPhone_17C54.tar.gz";

class DiagnoseTransfer : public JvmTest {
 protected:
  jobject newObject(const char* className, const char* signature, ...) {
    jclass type = env->FindClass(className);
    jmethodID constructor = env->GetMethodID(type, "<init>", signature);
    va_list args;
    va_start(args, signature);
    jobject object = env->NewObjectV(type, constructor, args);
    va_end(args);
    env->DeleteLocalRef(type);
    return object;
  }
  jobject recordingListener(int throwAt = 0) {
    return newObject("RecordingProgressListener", "(I)V", jint(throwAt));
  }
  jbyteArray bytesOf(const std::string& text) {
    jbyteArray bytes = env->NewByteArray(jsize(text.size()));
    env->SetByteArrayRegion(bytes, 0, jsize(text.size()),
                            reinterpret_cast<const jbyte*>(text.data()));
    return bytes;
  }
  jint transfer(const std::string& udid, const std::string& directory, jobject listener) {
    jclass battery = env->FindClass("DeviceBattery");
    jmethodID method = env->GetStaticMethodID(battery, "transferSysDiagnose", kTransferSignature);
    const jint result = env->CallStaticIntMethod(battery, method, javaString(env, udid.c_str()),
                                                 bytesOf(directory), listener);
    env->ExceptionCheck();  // the test takes it with takeException()
    env->DeleteLocalRef(battery);
    return result;
  }
  Lines events(jobject listener) {
    jclass type = env->GetObjectClass(listener);
    jmethodID method = env->GetMethodID(type, "events", "()[Ljava/lang/String;");
    jobject array = env->CallObjectMethod(listener, method);
    env->ExceptionCheck();  // events() does not throw
    Lines result = toStrings(env, array);
    env->DeleteLocalRef(array);
    env->DeleteLocalRef(type);
    return result;
  }
};

TEST_F(DiagnoseTransfer, SampleArchivesPulledInOrder) {
  VirtualDevices devices({sampleDevice()});
  TempDirectory output;
  jobject listener = recordingListener();
  StdoutCapture capture;
  EXPECT_EQ(transfer(kSampleUdid, output.path(), listener), 3);
  EXPECT_EQ(capture.lines(), Lines{"Link: " + output.path() + "/Latest"});
  const Lines expected = {
      "percent 0.0",
      "message Copying diagnostic files...",
      "message Skipping UNFINISHED file "
      "IN_PROGRESS_sysdiagnose_2024.03.01_09-00-00-0800_iPhone-OS_iPhone_17D50.tar.gz",
      "message Copying " + kDecember + " (size 0.00MB) ...",
      "message Skipping file stackshot-2024-01-05-101530.ips",
      "message Copying " + kJanuary + " (size 0.19MB) ...",
      "percent 65.536",
      "message Copying " + kFebruary + ".synced (size 0.07MB) ...",
      "percent 100.0",
  };
  EXPECT_EQ(events(listener), expected);
  const auto host = hostTree(output.path());
  EXPECT_EQ(host.at(kJanuary).size(), 200000u);
  EXPECT_EQ(host.at(kFebruary).size(), 70000u);
  EXPECT_EQ(host.at("older/" + kDecember).size(), 5000u);
  EXPECT_EQ(deviceCrashReports(kSampleUdid).count("/DiagnosticLogs/sysdiagnose/" + kJanuary), 0u);
  EXPECT_TRUE(devices.allClosed());
}

// A device of a recent system version runs the mover and the copy service inside TLS.
TEST_F(DiagnoseTransfer, MoverAndCopyServiceOverTls) {
  devicesim::DeviceDescription device = sampleDevice();
  device.tls_services = {"com.apple.crashreportmover", "com.apple.crashreportcopymobile"};
  VirtualDevices devices({device});
  TempDirectory output;
  jobject listener = recordingListener();
  StdoutCapture capture;
  EXPECT_EQ(transfer(kSampleUdid, output.path(), listener), 3);
  capture.text();
  EXPECT_EQ(hostTree(output.path()).at(kJanuary).size(), 200000u);
  // The device notes a handshake on its connection's thread: the count is read once it is idle.
  ASSERT_TRUE(devices.allClosed());
  int tlsTunnels = 0;
  for (const devicesim::Event& event : devices.sim().transcript()) {
    if (event.kind == devicesim::Event::Kind::Tls && event.fields.count("Version") &&
        event.service != "lockdown") {
      ++tlsTunnels;
    }
  }
  EXPECT_EQ(tlsTunnels, 2) << "the mover and the copy service each ran TLS";
}

TEST_F(DiagnoseTransfer, MissingPercentMethodTouchesNothing) {
  VirtualDevices devices({sampleDevice()});
  TempDirectory output;
  StdoutCapture capture;
  // The native's -2 does not reach Java: the pending exception does.
  transfer(kSampleUdid, output.path() + "/out", newObject("MessageOnlyListener", "()V"));
  EXPECT_EQ(takeException(env), "java.lang.NoSuchMethodError");
  EXPECT_EQ(capture.lines(), Lines{"callback method not found transferSysDiagnose"});
  EXPECT_TRUE(hostTree(output.path()).empty());
  EXPECT_TRUE(devices.sim().transcript().empty());
}

// Thrown at the 7th call, the percentage inside the January copy: the partial host file goes,
// the archive stays on the device, December (copied before) is on the host only.
TEST_F(DiagnoseTransfer, ThrowingListenerStopsTheWalk) {
  VirtualDevices devices({sampleDevice()});
  TempDirectory output;
  jobject listener = recordingListener(7);
  StdoutCapture capture;
  transfer(kSampleUdid, output.path(), listener);
  EXPECT_EQ(takeException(env), "java.lang.IllegalStateException");
  capture.text();
  EXPECT_EQ(events(listener).size(), 7u);
  const auto host = hostTree(output.path());
  EXPECT_EQ(host.count(kJanuary), 0u);
  EXPECT_EQ(host.count("older/" + kDecember), 1u);
  const auto device = deviceCrashReports(kSampleUdid);
  EXPECT_EQ(device.count("/DiagnosticLogs/sysdiagnose/" + kJanuary), 1u);
  EXPECT_EQ(device.count("/DiagnosticLogs/sysdiagnose/older/" + kDecember), 0u);
  EXPECT_TRUE(devices.allClosed());
}

// The deepest tree the 2048-byte path limit allows, walked from a Java thread with a 512 KiB
// stack.
TEST_F(DiagnoseTransfer, DeepestTreeOnASmallThreadStack) {
  TempDirectory output;
  const std::string name = "sysdiagnose_deep";
  const std::string walked = "./DiagnosticLogs/sysdiagnose/";
  const size_t longest = std::max(walked.size(), output.path().size() + 1);
  std::string nested;
  while (longest + nested.size() + 2 + name.size() <= 2048) nested += "d/";
  CrashArea area;
  // Level by level: std::filesystem::create_directories gives up on a thousand levels.
  const std::string folder = area.root() + "/" + kSysdiagnoseFolder;
  area.directory(kSysdiagnoseFolder);
  for (size_t level = 0; level < nested.size(); level += 2) {
    mkdir((folder + nested.substr(0, level + 1)).c_str(), 0755);
  }
  area.file(kSysdiagnoseFolder + nested + name, pattern(1000, "deep"));
  VirtualDevices devices({crashReportDevice(area.root())});
  jobject listener = recordingListener();
  jclass runner = env->FindClass("SmallStackTransfer");
  jmethodID run =
      env->GetStaticMethodID(runner, "run", "(Ljava/lang/String;[BLjava/lang/Object;J)I");
  StdoutCapture capture;
  const jint result = env->CallStaticIntMethod(runner, run, javaString(env, kSampleUdid),
                                               bytesOf(output.path()), listener, jlong(512 * 1024));
  EXPECT_EQ(takeException(env), "");
  EXPECT_EQ(result, 1);
  EXPECT_EQ(capture.text(), "");
  EXPECT_EQ(hostTree(output.path()).at(nested + name), pattern(1000, "deep"));
  EXPECT_EQ(deviceCrashReports(kSampleUdid),
            (std::set<std::string>{"/DiagnosticLogs", "/DiagnosticLogs/sysdiagnose"}));
  env->DeleteLocalRef(runner);
}

// Eight Java threads, each pulling from a device of its own into a directory of its own, give
// what the same transfers give one after the other.
TEST_F(DiagnoseTransfer, EightThreadsOnEightDevices) {
  constexpr int kThreads = 8;
  VirtualDevices devices(numberedDevices(kThreads));
  StdoutCapture capture;  // the link lines interleave
  const auto pull = [](JNIEnv* threadEnv, const std::string& udid) {
    TempDirectory output;
    jclass battery = threadEnv->FindClass("DeviceBattery");
    jmethodID method =
        threadEnv->GetStaticMethodID(battery, "transferSysDiagnose", kTransferSignature);
    jclass type = threadEnv->FindClass("RecordingProgressListener");
    jobject listener =
        threadEnv->NewObject(type, threadEnv->GetMethodID(type, "<init>", "(I)V"), jint(0));
    jstring judid = threadEnv->NewStringUTF(udid.c_str());
    jbyteArray directory = threadEnv->NewByteArray(jsize(output.path().size()));
    threadEnv->SetByteArrayRegion(directory, 0, jsize(output.path().size()),
                                  reinterpret_cast<const jbyte*>(output.path().data()));
    const jint result = threadEnv->CallStaticIntMethod(battery, method, judid, directory, listener);
    threadEnv->ExceptionCheck();
    for (jobject ref :
         {jobject(battery), jobject(type), listener, jobject(judid), jobject(directory)}) {
      threadEnv->DeleteLocalRef(ref);
    }
    std::string summary = std::to_string(result) + "\n";
    for (const auto& [path, content] : hostTree(output.path())) {
      summary += path + " " + std::to_string(std::hash<std::string>()(content)) + "\n";
    }
    return summary;
  };
  std::vector<std::string> sequential;
  for (int i = 0; i < kThreads; ++i) sequential.push_back(pull(env, numberedUdid(i)));
  std::vector<std::vector<std::string>> concurrent(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      JNIEnv* threadEnv = jvmEnv();
      for (int round = 0; round < 3; ++round) {
        concurrent[size_t(i)].push_back(pull(threadEnv, numberedUdid(i)));
      }
      detachFromJvm();
    });
  }
  for (std::thread& thread : threads) thread.join();
  capture.text();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(sequential[size_t(i)].rfind("3\n", 0), 0u);
    for (const std::string& summary : concurrent[size_t(i)]) {
      EXPECT_EQ(summary, sequential[size_t(i)]);
    }
  }
  EXPECT_TRUE(devices.allClosed());
}

}  // namespace
}  // namespace tw_test
