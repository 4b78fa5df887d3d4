// The library's one plain exported function, for native callers outside the library.
#pragma once

#include <libimobiledevice/libimobiledevice.h>

extern "C" {

// Builds a null-terminated array of copies of the attached devices' UDIDs, straight from
// usbmuxd's records, in record order. The caller frees each copy and then the array with free().
// Returns IDEVICE_E_SUCCESS; IDEVICE_E_NO_DEVICE when usbmuxd's list cannot be read;
// IDEVICE_E_UNKNOWN_ERROR when memory runs out; IDEVICE_E_INVALID_ARG for a null place (then
// nothing is written). On every failure *devices is null and *count is 0.
__attribute__((visibility("default"))) int tw_idevice_get_device_list(char*** devices, int* count);
}
