#include "report.h"

#include <stdlib.h>

#include <algorithm>

namespace tw_bench {
namespace {

// Filled by the static initialisers of the report files, read once main() runs.
std::vector<Report (*)()>& registered() {
  static std::vector<Report (*)()> makers;
  return makers;
}

}  // namespace

bool registerReport(Report (*make)()) {
  registered().push_back(make);
  return true;
}

std::vector<Report> allReports() {
  std::vector<Report> reports;
  for (auto make : registered()) reports.push_back(make());
  std::sort(reports.begin(), reports.end(),
            [](const Report& a, const Report& b) { return a.name < b.name; });
  return reports;
}

void useWorker(bool worker) { setenv("TARNWICK_ISOLATION", worker ? "on" : "off", 1); }

}  // namespace tw_bench
