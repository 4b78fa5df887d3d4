// A benchmark measures one native against its floor: what any implementation of it must do,
// with nothing around it. The floor makes the same device-stack calls, and the same JNI calls,
// console lines and flushes as the native (a native with a listener calls one that does
// nothing), so that the two differ only by the library's own code; bench_floor_tests runs each
// floor beside its native to hold them to that (a new floor gets its case there). `tw_bench`
// (`./run bench`) runs every registered benchmark against a virtual device in a process of its own
// (this program started again as `tw_bench --serve NAME SOCKET`), so that nothing the device does
// or keeps is counted as the client's, and prints one table:
//
//   time per call         median wall time of a call through the Java VM, ours and the floor
//                         called in alternation so that machine noise falls on both alike, and
//                         the median of ours / floor over the back-to-back pairs of calls. "floor
//                         against itself" is a second phase of the floor against the floor: how far
//                         apart two series of the same calls come out in this run, with the
//                         standard error of its median. The time target is missed only beyond
//                         that noise (its distance from 1, plus twice the larger error of the
//                         two medians): a loaded machine widens the allowance rather than failing
//                         the run.
//   instructions per call callgrind's count (the mean over instructionCalls), ours through the
//                         fake JNIEnv and the floor called directly (or through the fake JNIEnv
//                         too, when it calls back into Java), alternating, in one process
//                         (tw_bench_instructions); no VM can run under callgrind. The fake JNIEnv's
//                         own instructions (its JNI functions and FakeJvm::invoke's bookkeeping,
//                         with all they call) are left out of both sides and shown apart. "the
//                         library's own code" counts the instructions of code compiled from src/
//                         alone, without the device stack or libc it calls: exact and the same
//                         from run to run, while the totals move by a few thousand with the heap.
//                         Callgrind counts the same on an idle and a busy machine: these are the
//                         targets that gate the run.
//   peak heap of a call   the most heap the calling thread held at once during one call, above
//                         what it held when the call began, over memoryCalls calls of each (malloc
//                         is replaced in tw_bench; see heap_accounting.h), in a VM of its own that
//                         runs without its compilers (tw_bench --heap NAME, -Xint), whose requests
//                         would count as the calls'. "kept" is what a call still held when it
//                         returned, gated at 0 for every call of ours.
//   device's CPU share    the virtual device's CPU time over client's and device's during the time
//                         phase, from /proc/<pid>/stat, and each per call. When the device takes
//                         a large share, the time ratio is diluted by the device's time.
//
// How long each phase took goes to standard error, beside the benchmark's name.
//
// A benchmark is one file bench/<something>_bench.cpp (every such file is built in; nothing else
// needs editing) that registers a description:
//
//   TW_BENCHMARK(deviceInfo) {
//     tw_bench::Benchmark b;
//     b.name = "getDeviceInfo";
//     b.ours = [](JNIEnv* env) {
//       return tw_bench::staticObjectCall(env, "getDeviceInfo", "(Ljava/lang/String;)[B",
//                                         tw_test::javaString(env, tw_test::kSampleUdid));
//     };
//     b.floorThroughJni = [](JNIEnv* env) {  // the floor (native_floors.h), made as ours is
//       return tw_bench::floorCall(env, tw_bench::bareDeviceInfo,
//                                  tw_test::javaString(env, tw_test::kSampleUdid));
//     };
//     b.floorThroughFakeJni = [](fakejni::FakeJvm& jvm) {
//       return jvm.invokeWithEnv(tw_bench::bareDeviceInfo, jvm.newString(tw_test::kSampleUdid))
//              != nullptr;
//     };
//     b.oursThroughFakeJni = [](fakejni::FakeJvm& jvm) {
//       return jvm.invoke(Java_DeviceBattery_getDeviceInfo, jvm.newString(tw_test::kSampleUdid))
//              != nullptr;
//     };
//     b.targets.maxTimeRatio = 1.05;
//     b.targets.maxInstructionRatio = 1.01;
//     return b;
//   }
//
// Every call must succeed: a failed call stops the run (a benchmark of a failure path measures
// nothing useful). One device serves all calls of a benchmark, so calls should leave it as they
// found it. What the calls print goes to /dev/null; the table alone goes to standard output.
// Listener bodies given to the fake JNIEnv should not call it again (their cost would be left
// out twice). `./run bench` fails when any target is missed; `tw_bench NAME...` runs only the
// named benchmarks.
#pragma once

#include <devicesim/devicesim.h>
#include <jni.h>

#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "fake_jvm.h"

