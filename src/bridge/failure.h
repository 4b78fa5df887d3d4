// What made a call fail, as data for the typed API: the kind of failure, the device stack's step
// and code, and what it concerned (a service, a device path, usbmuxd's address). The step that
// prints a failure's console line notes it on the calling thread; a worker's record travels back
// with the call's result, so the Java side reads the cause rather than parsing the line.
//
//   clearFailure();                    // a typed call starts with none
//   noteFailure(FailureKind::Service, "lockdownd_start_service", started, kProxyService);
//   FailureRecord cause = takeFailure();  // the first one noted since the clear
#pragma once

#include <cstdint>
#include <string>

namespace tw {

// The numbers cross the worker's socket and reach Java: never renumber one.
enum class FailureKind : uint8_t {
  None = 0,
  Usbmuxd = 1,         // usbmuxd could not be reached; address says where it was looked for
  DeviceNotFound = 2,  // no such device attached, or it went away during the call
  Lockdown = 3,        // lockdown refused the session or a request in it; code is its error
  Service = 4,         // a device service did not start or failed its request
  DevicePath = 5,      // a device path that does not exist
  Timeout = 6,         // the device sent nothing for the deadline; code is its seconds
  Interrupted = 7,     // the calling thread was interrupted and the call stopped
  Worker = 8,          // the call's worker process could not run it to its end
  Last = Worker,
};

// The step of a Usbmuxd failure whose host the in-process mode does not reach (worker/forward.h).
inline constexpr char kInProcessStep[] = "in-process mode";

struct FailureRecord {
  FailureKind kind = FailureKind::None;
  int64_t code = 0;
  std::string step;  // the stack's call that failed, or what the worker's end was
  std::string service;
  std::string path;
  std::string address;
};

// The last failure noted before a call returns its failure result is the call's cause: a walk
// that went on after a skipped entry, or a service found under its second name, noted failures
// that the call survived. Strings may be null.
void noteFailure(FailureKind kind, const char* step, int64_t code, const char* service = nullptr,
                 const char* path = nullptr);
// usbmuxd could not be reached: its address, as the device stack chooses it.
void noteUsbmuxdUnreachable(const char* step, int64_t code);
// Replaces whatever was noted (an interruption, a deadline: what ended the call wins).
void replaceFailure(FailureRecord record);
const FailureRecord& currentFailure();
FailureRecord takeFailure();
void clearFailure();

// The address libusbmuxd connects to: $USBMUXD_SOCKET_ADDRESS, else its own socket.
std::string usbmuxdAddress();

}  // namespace tw
