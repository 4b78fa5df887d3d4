// What any getDeviceInfo must do, with nothing around it: the floor of both getDeviceInfo rows.
#pragma once

#include <libimobiledevice/libimobiledevice.h>
#include <libimobiledevice/lockdown.h>
#include <plist/plist.h>

#include <cstdlib>

#include "support/virtual_device.h"

namespace tw_bench {

inline bool bareDeviceInfo() {
  idevice_t device = nullptr;
  if (idevice_new(&device, tw_test::kSampleUdid) != IDEVICE_E_SUCCESS) return false;
  lockdownd_client_t lockdown = nullptr;
  bool ok = false;
  if (lockdownd_client_new_with_handshake(device, &lockdown, "ideviceinfo") == LOCKDOWN_E_SUCCESS) {
    plist_t node = nullptr;
    if (lockdownd_get_value(lockdown, nullptr, nullptr, &node) == LOCKDOWN_E_SUCCESS && node) {
      char* buffer = nullptr;
      uint32_t length = 0;
      plist_to_bin(node, &buffer, &length);
      ok = buffer && length > 0;
      std::free(buffer);
      plist_free(node);
    }
    lockdownd_client_free(lockdown);
  }
  idevice_free(device);
  return ok;
}

}  // namespace tw_bench
