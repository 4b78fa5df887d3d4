#include "bridge/connection.h"

#include <usbmuxd.h>

#include <cstdio>

#include "bridge/console.h"
#include "bridge/failure.h"
#include "bridge/first_contact.h"
#include "bridge/printable.h"

namespace tw {
namespace {

// idevice_new answers "no device" also when usbmuxd cannot be reached; only a device list tells
// the two apart. libusbmuxd fails the list before any request when it cannot connect, so this
// costs a refused connection, or one request on a usbmuxd that is there.
void noteWhyNoDevice(idevice_error_t opened) {
  usbmuxd_device_info_t* records = nullptr;
  const int listed = aloneUntilFirstContact([&] { return usbmuxd_get_device_list(&records); },
                                            [](int result) { return result >= 0; });
  if (listed < 0) {
    noteUsbmuxdUnreachable("usbmuxd_get_device_list", listed);
    return;
  }
  usbmuxd_device_list_free(&records);
  noteFailure(FailureKind::DeviceNotFound, "idevice_new", opened);
}

}  // namespace

DevicePtr openDevice(const char* udid) {
  idevice_t device = nullptr;
  const idevice_error_t result =
      aloneUntilFirstContact([&] { return idevice_new(&device, udid); },
                             [](idevice_error_t error) { return error == IDEVICE_E_SUCCESS; });
  if (result != IDEVICE_E_SUCCESS) {
    consolePrintf("No device found with udid %s, is it plugged in?\n", Printable(udid).get());
    noteWhyNoDevice(result);
    return nullptr;
  }
  return DevicePtr(device);
}

LockdownPtr openLockdown(idevice_t device, const char* label) {
  lockdownd_client_t lockdown = nullptr;
  const lockdownd_error_t result = lockdownd_client_new_with_handshake(device, &lockdown, label);
  if (result != LOCKDOWN_E_SUCCESS) {
    consolePrintf("ERROR: Could not connect to lockdownd, error code %d\n", result);
    noteLockdownFailure("lockdownd_client_new_with_handshake", result);
    return nullptr;
  }
  return LockdownPtr(lockdown);
}

LockdownPtr openLockdownWithoutHandshake(idevice_t device, const char* label) {
  lockdownd_client_t lockdown = nullptr;
  const lockdownd_error_t result = lockdownd_client_new(device, &lockdown, label);
  if (result != LOCKDOWN_E_SUCCESS) {
    consolePrintf("ERROR: Could not connect to lockdownd, error code %d\n", result);
    noteLockdownFailure("lockdownd_client_new", result);
    return nullptr;
  }
  return LockdownPtr(lockdown);
}

void noteLockdownFailure(const char* step, lockdownd_error_t code, const char* service,
                         const char* domain) {
  FailureKind kind = service ? FailureKind::Service : FailureKind::Lockdown;
  if (code == LOCKDOWN_E_MUX_ERROR) kind = FailureKind::DeviceNotFound;
  noteFailure(kind, step, code, service, domain);
}

}  // namespace tw
