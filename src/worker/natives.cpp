#include "worker/natives.h"

#include <DeviceBattery.h>

#include <iterator>
#include <tuple>
#include <utility>

#include "afcwalk/size_report.h"
#include "api/session_natives.h"

namespace tw::worker {
namespace {

template <typename Param>
constexpr RefKind kindOf() {
  if constexpr (std::is_same_v<Param, jstring>) return RefKind::String;
  if constexpr (std::is_same_v<Param, jbyteArray>) return RefKind::ByteArray;
  if constexpr (std::is_same_v<Param, jobjectArray>) return RefKind::ObjectArray;
  if constexpr (std::is_same_v<Param, jclass>) return RefKind::Class;
  return RefKind::Object;
}

template <typename Function>
struct NativeTraits;
template <typename Result, typename... Params>
struct NativeTraits<Result (*)(JNIEnv*, jclass, Params...)> {
  static constexpr size_t arity = sizeof...(Params);
  static constexpr ResultKind result = std::is_void_v<Result>      ? ResultKind::None
                                       : std::is_pointer_v<Result> ? ResultKind::Reference
                                                                   : ResultKind::Int;
  static constexpr RefKind resultReference = kindOf<Result>();
};

template <typename Function>
struct ArgumentKinds;
template <typename Result, typename... Params>
struct ArgumentKinds<Result (*)(JNIEnv*, jclass, Params...)> {
  static constexpr RefKind kinds[sizeof...(Params) + 1] = {kindOf<Params>()..., RefKind::Object};
};

template <typename Param>
Param fromHandle(uint64_t handle) {
  return reinterpret_cast<Param>(static_cast<uintptr_t>(handle));
}

template <typename Result, typename... Params, size_t... I>
uint64_t callWithHandles(Result (*native)(JNIEnv*, jclass, Params...), JNIEnv* env,
                         const uint64_t* handles, std::index_sequence<I...>) {
  // No native reads its class argument.
  if constexpr (std::is_void_v<Result>) {
    native(env, nullptr, fromHandle<Params>(handles[I])...);
    return 0;
  } else if constexpr (std::is_pointer_v<Result>) {
    return reinterpret_cast<uintptr_t>(native(env, nullptr, fromHandle<Params>(handles[I])...));
  } else {
    return uint64_t(uint32_t(native(env, nullptr, fromHandle<Params>(handles[I])...)));
  }
}

template <auto Native>
uint64_t run(JNIEnv* env, const uint64_t* handles) {
  return callWithHandles(Native, env, handles,
                         std::make_index_sequence<NativeTraits<decltype(Native)>::arity>{});
}

template <auto Native>
NativeEntry entry(const char* name, jint failureCode = 0) {
  using Traits = NativeTraits<decltype(Native)>;
  return {name,           reinterpret_cast<AnyNative>(Native),
          Traits::arity,  ArgumentKinds<decltype(Native)>::kinds,
          Traits::result, Traits::resultReference,
          failureCode,    run<Native>};
}

const NativeEntry kNatives[] = {
    entry<Java_DeviceBattery_getDeviceUDIDs>("getDeviceUDIDs"),
    entry<Java_DeviceBattery_getDeviceInfo>("getDeviceInfo"),
    entry<Java_DeviceBattery_getDeviceInfoForDomain>("getDeviceInfoForDomain"),
    entry<Java_DeviceBattery_getBatteryInfo>("getBatteryInfo"),
    entry<Java_DeviceBattery_printMediaDirectory>("printMediaDirectory"),
    entry<Java_DeviceBattery_getMediaDirectorySizes>("getMediaDirectorySizes"),
    // A walk that ended early, as when a listing or removal fails.
    entry<Java_DeviceBattery_deletePath>("deletePath", -1),
    entry<Java_DeviceBattery_getAppInfo>("getAppInfo"),
    entry<Java_DeviceBattery_getAppIcon>("getAppIcon"),
    entry<Java_DeviceBattery_getAppLayout>("getAppLayout"),
    // The device could not be worked with, as when it is not attached.
    entry<Java_DeviceBattery_transferSysDiagnose>("transferSysDiagnose", -3),
    // The typed API's report walk with the files; its lines name the walk its twin's way.
    entry<mediaSizesWithFiles>("getMediaDirectorySizes"),
    // The calls of a device session, in the worker that holds it.
    entry<sessionOpenHere>("sessionOpen", -1),
    entry<sessionDomainHere>("sessionDomain"),
    entry<sessionGasGaugeHere>("sessionGasGauge"),
    entry<sessionRegistryHere>("sessionRegistry"),
    entry<sessionAppsHere>("sessionApps"),
};

}  // namespace

const NativeEntry* findNative(AnyNative function) {
  for (const NativeEntry& native : kNatives) {
    if (native.function == function) return &native;
  }
  return nullptr;
}

const NativeEntry* nativeAt(uint64_t index) {
  return index < std::size(kNatives) ? &kNatives[index] : nullptr;
}

uint64_t indexOf(const NativeEntry& entry) { return uint64_t(&entry - kNatives); }

}  // namespace tw::worker
