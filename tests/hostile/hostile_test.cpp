// Hostile devices, each call in a Java VM of its own process with the deadline setting at 1 s:
// every native against a device that mangles its answers, 30 seeds each, and against a device
// that stalls each request of its clean call in turn. No call may kill the VM, outlive its
// deadline, remove anything outside the asked path, or remove an archive whose copy is not
// complete on the host.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "hostile/hostile_run.h"

namespace tw_hostile {
namespace {

constexpr int kDeadlineSeconds = 1;
// The clean calls that the sweep counts and compares: no deadline that a busy machine could meet.
constexpr int kCalmDeadlineSeconds = 30;
constexpr uint64_t kSeedsPerNative = 30;
// Calls mostly wait for a deadline, so a few at once, each with a VM of its own, keep a test short
// without loading the machine.
constexpr int kCallsAtOnce = 3;

// call(run, k) for k in [0, count), kCallsAtOnce at a time, each runner with its own VM.
void in_parallel(int count, const std::function<void(HostileRun&, int)>& call) {
  std::atomic<int> next{0};
  std::vector<std::thread> runners;
  for (int i = 0; i < kCallsAtOnce; ++i) {
    runners.emplace_back([&] {
      HostileRun run(kDeadlineSeconds);
      for (int k; (k = next++) < count;) call(run, k);
    });
  }
  for (std::thread& runner : runners) runner.join();
}

class HostileSeeds : public ::testing::TestWithParam<size_t> {};

// The device must have mangled answers for the seeds to mean anything: a mutator that stopped
// mutating would pass every seed. At the lower rates a seed's few answers may all go through
// clean, so the count is over the native's seeds.
TEST_P(HostileSeeds, NoSeedHarmsTheVmTheDeviceOrTheHost) {
  std::atomic<size_t> mangled{0};
  in_parallel(kSeedsPerNative, [&](HostileRun& run, int round) {
    const CallOutcome outcome = run.seed(round * kNatives.size() + GetParam());
    EXPECT_TRUE(outcome.findings.empty()) << describe(outcome);
    mangled += outcome.mutations.size();
  });
  EXPECT_GT(mangled.load(), 0u) << "the virtual device mangled no answer of "
                                << kNatives[GetParam()] << " in " << kSeedsPerNative << " seeds";
}

INSTANTIATE_TEST_SUITE_P(Natives, HostileSeeds, ::testing::Range<size_t>(0, 11),
                         [](const auto& info) { return kNatives[info.param]; });

// Every request of a clean call, of the device and of usbmuxd, stalled in turn: each call ends
// within the deadline and its margin, and a clean call afterwards gives the clean result again.
class StallSweep : public ::testing::TestWithParam<size_t> {};

TEST_P(StallSweep, EveryStalledRequestEndsTheCallInTime) {
  const std::string& native = kNatives[GetParam()];
  HostileRun calm(kCalmDeadlineSeconds);
  const RequestCounts counts = calm.clean(native);
  ASSERT_GT(counts.device + counts.usbmuxd, 0);
  in_parallel(counts.device + counts.usbmuxd, [&](HostileRun& run, int k) {
    const bool usbmuxd = k >= counts.device;
    const CallOutcome outcome = run.stall(native, usbmuxd, 1 + (usbmuxd ? k - counts.device : k));
    EXPECT_TRUE(outcome.findings.empty()) << describe(outcome);
  });
  EXPECT_EQ(calm.clean(native).result, counts.result);
}

INSTANTIATE_TEST_SUITE_P(Natives, StallSweep, ::testing::Range<size_t>(0, 11),
                         [](const auto& info) { return kNatives[info.param]; });

}  // namespace
}  // namespace tw_hostile
