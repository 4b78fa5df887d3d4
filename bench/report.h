// A report: rows of figures that are not one native against its floor (benchmark.h), such as many
// devices called at once, or the natives over a realistic USB link. tw_bench serves a report's
// devices in a process of its own, as a benchmark's (`tw_bench --serve NAME SOCKET`), runs it after
// the benchmarks, and prints its rows in the same table; `tw_bench NAME` runs one alone, and
// `tw_bench --smoke` every one with smoke set, which should keep it to a few seconds.
//
//   TW_REPORT(manyDevices) {
//     tw_bench::Report r;
//     r.name = "32 devices at once";
//     r.devices = [] { return tw_test::numberedDevices(32); };
//     r.run = [](JNIEnv* env, bool smoke) { return std::vector<tw_bench::ReportRow>{...}; };
//     return r;
//   }
//
// A row with a target says whether it met it (met); one without is information only. A figure
// that cannot be measured throws std::runtime_error, which stops the run.
#pragma once

#include <devicesim/devicesim.h>
#include <jni.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tw_bench {

struct ReportRow {
  std::string figure;
  std::string ours;        // the worker mode's, where a row compares the two modes
  std::string floor;       // the in-process mode's
  std::string comparison;  // e.g. "x0.98"
  std::string target;      // "" for information only
  std::optional<bool> met;
};

struct Report {
  std::string name;
  std::function<std::vector<devicesim::DeviceDescription>()> devices;
  // Called on the VM's main thread with the report's devices served; smoke: as briefly as
  // possible (the targets are then not judged).
  std::function<std::vector<ReportRow>(JNIEnv* env, bool smoke)> run;
};

#define TW_REPORT(id)                                                                    \
  static ::tw_bench::Report twReport_##id();                                             \
  static const bool twReportRegistered_##id = ::tw_bench::registerReport(twReport_##id); \
  static ::tw_bench::Report twReport_##id()

bool registerReport(Report (*make)());
// Every registered report, in name order.
std::vector<Report> allReports();

// The worker mode (the default) or the in-process mode for the calls that follow, as
// TARNWICK_ISOLATION sets it; read at every call, so set it only while no native runs.
void useWorker(bool worker);

}  // namespace tw_bench
