#include "device/device_list.h"

#include <usbmuxd.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "bridge/first_contact.h"

namespace {

struct RecordsFree {
  void operator()(usbmuxd_device_info_t* records) const { usbmuxd_device_list_free(&records); }
};
using RecordsPtr = std::unique_ptr<usbmuxd_device_info_t, RecordsFree>;

void freeUdids(char** udids, int count) {
  for (int i = 0; i < count; ++i) std::free(udids[i]);
  std::free(udids);
}

// Grows the array by one pointer; null when memory runs out (the old array is then still valid).
char** growByOne(char** udids, int count) {
  return static_cast<char**>(std::realloc(udids, sizeof(char*) * (size_t(count) + 1)));
}

int failOutOfMemory(char*** devices, char** udids, int count) {
  freeUdids(udids, count);
  *devices = nullptr;
  return IDEVICE_E_UNKNOWN_ERROR;
}

}  // namespace

extern "C" int tw_idevice_get_device_list(char*** devices, int* count) {
  if (!devices || !count) return IDEVICE_E_INVALID_ARG;
  *devices = nullptr;
  *count = 0;

  usbmuxd_device_info_t* rawRecords = nullptr;
  const int listed = tw::aloneUntilFirstContact(
      [&] { return usbmuxd_get_device_list(&rawRecords); }, [](int result) { return result >= 0; });
  if (listed < 0) return IDEVICE_E_NO_DEVICE;
  RecordsPtr records(rawRecords);

  char** udids = nullptr;
  int n = 0;
  for (const usbmuxd_device_info_t* record = records.get(); record && record->handle != 0;
       ++record) {
    char** grown = growByOne(udids, n);
    if (!grown) return failOutOfMemory(devices, udids, n);
    udids = grown;
    udids[n] = strndup(record->udid, sizeof record->udid);  // the field may lack its NUL
    if (!udids[n]) return failOutOfMemory(devices, udids, n);
    ++n;
    *devices = udids;
  }
  records.reset();

  char** terminated = growByOne(udids, n);
  if (!terminated) return failOutOfMemory(devices, udids, n);
  terminated[n] = nullptr;
  *devices = terminated;
  *count = n;
  return IDEVICE_E_SUCCESS;
}
