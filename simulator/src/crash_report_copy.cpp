// The crash report copy service ("com.apple.crashreportcopymobile"): the AFC server over the tree
// of the device-file key CrashReportTree, whose root is the device's crash report area (clients
// walk "./DiagnosticLogs/sysdiagnose/"). Paths with the rule Pending wait in the staging area
// until the crash report mover moves them in.
#include "afc_server.h"
#include "afc_tree.h"
#include "crash_reports.h"

namespace devicesim {

void move_pending_crash_reports(Tunnel& tunnel) {
  lasting_afc_tree(tunnel, kCrashReportTreeKey)->move_pending();
}

}  // namespace devicesim
