// The usbmuxd plist protocol on one accepted client socket.
#pragma once

#include "core.h"

namespace devicesim {

// Serves requests until the client closes; a successful Connect turns the socket into a tunnel
// served by lockdown or a registered service.
void serve_usbmuxd(Core& core, Connection& connection);

// The Attached or Detached message to every Listen connection; the caller holds
// core.devices_mutex and has just changed core.devices.
void announce_attached(Core& core, const DeviceState& device);
void announce_detached(Core& core, const DeviceState& device);

}  // namespace devicesim
