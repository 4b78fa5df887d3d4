// The usbmuxd plist protocol on one accepted client socket.
#pragma once

#include "core.h"

namespace devicesim {

// Serves requests until the client closes; a successful Connect turns the socket into a tunnel
// served by lockdown or a registered service.
void serve_usbmuxd(Core& core, Connection& connection);

}  // namespace devicesim
