// The one table of the natives a worker runs, with what each one's worker may ask for.
#include <DeviceBattery.h>

#include <iterator>
#include <tuple>
#include <utility>

#include "afcwalk/size_report.h"
#include "api/session_natives.h"
#include "bridge/listener.h"
#include "device/device_name.h"
#include "device/device_watch.h"
#include "device/pairing.h"
#include "diagnose/copy_and_remove.h"
#include "diagnose/transfer_sysdiagnose.h"
#include "worker/native_entry.h"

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
NativeEntry entry(const char* name, WorkerGrants grants, jint failureCode = 0) {
  using Traits = NativeTraits<decltype(Native)>;
  return {name,           reinterpret_cast<AnyNative>(Native),
          Traits::arity,  ArgumentKinds<decltype(Native)>::kinds,
          Traits::result, Traits::resultReference,
          failureCode,    run<Native>,
          grants};
}

constexpr GrantedCallback asGranted(CallbackMethod method) {
  return {method.name, method.signature};
}

// The limits fit what real devices answer with room to spare: a lockdown domain is a few
// kilobytes, the largest application list with every attribute some megabytes; paths and
// messages of the walks are at most a few kilobytes.
constexpr int64_t kMostResultBytes = int64_t(64) << 20;
constexpr int64_t kMostTextBytes = int64_t(64) << 10;
constexpr int64_t kMostDevices = 4096;

const char* const kStringClass[] = {"java/lang/String"};
const GrantedCallback kSizeCallbacks[] = {asGranted(kRecordSize)};
const GrantedCallback kSizeAndFileCallbacks[] = {asGranted(kRecordSize), asGranted(kRecordFile)};
const GrantedCallback kDeleteCallbacks[] = {asGranted(kRecordDelete)};
const GrantedCallback kWatchCallbacks[] = {asGranted(kDeviceEvent)};
const GrantedCallback kProgressCallbacks[] = {asGranted(kProgressMessage),
                                              asGranted(kProgressPercent)};
const GrantedCallback kProgressAndEventCallbacks[] = {
    asGranted(kProgressMessage), asGranted(kProgressPercent), asGranted(kArchiveStarted),
    asGranted(kArchiveProgress), asGranted(kArchiveSaved),    asGranted(kArchiveSkipped)};

WorkerGrants result() {
  WorkerGrants grants;
  grants.mostBytes = kMostResultBytes;
  return grants;
}

WorkerGrants deviceList() {
  WorkerGrants grants;
  grants.classes = kStringClass;
  grants.classCount = std::size(kStringClass);
  grants.mostElements = kMostDevices;
  grants.mostBytes = kMostTextBytes;
  return grants;
}

template <size_t Count>
WorkerGrants walk(int listener, const GrantedCallback (&callbacks)[Count]) {
  WorkerGrants grants;
  grants.listener = listener;
  grants.callbacks = callbacks;
  grants.callbackCount = Count;
  grants.mostBytes = kMostTextBytes;
  return grants;
}

// The device watch: its sink's events, each with a UDID (libusbmuxd's field holds 43 bytes).
WorkerGrants watch() {
  WorkerGrants grants = walk(1, kWatchCallbacks);
  grants.mostBytes = 64;
  grants.lasting = true;
  return grants;
}

// A device session's natives take no UDID: their arguments sit one place earlier.
WorkerGrants icon(int path) {
  WorkerGrants grants;
  grants.host = HostAccess::OneFile;
  grants.hostArgument = path;
  return grants;
}

template <size_t Count>
WorkerGrants transfer(int folder, const GrantedCallback (&callbacks)[Count]) {
  WorkerGrants grants = walk(folder + 1, callbacks);
  grants.readableArgument = folder;
  grants.mostReadableBytes = int64_t(kTransferPathLimit);
  grants.host = HostAccess::Beneath;
  grants.hostArgument = folder;
  return grants;
}

const NativeEntry kNatives[] = {
    entry<Java_DeviceBattery_getDeviceUDIDs>("getDeviceUDIDs", deviceList()),
    entry<Java_DeviceBattery_getDeviceInfo>("getDeviceInfo", result()),
    entry<Java_DeviceBattery_getDeviceInfoForDomain>("getDeviceInfoForDomain", result()),
    entry<Java_DeviceBattery_getBatteryInfo>("getBatteryInfo", result()),
    entry<Java_DeviceBattery_printMediaDirectory>("printMediaDirectory", WorkerGrants{}),
    entry<Java_DeviceBattery_getMediaDirectorySizes>("getMediaDirectorySizes",
                                                     walk(1, kSizeCallbacks)),
    // A walk that ended early, as when a listing or removal fails.
    entry<Java_DeviceBattery_deletePath>("deletePath", walk(2, kDeleteCallbacks), -1),
    entry<Java_DeviceBattery_getAppInfo>("getAppInfo", result()),
    entry<Java_DeviceBattery_getAppIcon>("getAppIcon", icon(2)),
    entry<Java_DeviceBattery_getAppLayout>("getAppLayout", result()),
    // The device could not be worked with, as when it is not attached.
    entry<Java_DeviceBattery_transferSysDiagnose>("transferSysDiagnose",
                                                  transfer(1, kProgressCallbacks), -3),
    // The typed API's report walk with the files; its lines name the walk its twin's way.
    entry<mediaSizesWithFiles>("getMediaDirectorySizes", walk(1, kSizeAndFileCallbacks)),
    // The typed API's transfer with each archive's events.
    entry<transferWithEvents>("transferSysDiagnose", transfer(1, kProgressAndEventCallbacks), -3),
    // The typed API's name read without a lockdown session.
    entry<deviceNameOf>("deviceName", result()),
    // The calls of a device session, in the worker that holds it.
    entry<sessionOpenHere>("sessionOpen", WorkerGrants{}, -1),
    entry<sessionDomainHere>("sessionDomain", result()),
    entry<sessionGasGaugeHere>("sessionGasGauge", result()),
    entry<sessionRegistryHere>("sessionRegistry", result()),
    entry<sessionAppsHere>("sessionApps", result()),
    entry<sessionIconHere>("sessionIcon", icon(1)),
    entry<sessionLayoutHere>("sessionLayout", result()),
    entry<sessionMediaSizesHere>("sessionMediaSizes", walk(0, kSizeAndFileCallbacks)),
    entry<sessionDeleteHere>("sessionDelete", walk(1, kDeleteCallbacks), -1),
    entry<sessionTransferHere>("sessionTransfer", transfer(0, kProgressAndEventCallbacks), -3),
    // Whom the device trusts, and pairing: a state number, -1 when the call failed.
    entry<trustHere>("trust", WorkerGrants{}, -1),
    entry<pairOnce>("pair", WorkerGrants{}, -1),
    entry<unpairHere>("unpair", WorkerGrants{}, -1),
    // usbmuxd could not be reached; the Java side starts the watch again.
    entry<watchDevicesHere>("watchDevices", watch(), kWatchUnreachable),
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
