#include "bridge/connection.h"

#include <cstdio>

#include "bridge/first_contact.h"
#include "bridge/printable.h"

namespace tw {

DevicePtr openDevice(const char* udid) {
  idevice_t device = nullptr;
  const idevice_error_t result =
      aloneUntilFirstContact([&] { return idevice_new(&device, udid); },
                             [](idevice_error_t error) { return error == IDEVICE_E_SUCCESS; });
  if (result != IDEVICE_E_SUCCESS) {
    std::printf("No device found with udid %s, is it plugged in?\n", Printable(udid).get());
    return nullptr;
  }
  return DevicePtr(device);
}

LockdownPtr openLockdown(idevice_t device, const char* label) {
  lockdownd_client_t lockdown = nullptr;
  const lockdownd_error_t result = lockdownd_client_new_with_handshake(device, &lockdown, label);
  if (result != LOCKDOWN_E_SUCCESS) {
    std::printf("ERROR: Could not connect to lockdownd, error code %d\n", result);
    return nullptr;
  }
  return LockdownPtr(lockdown);
}

}  // namespace tw
