#include "apps/springboard.h"

#include <cstdio>

#include "bridge/connection.h"
#include "bridge/service.h"

namespace tw {

SpringBoardPtr openSpringBoard(idevice_t device) {
  auto springBoard = startServiceClient<SpringBoardPtr>(sbservices_client_start_service, device,
                                                        kSpringBoardLabel);
  if (!springBoard) std::printf("Could not start com.apple.springboardservices!\n");
  return springBoard;
}

}  // namespace tw
