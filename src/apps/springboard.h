// The SpringBoard services client of the icon and layout natives, started in one step on the
// device handle with the library's SpringBoard label.
//
//   SpringBoardPtr springBoard = openSpringBoard(device.get());
//   if (!springBoard) return nullptr;  // "Could not start com.apple.springboardservices!" printed
#pragma once

#include <libimobiledevice/sbservices.h>

#include "bridge/handles.h"

namespace tw {

using SpringBoardPtr = Owned<sbservices_client_t, sbservices_client_free>;

SpringBoardPtr openSpringBoard(idevice_t device);

}  // namespace tw
