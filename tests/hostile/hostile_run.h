// The natives against a hostile device: each call runs in a Java VM of its own process (started
// with -Xcheck:jni and kept while it lives), against a fresh virtual device that mangles its
// answers (Faults.Mutate) or stalls one request, and is checked for what no device may cause:
// the VM's death, a call that outlives its deadline, a removal outside the asked path, a removal
// of an archive whose copy is not complete on the host, a JNI warning.
//
//   HostileRun run(1);                                   // deadline setting of 1 s
//   CallOutcome outcome = run.seed(17);                  // the native and the mangling seed 17
//   picks EXPECT_TRUE(outcome.findings.empty()) << describe(outcome);
#pragma once

#include <devicesim/devicesim.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tw_hostile {

// The eleven natives, in the order of DeviceBattery.
extern const std::vector<std::string> kNatives;

struct CallOutcome {
  std::string native;
  std::string plan;    // what the device was told to do ("Mutate AfcStrings at 0.1", "Stall #4")
  std::string result;  // what the Java side got, empty when the call never returned
  double seconds = 0;  // as the harness saw it
  std::vector<std::string> findings;
  std::vector<std::string> mutations;  // transcript lines of the mangled answers
  std::string console;                 // what the VM's process printed meanwhile
};
std::string describe(const CallOutcome& outcome);

// How many requests one clean call of a native makes, per counter.
struct RequestCounts {
  int device = 0;   // the device's own counter
  int usbmuxd = 0;  // the usbmuxd front end's ("")
  std::string result;
};

class HostileRun {
 public:
  // deadline_seconds goes to the VM as TARNWICK_DEADLINE_SECONDS; a call may take that long
  // after the device falls silent, plus margin_seconds, before it counts as an overrun.
  explicit HostileRun(int deadline_seconds, double margin_seconds = 5);
  ~HostileRun();
  HostileRun(const HostileRun&) = delete;
  HostileRun& operator=(const HostileRun&) = delete;

  // The native and the mangling that the seed picks, on the sample device (its media tree one of
  // the run's own, with KEEP files beside the removed path).
  CallOutcome seed(uint64_t seed);
  RequestCounts clean(const std::string& native);
  // The request_index-th request of that counter ("" or the device) read and never answered.
  CallOutcome stall(const std::string& native, bool usbmuxd_counter, int request_index);

 private:
  class JavaProcess;
  CallOutcome call(const std::string& native, devicesim::DeviceDescription device,
                   const devicesim::RequestFault& usbmuxd_fault, RequestCounts* counts = nullptr);
  std::string command(const std::string& native, const std::string& scratch) const;
  void make_media_tree();
  // The sample device, serving the media tree made for the walks.
  devicesim::DeviceDescription device() const;

  int deadline_seconds_;
  double margin_seconds_;
  std::string directory_;
  std::string socket_;
  std::string media_;
  std::unique_ptr<JavaProcess> java_;
  int calls_ = 0;
};

}  // namespace tw_hostile
