// Owning handles for what the device stack hands out. Each alias frees with the stack's own
// release call, so a handle declared where it is obtained is released in reverse order on
// every path:
//
//   idevice_t raw = nullptr;
//   if (idevice_new(&raw, udid) != IDEVICE_E_SUCCESS) return fail();
//   DevicePtr device(raw);  // idevice_free() when the scope ends
#pragma once

#include <libimobiledevice/libimobiledevice.h>
#include <libimobiledevice/lockdown.h>
#include <plist/plist.h>

#include <cstdlib>
#include <memory>
#include <type_traits>

namespace tw {

template <typename Handle, auto Release>
struct Releaser {
  void operator()(Handle handle) const { Release(handle); }
};

template <typename Handle, auto Release>
using Owned = std::unique_ptr<std::remove_pointer_t<Handle>, Releaser<Handle, Release>>;

using DevicePtr = Owned<idevice_t, idevice_free>;
using LockdownPtr = Owned<lockdownd_client_t, lockdownd_client_free>;
using ServiceDescriptorPtr =
    Owned<lockdownd_service_descriptor_t, lockdownd_service_descriptor_free>;
using PlistPtr = Owned<plist_t, plist_free>;
using DeviceListPtr = Owned<char**, idevice_device_list_free>;

inline void freeBuffer(void* buffer) { std::free(buffer); }
// Text and data buffers from plist_to_xml, plist_to_bin and the services' byte getters.
template <typename T>
using MallocPtr = Owned<T*, freeBuffer>;

}  // namespace tw