namespace tw_bench {

using Call = std::function<bool()>;

// A target that is not set is not checked; its figure is still printed.
struct Targets {
  std::optional<double> maxTimeRatio;          // call time, ours / floor (median of the pairs)
  std::optional<double> maxExtraMicroseconds;  // call time, ours less floor (their medians)
  // The same, over Benchmark::callbacksPerCall: what ours adds to each callback.
  std::optional<double> maxExtraMicrosecondsPerCallback;
  std::optional<double> maxInstructionRatio;   // instructions per call, ours / floor
  std::optional<long> maxLibraryInstructions;  // of ours' instructions, those in src/ itself
  std::optional<long> maxExtraPeakBytes;       // peak heap of a call, ours minus floor
  // Heap that a call of ours still holds when it returns: nothing, for every call that neither
  // leaks nor caches.
  std::optional<long> maxKeptBytes = 0;
  // oursInWorker: the calling process's instructions per call in the worker mode over the same
  // call's in-process. Callgrind counts the calling side as exactly as any native; what it does
  // there is the library's forwarding (the worker's start, the messages, the JNI requests it
  // answers), never the device's work, which the worker mode exists to keep out of the caller.
  // The worker process's count is no such figure: it is mostly its loader and start, which the
  // fork server changes, and it is shown only.
  std::optional<double> maxCallingSideInstructionRatio;
};

struct Benchmark {
  std::string name;
  // The virtual device's devices, made in the device's own process (a benchmark may load a
  // device file of its own, e.g. one with a media tree); unless set, the sample device, whose
  // UDID is tw_test::kSampleUdid.
  std::function<std::vector<devicesim::DeviceDescription>()> devices;
  // Makes the Java-side call once, in the VM's thread (look up the class and the method here, as
  // a Java call site is linked once); the returned call is then made again and again.
  std::function<Call(JNIEnv* env)> ours;
  Call floor;
  // A native that calls back into Java has a floor that makes the same JNI calls (the argument
  // strings, the listener's lookup, a callback to a listener that does nothing): set these two
  // instead of floor. floorThroughJni is made like ours, in the VM's thread; floorThroughFakeJni
  // gives the instruction figure, whose count leaves out the fake JNIEnv's own instructions on
  // both sides alike.
  std::function<Call(JNIEnv* env)> floorThroughJni;
  std::function<bool(fakejni::FakeJvm& jvm)> floorThroughFakeJni;
  // The same native through the fake JNIEnv, for the instruction figure (no VM can run under
  // callgrind). Empty: no instruction figure. A fresh FakeJvm comes with every call.
  std::function<bool(fakejni::FakeJvm& jvm)> oursThroughFakeJni;
  // The worker mode against the in-process mode: oursThroughFakeJni makes its call in a worker,
  // which tw_bench_instructions starts under callgrind of its own (TARNWICK_WORKER names a wrapper
  // that runs the built worker so), and ours' figure is the calling process's instructions plus
  // the whole worker process's. floorThroughFakeJni is the same call in-process, and
  // nativeFloorThroughFakeJni the native's own floor, counted beside them; there is no phase of
  // the floor against itself, and the instruction target is that of the calling process
  // (Targets::maxCallingSideInstructionRatio).
  bool oursInWorker = false;
  std::function<bool(fakejni::FakeJvm& jvm)> nativeFloorThroughFakeJni;
  Targets targets;
  int callbacksPerCall =
      0;  // the listener's calls in one call of ours, for the per-callback target

