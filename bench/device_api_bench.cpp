// org.tarnwick.device against DeviceBattery. A session's reads against the same reads through
// DeviceBattery, each of which pays a connection and a TLS handshake of its own; and each typed
// native against its DeviceBattery twin, whose body it runs: its own cost is the console sink it
// sets around the call, and for the media walk the files it reports.
#include <DeviceBattery.h>
#include <org_tarnwick_device_Natives.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "benchmark.h"
#include "support/jvm.h"
#include "support/virtual_device.h"

namespace {

constexpr char kBatteryDomain[] = "com.apple.mobile.battery";
constexpr int kReads = 10;

// A static method of a class looked up now, called again and again; null or an exception fails.
tw_bench::Call objectCall(JNIEnv* env, const char* className, const char* method,
                          const char* signature,
                          std::function<jobject(JNIEnv*, jclass, jmethodID)> invoke) {
  jclass local = env->FindClass(className);
  if (!local) throw std::runtime_error(std::string(className) + " is not on the class path");
  jmethodID id = env->GetStaticMethodID(local, method, signature);
  if (!id) throw std::runtime_error(std::string(className) + " lacks " + method);
  auto type = static_cast<jclass>(env->NewGlobalRef(local));
  env->DeleteLocalRef(local);
  return [env, type, id, invoke] {
    jobject result = invoke(env, type, id);
    const bool ok = result && !env->ExceptionCheck();
    env->ExceptionClear();
    env->DeleteLocalRef(result);
    return ok;
  };
}

jstring globalString(JNIEnv* env, const char* text) {
  jstring local = tw_test::javaString(env, text);
  auto global = static_cast<jstring>(env->NewGlobalRef(local));
  env->DeleteLocalRef(local);
  return global;
}

}  // namespace

// One session (one handshake) against ten calls (ten handshakes): the table's time ratio is the
// saving. In-process, as the benchmark program runs, so that the worker's start is not in it.
TW_BENCHMARK(sessionReads) {
  tw_bench::Benchmark b;
  b.name = "10 properties(domain): one session / DeviceBattery";
  auto tenTwins = std::make_shared<tw_bench::Call>();
  b.ours = [tenTwins](JNIEnv* env) {
    jstring udid = globalString(env, tw_test::kSampleUdid);
    jstring domain = globalString(env, kBatteryDomain);
    tw_bench::Call twin = tw_bench::staticObjectCall(
        env, "getDeviceInfoForDomain", "(Ljava/lang/String;Ljava/lang/String;)[B", udid, domain);
    *tenTwins = [twin] {
      for (int i = 0; i < kReads; ++i) {
        if (!twin()) return false;
      }
      return true;
    };
    return objectCall(env, "org/tarnwick/device/ApiProbe", "sessionReads",
                      "(Ljava/lang/String;Ljava/lang/String;I)Ljava/lang/String;",
                      [udid, domain](JNIEnv* e, jclass type, jmethodID id) {
                        return e->CallStaticObjectMethod(type, id, udid, domain, jint(kReads));
                      });
  };
  b.floor = [tenTwins] { return (*tenTwins)(); };
  b.timedCalls = 20;
  b.warmupCalls = 2;
  b.memoryCalls = 3;
  // One handshake where the floor has ten; well under half even on a loaded machine.
  b.targets.maxTimeRatio = 0.5;
  return b;
}

namespace {

// A typed native against its twin, both through the fake JNIEnv for the instruction figure (the
// fake's own instructions are left out of both) and through the VM for the time.
tw_bench::Benchmark typedAgainstTwin(const std::string& name, const char* typedMethod,
                                     const char* signature,
                                     std::function<jobject(JNIEnv*, jclass, jmethodID)> invoke,
                                     std::function<bool(fakejni::FakeJvm&)> typed,
                                     std::function<bool(fakejni::FakeJvm&)> twin) {
  tw_bench::Benchmark b;
  b.name = name + ": typed / DeviceBattery";
  b.ours = [typedMethod, signature, invoke](JNIEnv* env) {
    return objectCall(env, "org/tarnwick/device/Natives", typedMethod, signature, invoke);
  };
  b.floor = [twin] {
    fakejni::FakeJvm jvm;
    return twin(jvm);
  };
  b.oursThroughFakeJni = typed;
  b.targets.maxInstructionRatio = 1.01;
  b.timedCalls = 200;
  return b;
}

}  // namespace

TW_BENCHMARK(typedDeviceInfo) {
  return typedAgainstTwin(
      "deviceInfoForDomain", "deviceInfoForDomain", "(Ljava/lang/String;Ljava/lang/String;)[B",
      [](JNIEnv* env, jclass type, jmethodID id) {
        static jstring udid = globalString(env, tw_test::kSampleUdid);
        static jstring domain = globalString(env, kBatteryDomain);
        return env->CallStaticObjectMethod(type, id, udid, domain);
      },
      [](fakejni::FakeJvm& jvm) {
        return jvm.invoke(Java_org_tarnwick_device_Natives_deviceInfoForDomain,
                          jvm.newString(tw_test::kSampleUdid),
                          jvm.newString(kBatteryDomain)) != nullptr;
      },
      [](fakejni::FakeJvm& jvm) {
        return jvm.invoke(Java_DeviceBattery_getDeviceInfoForDomain,
                          jvm.newString(tw_test::kSampleUdid),
                          jvm.newString(kBatteryDomain)) != nullptr;
      });
}

