// The crash report area of a device, shared by the crash report mover and the crash report copy
// service: archives wait in a staging area until the mover moves them into the copy service's
// tree, as a device moves finished reports before it answers the mover's client.
#pragma once

#include "devicesim/devicesim.h"

namespace devicesim {

inline constexpr char kCrashReportMoverService[] = "com.apple.crashreportmover";
inline constexpr char kCrashReportCopyService[] = "com.apple.crashreportcopymobile";
inline constexpr char kCrashReportTreeKey[] = "CrashReportTree";

// Moves every pending archive of the tunnel's device into the copy service's tree.
void move_pending_crash_reports(Tunnel& tunnel);

}  // namespace devicesim
