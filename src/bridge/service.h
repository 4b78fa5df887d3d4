// Opening a device service, in the two ways the natives do it: started through lockdown (a
// descriptor, then the service's client made from the device handle and the descriptor by the
// client's own constructor), or started in one step on the device handle with a client label.
// Each step gives an empty handle on failure and the stack's result through *result; the caller
// prints its own message, since each native words it differently.
//
//   ServiceDescriptorPtr service = startService(lockdown.get(), kProxyService, &started);
//   InstproxyPtr proxy = newServiceClient<InstproxyPtr>(instproxy_client_new, device.get(),
//                                                       service.get());
//   AfcPtr afc = startServiceClient<AfcPtr>(afc_client_start_service, device.get(), kAfcLabel,
//                                           &result);
#pragma once

#include "bridge/handles.h"

namespace tw {

// lockdownd_start_service. The descriptor is empty unless the start succeeded; one that a failed
// start still handed out is freed.
ServiceDescriptorPtr startService(lockdownd_client_t lockdown, const char* name,
                                  lockdownd_error_t* result = nullptr);

// A service client made from the device handle and a started service's descriptor.
template <typename ClientPtr, typename Error>
ClientPtr newServiceClient(Error (*construct)(idevice_t, lockdownd_service_descriptor_t,
                                              typename ClientPtr::pointer*),
                           idevice_t device, lockdownd_service_descriptor_t service,
                           Error* result = nullptr) {
  typename ClientPtr::pointer raw = nullptr;
  const Error made = construct(device, service, &raw);
  if (result) *result = made;
  ClientPtr client(raw);
  if (made != Error{}) client.reset();
  return client;
}

// A service client started and connected in one step on the device handle.
template <typename ClientPtr, typename Error>
ClientPtr startServiceClient(Error (*start)(idevice_t, typename ClientPtr::pointer*, const char*),
                             idevice_t device, const char* label, Error* result = nullptr) {
  typename ClientPtr::pointer raw = nullptr;
  const Error started = start(device, &raw, label);
  if (result) *result = started;
  ClientPtr client(raw);
  if (started != Error{}) client.reset();
  return client;
}

}  // namespace tw
