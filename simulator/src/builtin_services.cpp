// Later services (AFC, diagnostics relay, installation proxy, SpringBoard services, crash report
// mover) each live in their own file and are added here by service name.
#include "devicesim/devicesim.h"

namespace devicesim {

void register_builtin_services(Simulator& simulator) { static_cast<void>(simulator); }

}  // namespace devicesim
