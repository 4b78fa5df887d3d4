// Lockdown (port 62078) on a device tunnel.
#pragma once

#include "tunnel.h"

namespace devicesim {

void serve_lockdown(Core& core, SocketTunnel& tunnel);

}  // namespace devicesim
