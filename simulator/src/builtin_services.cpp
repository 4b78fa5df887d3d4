// The services every Simulator offers, each in its own file, registered by service name.
#include "afc_server.h"
#include "devicesim/devicesim.h"

namespace devicesim {

void register_diagnostics_relay(Simulator& simulator);
void register_installation_proxy(Simulator& simulator);
void register_springboard_services(Simulator& simulator);

void register_builtin_services(Simulator& simulator) {
  register_diagnostics_relay(simulator);
  register_installation_proxy(simulator);
  register_springboard_services(simulator);
  register_media_service(simulator);
}

}  // namespace devicesim
