#include "bridge/service.h"

namespace tw {

ServiceDescriptorPtr startService(lockdownd_client_t lockdown, const char* name,
                                  lockdownd_error_t* result) {
  lockdownd_service_descriptor_t raw = nullptr;
  const lockdownd_error_t started = lockdownd_start_service(lockdown, name, &raw);
  if (result) *result = started;
  ServiceDescriptorPtr service(raw);
  if (started != LOCKDOWN_E_SUCCESS) service.reset();
  return service;
}

}  // namespace tw
