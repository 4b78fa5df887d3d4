// Natives called from several Java threads at once, each thread on a device of its own, give
// what the same calls give one after the other.
#include <string>
#include <thread>
#include <vector>

#include "jvm/jvm_fixture.h"
#include "support/plist_text.h"
#include "support/stdout_capture.h"
#include "support/virtual_device.h"

namespace tw_test {
namespace {

constexpr int kThreads = 8;
constexpr int kRepeats = 12;

// What one round of calls returned, as comparable values.
struct Results {
  std::string info;  // the property lists' content, as XML
  std::string battery;
  std::vector<std::string> udids;
  std::string gasGauge;  // the text results of getBatteryInfo, getAppInfo and getAppLayout
  std::string apps;
  std::string layout;
  std::string sizes;  // the media tree's reports, one a line
  bool operator==(const Results& other) const {
    return info == other.info && battery == other.battery && udids == other.udids &&
           gasGauge == other.gasGauge && apps == other.apps && layout == other.layout &&
           sizes == other.sizes;
  }
};

std::string textOf(JNIEnv* env, const char* native, jstring udid) {
  jobject text = callStatic(env, native, "(Ljava/lang/String;)Ljava/lang/String;", udid);
  const std::string value = text ? toText(env, text) : "";
  env->DeleteLocalRef(text);
  return value;
}

// WalkProbe.sizes: getMediaDirectorySizes with a listener that keeps the reports.
std::string mediaSizes(JNIEnv* env, jstring udid) {
  jclass probe = env->FindClass("WalkProbe");
  jmethodID sizes =
      env->GetStaticMethodID(probe, "sizes", "(Ljava/lang/String;)Ljava/lang/String;");
  auto reports = static_cast<jstring>(env->CallStaticObjectMethod(probe, sizes, udid));
  std::string text = env->ExceptionCheck() ? "threw " + takeException(env) : "";
  if (reports) {
    const char* chars = env->GetStringUTFChars(reports, nullptr);
    text = chars;
    env->ReleaseStringUTFChars(reports, chars);
  }
  for (jobject ref : {jobject(reports), jobject(probe)}) env->DeleteLocalRef(ref);
  return text;
}

Results callAll(JNIEnv* env, const std::string& udid) {
  Results results;
  jstring judid = javaString(env, udid.c_str());
  jstring domain = javaString(env, "com.apple.mobile.battery");
  jobject info = callStatic(env, "getDeviceInfo", "(Ljava/lang/String;)[B", judid);
  jobject battery = callStatic(env, "getDeviceInfoForDomain",
                               "(Ljava/lang/String;Ljava/lang/String;)[B", judid, domain);
  jobject udids = callStatic(env, "getDeviceUDIDs", "()[Ljava/lang/String;");
  // The device clock moves from one call to the next.
  if (info) results.info = withoutClock(binaryPlistAsXml(toBytes(env, info)));
  if (battery) results.battery = binaryPlistAsXml(toBytes(env, battery));
  if (udids) results.udids = toStrings(env, udids);
  results.gasGauge = textOf(env, "getBatteryInfo", judid);
  results.apps = textOf(env, "getAppInfo", judid);
  results.layout = textOf(env, "getAppLayout", judid);
  results.sizes = mediaSizes(env, judid);
  for (jobject ref : {jobject(judid), jobject(domain), info, battery, udids}) {
    env->DeleteLocalRef(ref);
  }
  return results;
}

class Concurrency : public JvmTest {};

TEST_F(Concurrency, EightThreadsOnEightDevicesMatchTheSequentialResults) {
  VirtualDevices devices(numberedDevices(kThreads));
  StdoutCapture capture;  // getDeviceUDIDs traces every call; the lines interleave

  std::vector<Results> sequential;
  for (int i = 0; i < kThreads; ++i) sequential.push_back(callAll(env, numberedUdid(i)));
  for (const Results& results : sequential) {
    ASSERT_FALSE(results.info.empty());
    ASSERT_FALSE(results.battery.empty());
    ASSERT_EQ(results.udids.size(), size_t(kThreads));
    for (const std::string* text : {&results.gasGauge, &results.apps, &results.layout}) {
      ASSERT_EQ(text->rfind("<?xml", 0), 0u) << *text;
    }
    ASSERT_NE(results.sizes.find("/DCIM 20249079"), std::string::npos) << results.sizes;
  }

  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      JNIEnv* threadEnv = jvmEnv();
      for (int round = 0; round < kRepeats; ++round) {
        if (!(callAll(threadEnv, numberedUdid(i)) == sequential[size_t(i)]))
          ++mismatches[size_t(i)];
      }
      detachFromJvm();
    });
  }
  for (std::thread& thread : threads) thread.join();
  capture.text();

  EXPECT_EQ(mismatches, std::vector<int>(kThreads, 0));
  EXPECT_TRUE(devices.allClosed());
}

}  // namespace
}  // namespace tw_test
