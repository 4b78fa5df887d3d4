// Crash report areas for virtual devices: a host directory that a device's copy service serves
// (read-only: removals are the device's, the host files stay), and what a transfer left on the
// device and on the host.
//
//   CrashArea area;
//   area.file("DiagnosticLogs/sysdiagnose/sysdiagnose_a.tar.gz", pattern(70000, "a"));
//   VirtualDevices devices({crashReportDevice(area.root())});
//   EXPECT_EQ(deviceCrashReports(kSampleUdid), ...);
#pragma once

#include <devicesim/devicesim.h>

#include <cstddef>
#include <map>
#include <set>
#include <string>

#include "support/temp_directory.h"

namespace tw_test {

inline constexpr char kSysdiagnoseFolder[] = "DiagnosticLogs/sysdiagnose/";

class CrashArea {
 public:
  const std::string& root() const { return directory_.path(); }
  // Paths relative to the root; parent directories are made as needed.
  void file(const std::string& path, const std::string& content);
  void link(const std::string& path, const std::string& target);
  void directory(const std::string& path);

 private:
  TempDirectory directory_;
};

// size bytes of numbered lines that carry tag, so that two files never match by chance.
std::string pattern(size_t size, const std::string& tag);

// The sample iPhone whose copy service serves root, with CrashReportTree Paths rules and
// CrashReportMover settings given as the content of a plist dict in XML ("<key>...").
devicesim::DeviceDescription crashReportDevice(const std::string& root,
                                               const std::string& pathRules = "",
                                               const std::string& moverSettings = "");

// Every path that the device's copy service lists, below its root ("/DiagnosticLogs", ...),
// asked of the device through the device stack (without the mover).
std::set<std::string> deviceCrashReports(const std::string& udid);

// Every file and directory below dir on the host by relative path: a file's content, or "/" for
// a directory ("older" -> "/").
std::map<std::string, std::string> hostTree(const std::string& dir);

}  // namespace tw_test
