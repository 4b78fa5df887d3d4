#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>

#include "benchmark.h"
#include "child_process.h"
#include "report.h"
#include "support/virtual_device.h"

namespace tw_bench {

namespace {

// The devices of the benchmark or report of that name; false when there is none.
bool devicesOf(const std::string& name, std::vector<devicesim::DeviceDescription>* devices) {
  for (const Benchmark& benchmark : allBenchmarks()) {
    if (benchmark.name != name) continue;
    if (benchmark.devices) {
      *devices = benchmark.devices();
    } else {
      devices->push_back(tw_test::sampleDevice());
    }
    return true;
  }
  for (const Report& report : allReports()) {
    if (report.name != name) continue;
    *devices = report.devices();
    return true;
  }
  return false;
}

}  // namespace

int serveDevices(const std::string& name, const std::string& socketPath) {
  std::vector<devicesim::DeviceDescription> devices;
  if (devicesOf(name, &devices)) {
    devicesim::Simulator simulator(socketPath, std::move(devices));
    // A walk over a big tree makes hundreds of thousands of requests a call; kept, they would
    // grow the device by gigabytes over a run.
    simulator.keep_transcript(false);
    simulator.start();
    std::printf("listening\n");
    std::fflush(stdout);
    // The parent holds our input open while it needs us; end of input is the signal to stop.
    char ignored;
    for (;;) {
      const ssize_t got = read(STDIN_FILENO, &ignored, 1);
      if (got > 0 || (got < 0 && errno == EINTR)) continue;
      break;
    }
    simulator.stop();
    return 0;
  }
  std::fprintf(stderr, "tw_bench: no benchmark %s\n", name.c_str());
  return 2;
}

}  // namespace tw_bench
