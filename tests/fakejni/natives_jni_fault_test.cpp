// Every JNI allocation and lookup a native makes, failed in turn: the native must return its
// failure result with the VM's exception left pending, release everything, and close the device.
#include <gtest/gtest.h>

#include <cstdio>

#include "fake_jvm.h"
#include "native_harness.h"
#include "support/stdout_capture.h"
#include "support/virtual_device.h"

namespace fakejni {
namespace {

class FakeJniFaultSweep : public testing::TestWithParam<NativeCase> {};

TEST_P(FakeJniFaultSweep, EveryFallibleJniCallFailedInTurn) {
  tw_test::VirtualDevices devices({tw_test::sampleDevice(), tw_test::secondDevice()});
  const NativeCase& native = GetParam();
  FakeJvm unfaulted;
  const Outcome expected = quietly([&] { return native.run(unfaulted); });
  ASSERT_FALSE(expected.failed);
  ASSERT_TRUE(unfaulted.clean());
  const int calls = unfaulted.fallibleCalls();
  ASSERT_GT(calls, 0);

  for (int k = 1; k <= calls; ++k) {
    SCOPED_TRACE("fallible JNI call " + std::to_string(k) + " of " + std::to_string(calls));
    devices.sim().forget_lasting_state();  // a removal starts from the whole tree again
    devices.sim().clear_transcript();
    FakeJvm jvm;
    jvm.setFault({k});
    const Outcome outcome = quietly([&] { return native.run(jvm); });
    EXPECT_TRUE(outcome.failed);
    ASSERT_FALSE(jvm.injectedException().empty());
    SCOPED_TRACE(jvm.pendingExceptionMessage());  // names the failed JNI function
    EXPECT_EQ(jvm.pendingExceptionClass(), jvm.injectedException());
    EXPECT_TRUE(jvm.clean());
    EXPECT_TRUE(devices.allClosed());
    EXPECT_EQ(removalsOutside(devices.sim().transcript(), native.removes),
              std::vector<std::string>{});
  }
  std::printf("%s: JNI fault sweep over %d calls\n", native.name.c_str(), calls);
}

INSTANTIATE_TEST_SUITE_P(Natives, FakeJniFaultSweep, testing::ValuesIn(jniNatives()),
                         [](const auto& info) { return testName(info.param.name); });

}  // namespace
}  // namespace fakejni
