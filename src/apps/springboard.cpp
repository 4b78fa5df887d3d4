#include "apps/springboard.h"

#include <cstdio>

#include "bridge/connection.h"
#include "bridge/console.h"
#include "bridge/failure.h"
#include "bridge/service.h"

namespace tw {

SpringBoardPtr openSpringBoard(idevice_t device) {
  sbservices_error_t started = SBSERVICES_E_SUCCESS;
  auto springBoard = startServiceClient<SpringBoardPtr>(sbservices_client_start_service, device,
                                                        kSpringBoardLabel, &started);
  if (!springBoard) {
    consolePrintf("Could not start com.apple.springboardservices!\n");
    noteFailure(FailureKind::Service, "sbservices_client_start_service", started,
                kSpringBoardService);
  }
  return springBoard;
}

SpringBoardPtr openSpringBoardOn(idevice_t device, lockdownd_client_t lockdown) {
  lockdownd_error_t started = LOCKDOWN_E_SUCCESS;
  ServiceDescriptorPtr service = startService(lockdown, kSpringBoardService, &started);
  if (!service) {
    consolePrintf("Could not start com.apple.springboardservices!\n");
    noteLockdownFailure("lockdownd_start_service", started, kSpringBoardService);
    return nullptr;
  }
  sbservices_error_t made = SBSERVICES_E_SUCCESS;
  auto springBoard =
      newServiceClient<SpringBoardPtr>(sbservices_client_new, device, service.get(), &made);
  if (!springBoard) {
    consolePrintf("Could not start com.apple.springboardservices!\n");
    noteFailure(FailureKind::Service, "sbservices_client_new", made, kSpringBoardService);
  }
  return springBoard;
}

}  // namespace tw
