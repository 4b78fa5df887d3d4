// Runs a native's device-stack work in a worker process of its own, so that nothing a device
// sends can corrupt or stop the Java VM's process. Each exported native starts with one line:
//
//   if (auto forwarded = forwardToWorker(Java_DeviceBattery_getDeviceInfo, env, judid))
//     return *forwarded;
//
// In the parent the call runs in a fresh worker: the worker executes this very native against a
// JNIEnv whose functions come back over its socket, one to one, to the calling thread, which
// executes them on the real env; console lines come back the same way. The line does nothing
// inside the worker, and in the in-process mode (tarnwick.isolation=off), where the native simply
// runs on.
#pragma once

#include <jni.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <type_traits>

namespace tw {

using AnyNative = void (*)();

// False inside the worker and in the in-process mode.
bool forwardingEnabled();

// A call for another host (worker/call_host.h) in the in-process mode: the device stack reads
// USBMUXD_SOCKET_ADDRESS from the process's environment, which every thread shares, so that here
// it reaches the process's own usbmuxd only, and setting it for one call would race every other
// thread's. Refused: one line, a Usbmuxd failure naming the host, and true; the native then gives
// its failure result (failureCode for an int native). False, with nothing done, for any other.
bool refusedHere(const char* native);
bool refusedHere(AnyNative native, jint* failureCode);

// The native's result as the worker returned it, or the native's failure result (null, its
// negative code) after one console line when the worker could not run the call to its end.
struct WorkerOutcome {
  jobject object = nullptr;
  jint code = 0;
  // What the worker received from the device during the call, as it reported.
  uint64_t deviceBytes = 0;
};
WorkerOutcome callInWorker(JNIEnv* env, AnyNative native, std::initializer_list<jobject> args);

// A worker that lives as long as one device session and serves its calls, one at a time. Start
// gives null after a console line when the worker cannot start; a call that cannot be run to its
// end ends the worker (as callInWorker, with its console line), and every later call of the
// session fails at once with a console line. End closes the session's socket, on which the worker
// ends the session and exits.
struct SessionWorker;
SessionWorker* startSessionWorker();
WorkerOutcome callInSessionWorker(JNIEnv* env, SessionWorker& session, AnyNative native,
                                  std::initializer_list<jobject> args);
void endSessionWorker(SessionWorker* session);

// Void natives get true when the call ran in a worker, the others the result it gave.
template <typename Result, typename... Params, typename... Args>
auto forwardToWorker(Result (*native)(JNIEnv*, jclass, Params...), JNIEnv* env, Args... args) {
  static_assert(sizeof...(Params) == sizeof...(Args), "one argument per parameter");
  const auto any = reinterpret_cast<AnyNative>(native);
  jint failureCode = -1;
  if constexpr (std::is_void_v<Result>) {
    if (!forwardingEnabled()) return refusedHere(any, &failureCode);
    callInWorker(env, any, {static_cast<jobject>(args)...});
    return true;
  } else {
    if (!forwardingEnabled()) {
      if (!refusedHere(any, &failureCode)) return std::optional<Result>();
      if constexpr (std::is_pointer_v<Result>) {
        return std::optional<Result>(nullptr);
      } else {
        return std::optional<Result>(failureCode);
      }
    }
    const WorkerOutcome outcome = callInWorker(env, any, {static_cast<jobject>(args)...});
    if constexpr (std::is_pointer_v<Result>) {
      return std::optional<Result>(static_cast<Result>(outcome.object));
    } else {
      return std::optional<Result>(outcome.code);
    }
  }
}

}  // namespace tw
