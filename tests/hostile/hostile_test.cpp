// Hostile devices, each call in a Java VM of its own process with the deadline setting at 1 s:
// every native against a device that mangles its answers, 30 seeds each, and against a device
// that stalls each request of its clean call in turn. No call may kill the VM, outlive its
// deadline, remove anything outside the asked path, or remove an archive whose copy is not
// complete on the host.
#include <gtest/gtest.h>

#include "hostile/hostile_run.h"

namespace tw_hostile {
namespace {

constexpr int kDeadlineSeconds = 1;
constexpr uint64_t kSeedsPerNative = 30;

class HostileSeeds : public ::testing::TestWithParam<size_t> {};

TEST_P(HostileSeeds, NoSeedHarmsTheVmTheDeviceOrTheHost) {
  HostileRun run(kDeadlineSeconds);
  for (uint64_t round = 0; round < kSeedsPerNative; ++round) {
    const CallOutcome outcome = run.seed(round * kNatives.size() + GetParam());
    EXPECT_TRUE(outcome.findings.empty()) << describe(outcome);
  }
}

INSTANTIATE_TEST_SUITE_P(Natives, HostileSeeds, ::testing::Range<size_t>(0, 11),
                         [](const auto& info) { return kNatives[info.param]; });

// Every request of a clean call, of the device and of usbmuxd, stalled in turn: each call ends
// within the deadline and its margin, and a clean call afterwards gives the clean result again.
class StallSweep : public ::testing::TestWithParam<size_t> {};

TEST_P(StallSweep, EveryStalledRequestEndsTheCallInTime) {
  const std::string& native = kNatives[GetParam()];
  HostileRun run(kDeadlineSeconds);
  const RequestCounts counts = run.clean(native);
  ASSERT_GT(counts.device + counts.usbmuxd, 0);
  for (bool usbmuxd : {false, true}) {
    for (int index = 1; index <= (usbmuxd ? counts.usbmuxd : counts.device); ++index) {
      const CallOutcome outcome = run.stall(native, usbmuxd, index);
      EXPECT_TRUE(outcome.findings.empty()) << describe(outcome);
    }
  }
  EXPECT_EQ(run.clean(native).result, counts.result);
}

INSTANTIATE_TEST_SUITE_P(Natives, StallSweep, ::testing::Range<size_t>(0, 11),
                         [](const auto& info) { return kNatives[info.param]; });

}  // namespace
}  // namespace tw_hostile
