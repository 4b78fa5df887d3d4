#include "builtin_services.h"

#include "afc_server.h"
#include "crash_reports.h"

namespace devicesim {
namespace {

struct BuiltinService {
  const char* name;
  ServiceKind kind;
};

}  // namespace

void register_builtin_services(Simulator& simulator) {
  const BuiltinService services[] = {
      {"com.apple.mobile.diagnostics_relay", diagnostics_relay()},
      // Older systems' name of the same relay; the protocol is the same.
      {"com.apple.iosdiagnostics.relay", diagnostics_relay()},
      {"com.apple.mobile.installation_proxy", installation_proxy()},
      {"com.apple.springboardservices", springboard_services()},
      {"com.apple.afc", afc_service(kMediaTreeKey)},
      {kCrashReportCopyService, afc_service(kCrashReportTreeKey)},
      {kCrashReportMoverService, crash_report_mover()},
  };
  for (const BuiltinService& service : services) {
    simulator.register_service(service.name, service.kind.factory, service.kind.device_keys,
                               service.kind.check_device);
  }
}

}  // namespace devicesim
