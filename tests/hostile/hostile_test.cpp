// Hostile seeds: each native against a device that mangles its answers, 30 seeds each, in a Java
// VM of its own. No seed may kill the VM, outlive its deadline, remove anything outside the asked
// path, or remove an archive whose copy is not complete on the host.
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

}  // namespace
}  // namespace tw_hostile
