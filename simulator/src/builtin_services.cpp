// Later services (AFC, diagnostics relay, installation proxy, SpringBoard services, crash report
// mover) each live in their own file and are added here by service name.
#include "afc_server.h"
#include "crash_reports.h"
#include "devicesim/devicesim.h"

namespace devicesim {

void register_builtin_services(Simulator& simulator) {
  register_media_service(simulator);
  register_crash_report_mover(simulator);
  register_crash_report_copy_service(simulator);
}

}  // namespace devicesim
