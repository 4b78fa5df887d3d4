// org.tarnwick.device against DeviceBattery. A session's calls against the same calls made one by
// one, each of which pays a connection and a TLS handshake of its own (in-process, and for the
// mixed calls in the worker mode as well); and each typed native against its DeviceBattery twin,
// whose body it runs: its own cost is the console collector it sets around the call (the lines
// kept for the Java side instead of printed, the failure record cleared), for the media walk the
// files it reports, and for the transfer each archive's events.
#include <DeviceBattery.h>
#include <org_tarnwick_device_Natives.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "benchmark.h"
#include "support/crash_reports.h"
#include "support/jvm.h"
#include "support/media_tree.h"
#include "support/virtual_device.h"
#include "worker_mode.h"

namespace {

namespace fs = std::filesystem;

constexpr char kBatteryDomain[] = "com.apple.mobile.battery";
constexpr char kNatives[] = "org/tarnwick/device/Natives";
constexpr char kProbe[] = "org/tarnwick/device/ApiProbe";
constexpr int kReads = 10;

using Invoke = std::function<bool(JNIEnv*, jclass, jmethodID)>;
using ObjectInvoke = std::function<jobject(JNIEnv*, jclass, jmethodID)>;
using MakeCall = std::function<tw_bench::Call(JNIEnv*)>;
using FakeCall = std::function<bool(fakejni::FakeJvm&)>;

jclass globalClass(JNIEnv* env, const char* name) {
  jclass local = env->FindClass(name);
  if (!local) throw std::runtime_error(std::string(name) + " is not on the class path");
  auto global = static_cast<jclass>(env->NewGlobalRef(local));
  env->DeleteLocalRef(local);
  return global;
}

// A new object of the class, by its constructor without arguments.
jobject newObject(JNIEnv* env, const char* className) {
  jclass type = globalClass(env, className);
  return env->NewObject(type, env->GetMethodID(type, "<init>", "()V"));
}

jstring globalString(JNIEnv* env, const char* text) {
  jstring local = tw_test::javaString(env, text);
  auto global = static_cast<jstring>(env->NewGlobalRef(local));
  env->DeleteLocalRef(local);
  return global;
}

// A static method of a class looked up now, called again and again: invoke makes the call and
// tells whether it succeeded; an exception fails it too.
tw_bench::Call javaCall(JNIEnv* env, const char* className, const char* method,
                        const char* signature, Invoke invoke) {
  jclass type = globalClass(env, className);
  jmethodID id = env->GetStaticMethodID(type, method, signature);
  if (!id) throw std::runtime_error(std::string(className) + " lacks " + method);
  return [env, type, id, invoke] {
    const bool ok = invoke(env, type, id) && !env->ExceptionCheck();
    env->ExceptionClear();
    return ok;
  };
}

// A call whose object result, not null, is its success.
Invoke objectResult(ObjectInvoke invoke) {
  return [invoke](JNIEnv* env, jclass type, jmethodID id) {
    jobject result = invoke(env, type, id);
    env->DeleteLocalRef(result);
    return result != nullptr;
  };
}

tw_bench::Call objectCall(JNIEnv* env, const char* className, const char* method,
                          const char* signature, ObjectInvoke invoke) {
  return javaCall(env, className, method, signature, objectResult(std::move(invoke)));
}

// A typed native as Device calls it: its console lines taken after it, so that none pile up in
// the thread's collector, whose growth the heap figure would count as kept by the call.
tw_bench::Call typedCall(JNIEnv* env, const char* method, const char* signature, Invoke invoke) {
  const tw_bench::Call call = javaCall(env, kNatives, method, signature, std::move(invoke));
  const tw_bench::Call takeLines = objectCall(
      env, kNatives, "takeConsoleLines", "()[Ljava/lang/String;",
      [](JNIEnv* e, jclass type, jmethodID id) { return e->CallStaticObjectMethod(type, id); });
  return [call, takeLines] {
    const bool ok = call();
    return takeLines() && ok;
  };
}

// An ApiProbe method of two strings that gives a string, null on failure.
tw_bench::Call probeCall(JNIEnv* env, const char* method, const char* first, const char* second) {
  jstring one = globalString(env, first);
  jstring two = globalString(env, second);
  return objectCall(env, kProbe, method, "(Ljava/lang/String;Ljava/lang/String;)Ljava/lang/String;",
                    [one, two](JNIEnv* e, jclass type, jmethodID id) {
                      return e->CallStaticObjectMethod(type, id, one, two);
                    });
}

// The device keeps its session in plain text: each call's time and instructions are then the
// native's own and the device's, not the handshake's (which would dilute the ratio), and a call
// takes milliseconds, not the 0.1 s of the stack's handshake sleep.
devicesim::DeviceDescription plainSession(devicesim::DeviceDescription device) {
  device.session_tls = false;
  return device;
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
    return objectCall(env, kProbe, "sessionReads",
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

// Two rounds of the five kinds of call (ApiProbe.mixedInSession) through one DeviceSession
// against the same ten Device calls, each of which opens its own connection and lockdown session
// (the battery's a session of its own for its four requests). In the worker mode each separate
// call also starts a worker; the session starts one. In-process, each lockdown session waits out
// the stack's handshake sleep, which the worker replaces by waiting for the device.
tw_bench::Benchmark mixedCalls(const char* mode, bool worker, double maxRatio) {
  tw_bench::Benchmark b;
  b.name = std::string("10 mixed calls, ") + mode + ": one session / separate calls";
  const auto inMode = [worker](tw_bench::Call call) {
    return worker ? tw_bench::inWorker(std::move(call)) : call;
  };
  b.ours = [inMode](JNIEnv* env) {
    return inMode(
        probeCall(env, "mixedInSession", tw_test::kSampleUdid, tw_test::kSampleIconBundle));
  };
  b.floorThroughJni = [inMode](JNIEnv* env) {
    return inMode(
        probeCall(env, "mixedSeparately", tw_test::kSampleUdid, tw_test::kSampleIconBundle));
  };
  b.timedCalls = 20;
  b.warmupCalls = 2;
  b.memoryCalls = 3;
  b.targets.maxTimeRatio = maxRatio;
  return b;
}

}  // namespace

// Each separate call pays a worker and a handshake that waits for the device. A pair's ratio
// moves by some 10 % from pair to pair (how the workers' starts and the device's handshakes fall),
// so the row takes enough pairs for its median to settle within the noise allowance.
TW_BENCHMARK(mixedCallsInWorkers) {
  tw_bench::Benchmark b = mixedCalls("worker", true, 0.4);
  b.timedCalls = 120;
  b.timedSeconds = 24;
  return b;
}

// Each separate call waits out the handshake sleep (0.1 s): a second for the ten. The worker row
// keeps the same calls in the smoke run.
TW_BENCHMARK(mixedCallsInProcess) {
  tw_bench::Benchmark b = mixedCalls("in-process", false, 0.15);
  b.inSmokeRun = false;
  return b;
}

namespace {

// A typed native against its twin, both through the VM for the time and through the fake JNIEnv
// for the instruction figure (the fake's own instructions are left out of both).
tw_bench::Benchmark typedAgainstTwin(const std::string& name, MakeCall typed, MakeCall twin,
                                     FakeCall typedThroughFakeJni, FakeCall twinThroughFakeJni) {
  tw_bench::Benchmark b;
  b.name = name + ": typed / DeviceBattery";
  b.ours = std::move(typed);
  b.floorThroughJni = std::move(twin);
  b.oursThroughFakeJni = std::move(typedThroughFakeJni);
  b.floorThroughFakeJni = std::move(twinThroughFakeJni);
  b.targets.maxInstructionRatio = 1.01;
  b.timedCalls = 200;
  return b;
}

// The same through the VM on both sides: one signature, and invoke for either method.
tw_bench::Benchmark sameCallOfBoth(const char* typedMethod, const char* twinMethod,
                                   const char* signature, Invoke invoke, FakeCall typed,
                                   FakeCall twin) {
  return typedAgainstTwin(
      typedMethod, [=](JNIEnv* env) { return typedCall(env, typedMethod, signature, invoke); },
      [=](JNIEnv* env) { return javaCall(env, "DeviceBattery", twinMethod, signature, invoke); },
      std::move(typed), std::move(twin));
}

// A native of the UDID alone, typed or twin, through the fake JNIEnv.
template <typename Native>
FakeCall ofUdid(Native native) {
  return [native](fakejni::FakeJvm& jvm) {
    return jvm.invoke(native, jvm.newString(tw_test::kSampleUdid)) != nullptr;
  };
}

template <typename Native>
FakeCall ofDomain(Native native) {
  return [native](fakejni::FakeJvm& jvm) {
    return jvm.invoke(native, jvm.newString(tw_test::kSampleUdid), jvm.newString(kBatteryDomain)) !=
           nullptr;
  };
}

Invoke withUdid() {
  return objectResult([](JNIEnv* env, jclass type, jmethodID id) {
    static jstring udid = globalString(env, tw_test::kSampleUdid);
    return env->CallStaticObjectMethod(type, id, udid);
  });
}

}  // namespace

TW_BENCHMARK(typedDeviceInfo) {
  return sameCallOfBoth("deviceInfoForDomain", "getDeviceInfoForDomain",
                        "(Ljava/lang/String;Ljava/lang/String;)[B",
                        objectResult([](JNIEnv* env, jclass type, jmethodID id) {
                          static jstring udid = globalString(env, tw_test::kSampleUdid);
                          static jstring domain = globalString(env, kBatteryDomain);
                          return env->CallStaticObjectMethod(type, id, udid, domain);
                        }),
                        ofDomain(Java_org_tarnwick_device_Natives_deviceInfoForDomain),
                        ofDomain(Java_DeviceBattery_getDeviceInfoForDomain));
}

TW_BENCHMARK(typedAppInfo) {
  return sameCallOfBoth("appInfo", "getAppInfo", "(Ljava/lang/String;)Ljava/lang/String;",
                        withUdid(), ofUdid(Java_org_tarnwick_device_Natives_appInfo),
                        ofUdid(Java_DeviceBattery_getAppInfo));
}

TW_BENCHMARK(typedAppLayout) {
  return sameCallOfBoth("appLayout", "getAppLayout", "(Ljava/lang/String;)Ljava/lang/String;",
                        withUdid(), ofUdid(Java_org_tarnwick_device_Natives_appLayout),
                        ofUdid(Java_DeviceBattery_getAppLayout));
}

TW_BENCHMARK(typedDeviceUdids) {
  return sameCallOfBoth(
      "deviceUdids", "getDeviceUDIDs", "()[Ljava/lang/String;",
      objectResult([](JNIEnv* env, jclass type, jmethodID id) {
        return env->CallStaticObjectMethod(type, id);
      }),
      [](fakejni::FakeJvm& jvm) {
        return jvm.invoke(Java_org_tarnwick_device_Natives_deviceUdids) != nullptr;
      },
      [](fakejni::FakeJvm& jvm) {
        return jvm.invoke(Java_DeviceBattery_getDeviceUDIDs) != nullptr;
      });
}

namespace {

// One file for every icon call of both sides, in the machine's temporary folder: a call succeeded
// when it left the icon there, which is then removed.
const std::string& iconPath() {
  static const std::string path =
      (fs::temp_directory_path() / ("tw-bench-typed-icon-" + std::to_string(getpid()) + ".png"))
          .string();
  return path;
}

bool iconTaken() {
  std::error_code ignored;
  return fs::remove(iconPath(), ignored);
}

template <typename Native>
FakeCall iconThroughFakeJni(Native native) {
  return [native](fakejni::FakeJvm& jvm) {
    jvm.invoke(native, jvm.newString(tw_test::kSampleUdid),
               jvm.newString(tw_test::kSampleIconBundle), jvm.newString(iconPath()));
    return iconTaken();
  };
}

}  // namespace

TW_BENCHMARK(typedAppIcon) {
  tw_bench::Benchmark b = sameCallOfBoth(
      "appIcon", "getAppIcon", "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)V",
      [](JNIEnv* env, jclass type, jmethodID id) {
        static jstring udid = globalString(env, tw_test::kSampleUdid);
        static jstring bundleId = globalString(env, tw_test::kSampleIconBundle);
        static jstring path = globalString(env, iconPath().c_str());
        env->CallStaticVoidMethod(type, id, udid, bundleId, path);
        return iconTaken();
      },
      iconThroughFakeJni(Java_org_tarnwick_device_Natives_appIcon),
      iconThroughFakeJni(Java_DeviceBattery_getAppIcon));
  b.devices = [] {
    return std::vector<devicesim::DeviceDescription>{plainSession(tw_test::sampleDevice())};
  };
  return b;
}

namespace {

constexpr char kRemovedPath[] = "/Removed";
constexpr char kQuietListener[] = "WalkProbe$Quiet";

// A small tree whose removals each connection starts afresh (the host files stay), so that every
// call removes the same paths.
std::vector<devicesim::DeviceDescription> removableTree() {
  static tw_test::MediaTree tree;
  tree.treeKey("Removals", "PerConnection")
      .directory("Removed/a/b")
      .file("Removed/a/f", 100)
      .file("Removed/a/b/g", 200)
      .file("Removed/h", 300);
  return {plainSession(tree.device())};
}

template <typename Native>
FakeCall removalThroughFakeJni(Native native) {
  return [native](fakejni::FakeJvm& jvm) {
    jobject listener = fakejni::ListenerBuilder(jvm, kQuietListener)
                           .method("recordDelete", "(Ljava/lang/String;)V")
                           .build();
    return jvm.invoke(native, jvm.newString(tw_test::kSampleUdid), jvm.newString(kRemovedPath),
                      listener) == 0;
  };
}

}  // namespace

// Both sides call back the same listener (Device's adapter only counts and forwards the paths).
TW_BENCHMARK(typedRemoval) {
  tw_bench::Benchmark b = sameCallOfBoth(
      "deletePath", "deletePath", "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/Object;)I",
      [](JNIEnv* env, jclass type, jmethodID id) {
        static jstring udid = globalString(env, tw_test::kSampleUdid);
        static jstring path = globalString(env, kRemovedPath);
        static jobject listener = tw_bench::keep(env, newObject(env, kQuietListener));
        return env->CallStaticIntMethod(type, id, udid, path, listener) == 0;
      },
      removalThroughFakeJni(Java_org_tarnwick_device_Natives_deletePath),
      removalThroughFakeJni(Java_DeviceBattery_deletePath));
  b.devices = removableTree;
  return b;
}

namespace {

constexpr char kTextAndSize[] = "(Ljava/lang/String;J)V";
constexpr char kUdidAndListener[] = "(Ljava/lang/String;Ljava/lang/Object;)V";

// A void call of the UDID and a fresh listener of the class, as Device makes one for each call.
Invoke withFreshListener(JNIEnv* env, const char* listenerClass) {
  jclass listenerType = globalClass(env, listenerClass);
  jmethodID make = env->GetMethodID(listenerType, "<init>", "()V");
  jstring udid = globalString(env, tw_test::kSampleUdid);
  return [listenerType, make, udid](JNIEnv* e, jclass type, jmethodID id) {
    jobject listener = e->NewObject(listenerType, make);
    e->CallStaticVoidMethod(type, id, udid, listener);
    e->DeleteLocalRef(listener);
    return listener != nullptr;
  };
}

}  // namespace

// The typed walk reports every file beside its twin's directories: over the sample tree (nine
// directories, eight files) it may cost more than its twin by those eight callbacks and no more.
TW_BENCHMARK(typedMediaSizes) {
  return typedAgainstTwin(
      "mediaDirectorySizes",
      [](JNIEnv* env) {
        return typedCall(env, "mediaDirectorySizes", kUdidAndListener,
                         withFreshListener(env, "org/tarnwick/device/Sessions$MediaSizes"));
      },
      [](JNIEnv* env) {
        return javaCall(env, "DeviceBattery", "getMediaDirectorySizes", kUdidAndListener,
                        withFreshListener(env, "WalkProbe$Quiet"));
      },
      [](fakejni::FakeJvm& jvm) {
        jobject listener = fakejni::ListenerBuilder(jvm, "MediaSizes")
                               .method("recordSize", kTextAndSize)
                               .method("recordFile", kTextAndSize)
                               .build();
        jvm.invoke(Java_org_tarnwick_device_Natives_mediaDirectorySizes,
                   jvm.newString(tw_test::kSampleUdid), listener);
        return !jvm.exceptionPending();
      },
      [](fakejni::FakeJvm& jvm) {
        jobject listener = fakejni::ListenerBuilder(jvm, "SizeListener")
                               .method("recordSize", kTextAndSize)
                               .build();
        jvm.invoke(Java_DeviceBattery_getMediaDirectorySizes, jvm.newString(tw_test::kSampleUdid),
                   listener);
        return !jvm.exceptionPending();
      });
}

namespace {

constexpr char kTransferSignature[] = "(Ljava/lang/String;[BLjava/lang/Object;)I";
// A few archives of 1 MiB: 16 chunks each, whose copy is most of the call, as on a device, and
// brief enough for the smoke run under callgrind.
constexpr int kArchives = 4;
constexpr size_t kArchiveBytes = 1 << 20;

// Every archive Pending: each mover connection brings back what the call before removed.
std::vector<devicesim::DeviceDescription> pendingArchives() {
  static tw_test::CrashArea area;
  std::string rules;
  for (int i = 0; i < kArchives; ++i) {
    const std::string name = "sysdiagnose_" + std::to_string(i) + ".tar.gz";
    area.file(tw_test::kSysdiagnoseFolder + name, tw_test::pattern(kArchiveBytes, name));
    rules += "<key>/" + std::string(tw_test::kSysdiagnoseFolder) + name +
             "</key><dict><key>Pending</key><true/></dict>";
  }
  return {plainSession(tw_test::crashReportDevice(area.root(), rules))};
}

// The copies of every call of both sides, in memory where there is a /dev/shm (the speed of the
// disk and its syncs are no figure of the library's), removed after each call.
const std::string& pullFolder() {
  static const std::string path =
      ((fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path()) /
       ("tw-bench-typed-pull-" + std::to_string(getpid())))
          .string();
  return path;
}

bool pulledAll(jint copied) {
  std::error_code ignored;
  fs::remove_all(pullFolder(), ignored);
  return copied == kArchives;
}

// A pull into pullFolder() that calls back listener (a local reference, kept as a global one).
Invoke pullWith(JNIEnv* env, jobject listener) {
  jstring udid = globalString(env, tw_test::kSampleUdid);
  const std::string& folder = pullFolder();
  jbyteArray local = env->NewByteArray(jsize(folder.size()));
  env->SetByteArrayRegion(local, 0, jsize(folder.size()),
                          reinterpret_cast<const jbyte*>(folder.data()));
  auto directory = static_cast<jbyteArray>(env->NewGlobalRef(local));
  env->DeleteLocalRef(local);
  jobject kept = env->NewGlobalRef(listener);
  env->DeleteLocalRef(listener);
  return [udid, directory, kept](JNIEnv* e, jclass type, jmethodID id) {
    return pulledAll(e->CallStaticIntMethod(type, id, udid, directory, kept));
  };
}

// Device's own adapter of the pull, around an application listener that does nothing.
jobject quietPullListener(JNIEnv* env) {
  jclass probe = globalClass(env, kProbe);
  jmethodID make = env->GetStaticMethodID(probe, "quietPullListener", "()Ljava/lang/Object;");
  if (!make) throw std::runtime_error("ApiProbe lacks quietPullListener");
  return env->CallStaticObjectMethod(probe, make);
}

// The pull through the fake JNIEnv: the typed transfer's listener has the archives' events too.
FakeCall pullThroughFakeJni(bool typed) {
  return [typed](fakejni::FakeJvm& jvm) {
    fakejni::ListenerBuilder listener(jvm, "Progress");
    listener.method("progressCallbackMessage", "(Ljava/lang/String;)V")
        .method("progressCallbackPercent", "(D)V");
    if (typed) {
      listener.method("archiveStarted", kTextAndSize)
          .method("archiveProgress", "(Ljava/lang/String;JJ)V")
          .method("archiveSaved", "(Ljava/lang/String;Ljava/lang/String;J)V")
          .method("archiveSkipped", "(Ljava/lang/String;Ljava/lang/String;)V");
    }
    const auto native = typed ? Java_org_tarnwick_device_Natives_transferSysDiagnose
                              : Java_DeviceBattery_transferSysDiagnose;
    const std::string& folder = pullFolder();
    return pulledAll(
        jvm.invoke(native, jvm.newString(tw_test::kSampleUdid),
                   jvm.newByteArrayArgument(std::vector<uint8_t>(folder.begin(), folder.end())),
                   listener.build()));
  };
}

}  // namespace

// The typed transfer makes each archive's events beside its twin's messages and percentages:
// three callbacks an archive of 1 MiB (started, one progress, saved).
TW_BENCHMARK(typedTransfer) {
  tw_bench::Benchmark b = typedAgainstTwin(
      "transferSysDiagnose",
      [](JNIEnv* env) {
        return typedCall(env, "transferSysDiagnose", kTransferSignature,
                         pullWith(env, quietPullListener(env)));
      },
      [](JNIEnv* env) {
        return javaCall(env, "DeviceBattery", "transferSysDiagnose", kTransferSignature,
                        pullWith(env, newObject(env, "SilentProgressListener")));
      },
      pullThroughFakeJni(true), pullThroughFakeJni(false));
  b.devices = pendingArchives;
  b.timedCalls = 20;
  b.warmupCalls = 1;
  b.memoryCalls = 2;
  return b;
}
