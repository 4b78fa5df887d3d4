// The media tree walks as the Java VM reaches them (-Xcheck:jni): the sample tree's totals, a
// removal, Java listeners that lack their method or throw, and the deepest tree the path limit
// allows walked from a Java thread with a 512 KiB stack.
#include <string>
#include <vector>

#include "jvm/jvm_fixture.h"
#include "support/media_tree.h"
#include "support/stdout_capture.h"
#include "support/virtual_device.h"

namespace tw_test {
namespace {

using Lines = std::vector<std::string>;

constexpr char kSizesSignature[] = "(Ljava/lang/String;Ljava/lang/Object;)V";
constexpr char kDeleteSignature[] = "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/Object;)I";

Lines split(const std::string& text) {
  Lines lines;
  for (size_t start = 0, end; start <= text.size(); start = end + 1) {
    end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

class MediaWalk : public JvmTest {
 protected:
  // A static method of WalkProbe returning a String, with String (or long) arguments.
  std::string probe(const char* name, const char* signature, ...) {
    jclass type = env->FindClass("WalkProbe");
    EXPECT_NE(type, nullptr) << "WalkProbe is not on the class path";
    jmethodID method = env->GetStaticMethodID(type, name, signature);
    va_list args;
    va_start(args, signature);
    auto result = static_cast<jstring>(env->CallStaticObjectMethodV(type, method, args));
    va_end(args);
    if (env->ExceptionCheck())
      ADD_FAILURE() << "WalkProbe." << name << " threw " << takeException(env);
    std::string text;
    if (result) {
      const char* chars = env->GetStringUTFChars(result, nullptr);
      text = chars;
      env->ReleaseStringUTFChars(result, chars);
      env->DeleteLocalRef(result);
    }
    env->DeleteLocalRef(type);
    return text;
  }
  jobject newListener(const char* className) {
    jclass type = env->FindClass(className);
    jobject listener = env->NewObject(type, env->GetMethodID(type, "<init>", "()V"));
    env->DeleteLocalRef(type);
    return listener;
  }
  int intField(jobject object, const char* name) {
    jclass type = env->GetObjectClass(object);
    const int value = env->GetIntField(object, env->GetFieldID(type, name, "I"));
    env->DeleteLocalRef(type);
    return value;
  }
  Lines afcRequests(devicesim::Simulator& sim) {
    Lines requests;
    for (const devicesim::Event& event : sim.transcript()) {
      if (event.kind == devicesim::Event::Kind::Request && event.service == "com.apple.afc") {
        requests.push_back(event.request);
      }
    }
    return requests;
  }
};

TEST_F(MediaWalk, TheSampleTreeTotalsAndReports) {
  VirtualDevices devices({sampleDevice()});
  StdoutCapture capture;
  const Lines reports =
      split(probe("sizes", "(Ljava/lang/String;)Ljava/lang/String;", javaString(env, kSampleUdid)));
  callStatic(env, "printMediaDirectory", "(Ljava/lang/String;)V", javaString(env, kSampleUdid));
  EXPECT_EQ(reports,
            (Lines{"/DCIM/100APPLE 20248983", "/DCIM 20249079", "/Downloads 84",
                   "/PhotoData 1245248", "/Recordings 734291", "/iTunes_Control/Music/F00 4821067",
                   "/iTunes_Control/Music 4821131", "/iTunes_Control 4821195", " 27049961"}));
  EXPECT_EQ(capture.lines(),
            (Lines{"entire media dir is: 27049961", "entire media dir is: 27049961"}));
  for (const devicesim::Event& event : devices.sim().transcript()) {
    if (event.service == "lockdown" && event.fields.count("Label")) {
      EXPECT_EQ(event.fields.at("Label"), "tvy");
    }
  }
  EXPECT_TRUE(devices.allClosed());
}

TEST_F(MediaWalk, RemovesATreeAndReportsEachPath) {
  MediaTree tree;
  tree.file("D/x", 1).file("D/y", 2).file("D/s/z", 3).rule("/D", "Order", Lines{"x", "y", "s"});
  VirtualDevices devices({tree.device()});
  StdoutCapture capture;
  EXPECT_EQ(split(probe("delete", "(Ljava/lang/String;Ljava/lang/String;)Ljava/lang/String;",
                        javaString(env, kSampleUdid), javaString(env, "D"))),
            (Lines{"result 0", "D/x", "D/y", "D/s/z", "D/s", "D"}));
  EXPECT_EQ(capture.lines(), (Lines{"delete retval is: 0"}));
  EXPECT_TRUE(devices.allClosed());
}

TEST_F(MediaWalk, AListenerWithoutItsMethodEndsTheCallBeforeTheDevice) {
  VirtualDevices devices({sampleDevice()});
  StdoutCapture capture;
  jobject deaf = newListener("WalkProbe$Deaf");
  callStatic(env, "getMediaDirectorySizes", kSizesSignature, javaString(env, kSampleUdid), deaf);
  EXPECT_EQ(takeException(env), "java.lang.NoSuchMethodError");
  jclass battery = env->FindClass("DeviceBattery");
  jmethodID deletePath = env->GetStaticMethodID(battery, "deletePath", kDeleteSignature);
  const jint result = env->CallStaticIntMethod(battery, deletePath, javaString(env, kSampleUdid),
                                               javaString(env, "/DCIM"), deaf);
  EXPECT_EQ(takeException(env), "java.lang.NoSuchMethodError");
  static_cast<void>(result);  // the caller receives the exception in place of the native's -2
  EXPECT_EQ(capture.lines(), (Lines{"callback method not found get media sizes"}));
  EXPECT_TRUE(devices.sim().transcript().empty());
}

TEST_F(MediaWalk, AThrowingListenerStopsTheWalk) {
  MediaTree tree;
  tree.file("D/x", 1).file("D/y", 2).directory("E");
  VirtualDevices devices({tree.device()});
  StdoutCapture capture;
  jobject throwing = newListener("WalkProbe$Throwing");
  callStatic(env, "getMediaDirectorySizes", kSizesSignature, javaString(env, kSampleUdid),
             throwing);
  EXPECT_EQ(takeException(env), "java.lang.IllegalStateException");
  EXPECT_EQ(intField(throwing, "calls"), 1);
  EXPECT_EQ(afcRequests(devices.sim()).back(), "GET_FILE_INFO") << "stopped after /D's report";

  jclass battery = env->FindClass("DeviceBattery");
  jmethodID deletePath = env->GetStaticMethodID(battery, "deletePath", kDeleteSignature);
  const jint result = env->CallStaticIntMethod(battery, deletePath, javaString(env, kSampleUdid),
                                               javaString(env, "/D"), throwing);
  EXPECT_EQ(takeException(env), "java.lang.IllegalStateException");
  static_cast<void>(result);  // the exception comes in place of the native's -1
  EXPECT_EQ(intField(throwing, "calls"), 2);
  EXPECT_EQ(afcRequests(devices.sim()).back(), "REMOVE_PATH") << "nothing more after the throw";
  capture.text();
  EXPECT_TRUE(devices.allClosed());
}

// 511 nested one-letter directories: "/a/a/.../a" is 1022 bytes, the most a child path may be;
// the file in the deepest would be 1024 and is passed over.
TEST_F(MediaWalk, TheDeepestTreeFromAThreadWithA512KiBStack) {
  constexpr int kLevels = 511;
  std::string deepest;
  for (int i = 0; i < kLevels; ++i) deepest += i ? "/a" : "a";
  MediaTree tree;
  tree.directory(deepest).file(deepest + "/f", 1);
  VirtualDevices devices({tree.device()});
  StdoutCapture capture;
  const Lines result =
      split(probe("walksOnThread", "(Ljava/lang/String;Ljava/lang/String;J)Ljava/lang/String;",
                  javaString(env, kSampleUdid), javaString(env, "/a"), jlong(512 * 1024)));
  ASSERT_EQ(result.size(), size_t(kLevels + 2)) << result[0];
  EXPECT_EQ(result[0], "/" + deepest + " 64");
  EXPECT_EQ(result[kLevels], " " + std::to_string(64 * (kLevels + 1)));
  EXPECT_EQ(result[kLevels + 1], "result -1") << "the deepest directory cannot be emptied";
  const Lines console = capture.lines();
  ASSERT_EQ(console.size(), 6u);
  EXPECT_EQ(console[0].rfind("Skipping '//a/a", 0), 0u) << "printMediaDirectory paths are 1 longer";
  EXPECT_EQ(console[1], "entire media dir is: " + std::to_string(64 * (kLevels + 1)));
  EXPECT_EQ(console[2], "Skipping '/" + deepest + "/f': the path would be longer than 1023 bytes");
  EXPECT_EQ(console[4].rfind("ERROR: Could not remove '/" + deepest + "/f'", 0), 0u);
  EXPECT_EQ(console[5], "delete retval is: -1");
  EXPECT_TRUE(devices.allClosed());
}

}  // namespace
}  // namespace tw_test
