#include "device/pairing.h"

#include <usbmuxd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "bridge/connection.h"
#include "bridge/console.h"
#include "bridge/failure.h"
#include "bridge/handles.h"
#include "bridge/jni_guards.h"
#include "worker/deadline_watch.h"
#include "worker/forward.h"
#include "worker/settings.h"
#include "worker/thread_interrupt.h"

namespace tw {
namespace {

constexpr jint kFailed = -1;

// The trust a lockdown answer tells; none for an answer that tells none (a broken connection).
std::optional<TrustState> trustOf(lockdownd_error_t result) {
  switch (result) {
    case LOCKDOWN_E_SUCCESS:
      return TrustState::Trusted;
    case LOCKDOWN_E_PASSWORD_PROTECTED:
      return TrustState::Locked;
    case LOCKDOWN_E_USER_DENIED_PAIRING:
      return TrustState::Denied;
    case LOCKDOWN_E_PAIRING_DIALOG_RESPONSE_PENDING:
      return TrustState::DialogPending;
    case LOCKDOWN_E_MISSING_HOST_ID:
    case LOCKDOWN_E_INVALID_HOST_ID:
    case LOCKDOWN_E_MISSING_PAIR_RECORD:
    case LOCKDOWN_E_INVALID_PAIR_RECORD:
      return TrustState::NotPaired;
    default:
      return std::nullopt;
  }
}

// The state, or the failure's console line and record.
jint stateOrFailure(const char* step, lockdownd_error_t result) {
  if (auto trust = trustOf(result)) return jint(*trust);
  consolePrintf("ERROR: %s failed, error code %d\n", step, result);
  noteLockdownFailure(step, result);
  return kFailed;
}

// The HostID of the record usbmuxd holds for the device; none when it holds none.
std::optional<std::string> recordedHostId(const char* udid) {
  char* rawRecord = nullptr;
  uint32_t size = 0;
  const int read = usbmuxd_read_pair_record(udid, &rawRecord, &size);
  MallocPtr<char> record(rawRecord);
  if (read < 0 || !record || size == 0) return std::nullopt;
  plist_t rawNode = nullptr;
  plist_from_memory(record.get(), size, &rawNode);
  PlistPtr node(rawNode);
  plist_t hostId = node && plist_get_node_type(node.get()) == PLIST_DICT
                       ? plist_dict_get_item(node.get(), "HostID")
                       : nullptr;
  if (!hostId || plist_get_node_type(hostId) != PLIST_STRING) return std::nullopt;
  char* rawText = nullptr;
  plist_get_string_val(hostId, &rawText);
  MallocPtr<char> text(rawText);
  if (!text || !*text) return std::nullopt;
  return std::string(text.get());
}

jint trustOfDevice(const char* udid) {
  DevicePtr device = openDevice(udid);
  if (!device) return kFailed;
  LockdownPtr lockdown = openLockdownWithoutHandshake(device.get(), kTrustLabel);
  if (!lockdown) return kFailed;
  const std::optional<std::string> hostId = recordedHostId(udid);
  if (!hostId) return jint(TrustState::NotPaired);
  const lockdownd_error_t validated = lockdownd_validate_pair(lockdown.get(), nullptr);
  if (validated != LOCKDOWN_E_SUCCESS) return stateOrFailure("lockdownd_validate_pair", validated);
  // A locked device knows the host and still refuses the session.
  const lockdownd_error_t started =
      lockdownd_start_session(lockdown.get(), hostId->c_str(), nullptr, nullptr);
  return stateOrFailure("lockdownd_start_session", started);
}

jint pairDevice(const char* udid) {
  DevicePtr device = openDevice(udid);
  if (!device) return kFailed;
  LockdownPtr lockdown = openLockdownWithoutHandshake(device.get(), kTrustLabel);
  if (!lockdown) return kFailed;
  return stateOrFailure("lockdownd_pair", lockdownd_pair(lockdown.get(), nullptr));
}

jint unpairDevice(const char* udid) {
  DevicePtr device = openDevice(udid);
  if (!device) return kFailed;
  LockdownPtr lockdown = openLockdownWithoutHandshake(device.get(), kTrustLabel);
  if (!lockdown) return kFailed;
  // Without a record there is no host the device could forget.
  if (!recordedHostId(udid)) return 0;
  const lockdownd_error_t unpaired = lockdownd_unpair(lockdown.get(), nullptr);
  if (unpaired == LOCKDOWN_E_SUCCESS) return 0;
  // The device did not know the host: the stack then keeps the record, which names no pairing.
  if (trustOf(unpaired) == TrustState::NotPaired) {
    usbmuxd_delete_pair_record(udid);
    return 0;
  }
  consolePrintf("ERROR: lockdownd_unpair failed, error code %d\n", unpaired);
  noteLockdownFailure("lockdownd_unpair", unpaired);
  return kFailed;
}

using Clock = std::chrono::steady_clock;

// The device answers each Pair at once, pending while its dialog is up, so the call asks again at
// this pace until the person answers.
constexpr auto kPairPoll = std::chrono::milliseconds(200);

// Sleeps for the pause, or less when the caller's thread is interrupted: false then.
bool pauseUnlessInterrupted(JNIEnv* env, Clock::duration pause) {
  const auto until = Clock::now() + pause;
  const auto step = std::chrono::milliseconds(worker::kInterruptCheckMs);
  while (Clock::now() < until) {
    if (worker::callInterrupted(env)) return false;
    std::this_thread::sleep_for(std::min<Clock::duration>(step, until - Clock::now()));
  }
  return !worker::callInterrupted(env);
}

template <jint (*Body)(const char*)>
jint withUdid(JNIEnv* env, jstring judid, const char* native) {
  UtfChars udid(env, judid);
  if (!requireText(udid, native, "udid")) return kFailed;
  return Body(udid.get());
}

}  // namespace

jint trustHere(JNIEnv* env, jclass, jstring judid) {
  if (auto forwarded = forwardToWorker(trustHere, env, judid)) return *forwarded;
  return withUdid<trustOfDevice>(env, judid, "trust");
}

jint pairOnce(JNIEnv* env, jclass, jstring judid) {
  if (auto forwarded = forwardToWorker(pairOnce, env, judid)) return *forwarded;
  return withUdid<pairDevice>(env, judid, "pair");
}

jint unpairHere(JNIEnv* env, jclass, jstring judid) {
  if (auto forwarded = forwardToWorker(unpairHere, env, judid)) return *forwarded;
  return withUdid<unpairDevice>(env, judid, "unpair");
}

jint pairUntilAnswered(JNIEnv* env, jclass type, jstring judid) {
  const auto deadline = Clock::now() + std::chrono::seconds(worker::deadlineSeconds());
  for (;;) {
    const jint state = pairOnce(env, type, judid);
    if (state != jint(TrustState::DialogPending) || Clock::now() + kPairPoll >= deadline) {
      return state;
    }
    if (!pauseUnlessInterrupted(env, kPairPoll)) {
      replaceFailure({FailureKind::Interrupted, 0, "pair", "", "", ""});
      return kFailed;
    }
  }
}

}  // namespace tw