TW_BENCHMARK(typedAppInfo) {
  return typedAgainstTwin(
      "appInfo", "appInfo", "(Ljava/lang/String;)Ljava/lang/String;",
      [](JNIEnv* env, jclass type, jmethodID id) {
        static jstring udid = globalString(env, tw_test::kSampleUdid);
        return env->CallStaticObjectMethod(type, id, udid);
      },
      [](fakejni::FakeJvm& jvm) {
        return jvm.invoke(Java_org_tarnwick_device_Natives_appInfo,
                          jvm.newString(tw_test::kSampleUdid)) != nullptr;
      },
      [](fakejni::FakeJvm& jvm) {
        return jvm.invoke(Java_DeviceBattery_getAppInfo, jvm.newString(tw_test::kSampleUdid)) !=
               nullptr;
      });
}

TW_BENCHMARK(typedAppLayout) {
  return typedAgainstTwin(
      "appLayout", "appLayout", "(Ljava/lang/String;)Ljava/lang/String;",
      [](JNIEnv* env, jclass type, jmethodID id) {
        static jstring udid = globalString(env, tw_test::kSampleUdid);
        return env->CallStaticObjectMethod(type, id, udid);
      },
      [](fakejni::FakeJvm& jvm) {
        return jvm.invoke(Java_org_tarnwick_device_Natives_appLayout,
                          jvm.newString(tw_test::kSampleUdid)) != nullptr;
      },
      [](fakejni::FakeJvm& jvm) {
        return jvm.invoke(Java_DeviceBattery_getAppLayout, jvm.newString(tw_test::kSampleUdid)) !=
               nullptr;
      });
}

TW_BENCHMARK(typedDeviceUdids) {
  return typedAgainstTwin(
      "deviceUdids", "deviceUdids", "()[Ljava/lang/String;",
      [](JNIEnv* env, jclass type, jmethodID id) { return env->CallStaticObjectMethod(type, id); },
      [](fakejni::FakeJvm& jvm) {
        return jvm.invoke(Java_org_tarnwick_device_Natives_deviceUdids) != nullptr;
      },
      [](fakejni::FakeJvm& jvm) {
        return jvm.invoke(Java_DeviceBattery_getDeviceUDIDs) != nullptr;
      });
}

namespace {

constexpr char kTextAndSize[] = "(Ljava/lang/String;J)V";

// A fresh object of a class with a no-argument constructor, for each call as Device makes one.
jobject newListener(JNIEnv* env, jclass type) {
  return env->NewObject(type, env->GetMethodID(type, "<init>", "()V"));
}

jclass globalClass(JNIEnv* env, const char* name) {
  jclass local = env->FindClass(name);
  if (!local) throw std::runtime_error(std::string(name) + " is not on the class path");
  auto global = static_cast<jclass>(env->NewGlobalRef(local));
  env->DeleteLocalRef(local);
  return global;
}

// A void static method of a class, called with the UDID and a fresh listener of another. The
// typed call's console lines are taken after it, as Device takes them, so that none pile up.
tw_bench::Call mediaCall(JNIEnv* env, const char* className, const char* method,
                         const char* listenerClass, bool takeLines) {
  jclass type = globalClass(env, className);
  jmethodID id = env->GetStaticMethodID(type, method, "(Ljava/lang/String;Ljava/lang/Object;)V");
  if (!id) throw std::runtime_error(std::string(className) + " lacks " + method);
  jmethodID take = takeLines
                       ? env->GetStaticMethodID(type, "takeConsoleLines", "()[Ljava/lang/String;")
                       : nullptr;
  if (takeLines && !take) throw std::runtime_error(std::string(className) + " lacks its lines");
  jclass listenerType = globalClass(env, listenerClass);
  jstring udid = globalString(env, tw_test::kSampleUdid);
  return [env, type, id, take, listenerType, udid] {
    jobject listener = newListener(env, listenerType);
    env->CallStaticVoidMethod(type, id, udid, listener);
    env->DeleteLocalRef(listener);
    bool ok = listener && !env->ExceptionCheck();
    if (ok && take) {
      jobject lines = env->CallStaticObjectMethod(type, take);
      ok = lines && !env->ExceptionCheck();
      env->DeleteLocalRef(lines);
    }
    env->ExceptionClear();
    return ok;
  };
}

}  // namespace

// The typed walk reports every file beside its twin's directories: over the sample tree (nine
// directories, eight files) it may cost more than its twin by those eight callbacks and no more.
TW_BENCHMARK(typedMediaSizes) {
  tw_bench::Benchmark b;
  b.name = "mediaDirectorySizes: typed / DeviceBattery";
  b.ours = [](JNIEnv* env) {
    return mediaCall(env, "org/tarnwick/device/Natives", "mediaDirectorySizes",
                     "org/tarnwick/device/Sessions$MediaSizes", true);
  };
  b.floorThroughJni = [](JNIEnv* env) {
    return mediaCall(env, "DeviceBattery", "getMediaDirectorySizes", "WalkProbe$Quiet", false);
  };
  b.oursThroughFakeJni = [](fakejni::FakeJvm& jvm) {
    jobject listener = fakejni::ListenerBuilder(jvm, "MediaSizes")
                           .method("recordSize", kTextAndSize)
                           .method("recordFile", kTextAndSize)
                           .build();
    jvm.invoke(Java_org_tarnwick_device_Natives_mediaDirectorySizes,
               jvm.newString(tw_test::kSampleUdid), listener);
    return !jvm.exceptionPending();
  };
  b.floorThroughFakeJni = [](fakejni::FakeJvm& jvm) {
    jobject listener =
        fakejni::ListenerBuilder(jvm, "SizeListener").method("recordSize", kTextAndSize).build();
    jvm.invoke(Java_DeviceBattery_getMediaDirectorySizes, jvm.newString(tw_test::kSampleUdid),
               listener);
    return !jvm.exceptionPending();
  };
  b.targets.maxInstructionRatio = 1.01;
  b.timedCalls = 200;
  return b;
}