  // The time figure: at most timedCalls per side after warmupCalls each, fewer when the warmup
  // shows that they would take longer than timedSeconds; the floor against itself makes as many.
  // A median over a few dozen calls reports the time well enough; the target that gates the run
  // is the instruction figure, which callgrind counts alike on an idle and a busy machine, and
  // which a few calls settle.
  int timedCalls = 400;
  int warmupCalls = 5;
  double timedSeconds = 8;
  int instructionCalls = 3;  // per side under callgrind, after warmup
  int memoryCalls = 5;       // per side
  // False for benchmarks whose calls take seconds: the test suite's smoke run leaves them out
  // (a smaller benchmark of the same code keeps that code in it).
  bool inSmokeRun = true;
};

// Registers the benchmark that the function body returns.
#define TW_BENCHMARK(id)                                                                          \
  static ::tw_bench::Benchmark twBenchmark_##id();                                                \
  static const bool twBenchmarkRegistered_##id = ::tw_bench::registerBenchmark(twBenchmark_##id); \
  static ::tw_bench::Benchmark twBenchmark_##id()

bool registerBenchmark(Benchmark (*make)());
// Every registered benchmark, in name order.
std::vector<Benchmark> allBenchmarks();

// A call of a static DeviceBattery method with the arguments given here, looked up now. It counts
// as success when no exception is pending and the result is not null (object results) or not
// negative (int and long results).
template <typename... Args>
Call staticObjectCall(JNIEnv* env, const char* method, const char* signature, Args... args);
template <typename... Args>
Call staticIntCall(JNIEnv* env, const char* method, const char* signature, Args... args);
template <typename... Args>
Call staticLongCall(JNIEnv* env, const char* method, const char* signature, Args... args);
template <typename... Args>
Call staticVoidCall(JNIEnv* env, const char* method, const char* signature, Args... args);
// A floor that takes the env first (native_floors.h), called as ours is: with the arguments given
// here, its result dropped. Success as staticObjectCall judges it; a floor that returns nothing
// succeeds when it left no exception pending.
template <typename Floor, typename... Args>
Call floorCall(JNIEnv* env, Floor floor, Args... args);

// ----- implementation

struct StaticMethod {
  jclass type = nullptr;  // a global reference: the call outlives the local frame
  jmethodID id = nullptr;
};
// Throws std::runtime_error when DeviceBattery or the method is missing.
StaticMethod findStaticMethod(JNIEnv* env, const char* method, const char* signature);

// Reference arguments become global references, so that the call may outlive the local frame.
template <typename T>
T keep(JNIEnv* env, T value) {
  if constexpr (std::is_pointer_v<T>) {
    return value ? static_cast<T>(env->NewGlobalRef(value)) : nullptr;
  } else {
    return value;
  }
}

// invoke(env, type, id, args...) makes the JNI call; succeeded(env, result) judges it.
template <typename Invoke, typename Judge, typename... Args>
Call staticCall(JNIEnv* env, const char* method, const char* signature, Invoke invoke,
                Judge succeeded, Args... args) {
  const StaticMethod target = findStaticMethod(env, method, signature);
  return [env, target, invoke, succeeded, kept = std::make_tuple(keep(env, args)...)] {
    const bool ok = std::apply(
        [&](auto... a) { return succeeded(env, invoke(env, target.type, target.id, a...)); }, kept);
    const bool threw = env->ExceptionCheck();
    env->ExceptionClear();
    return ok && !threw;
  };
}

template <typename... Args>
Call staticObjectCall(JNIEnv* env, const char* method, const char* signature, Args... args) {
  return staticCall(
      env, method, signature,
      [](JNIEnv* e, jclass type, jmethodID id, auto... a) {
        return e->CallStaticObjectMethod(type, id, a...);
      },
      [](JNIEnv* e, jobject result) {
        e->DeleteLocalRef(result);
        return result != nullptr;
      },
      args...);
}

template <typename... Args>
Call staticIntCall(JNIEnv* env, const char* method, const char* signature, Args... args) {
  return staticCall(
      env, method, signature,
      [](JNIEnv* e, jclass type, jmethodID id, auto... a) {
        return e->CallStaticIntMethod(type, id, a...);
      },
      [](JNIEnv*, jint result) { return result >= 0; }, args...);
}

template <typename... Args>
Call staticLongCall(JNIEnv* env, const char* method, const char* signature, Args... args) {
  return staticCall(
      env, method, signature,
      [](JNIEnv* e, jclass type, jmethodID id, auto... a) {
        return e->CallStaticLongMethod(type, id, a...);
      },
      [](JNIEnv*, jlong result) { return result >= 0; }, args...);
}

template <typename... Args>
Call staticVoidCall(JNIEnv* env, const char* method, const char* signature, Args... args) {
  return staticCall(
      env, method, signature,
      [](JNIEnv* e, jclass type, jmethodID id, auto... a) {
        e->CallStaticVoidMethod(type, id, a...);
        return true;
      },
      [](JNIEnv*, bool) { return true; }, args...);
}

template <typename Floor, typename... Args>
Call floorCall(JNIEnv* env, Floor floor, Args... args) {
  return [env, floor, kept = std::make_tuple(keep(env, args)...)] {
    bool ok = true;
    std::apply(
        [&](auto... a) {
          if constexpr (std::is_void_v<decltype(floor(env, a...))>) {
            floor(env, a...);
          } else {
            const auto result = floor(env, a...);
            ok = result != nullptr;
            env->DeleteLocalRef(result);
          }
        },
        kept);
    const bool threw = env->ExceptionCheck();
    env->ExceptionClear();
    return ok && !threw;
  };
}

}  // namespace tw_bench
