// The natives that write to the host, run by a worker that the library confined so that it can
// write nowhere: the calling side takes every host step, so the icon and the archives come out as
// they do in-process.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "fake_jvm.h"
#include "native_harness.h"
#include "support/virtual_device.h"
#include "worker/confinement.h"

namespace fakejni {
namespace {

std::vector<NativeCase> hostWriters() {
  std::vector<NativeCase> chosen;
  for (NativeCase& native : jniNatives()) {
    if (native.name == "getAppIcon" || native.name == "transferSysDiagnose") {
      chosen.push_back(native);
    }
  }
  return chosen;
}

// The in-process mode for one scope.
class InProcess {
 public:
  InProcess() { setenv("TARNWICK_ISOLATION", "off", 1); }
  ~InProcess() { unsetenv("TARNWICK_ISOLATION"); }
};

class ConfinedWorker : public testing::TestWithParam<NativeCase> {
 protected:
  void SetUp() override {
    if (tw::worker::landlockAbiInForce() == 0) {
      GTEST_SKIP() << "this kernel has no Landlock to confine a worker";
    }
  }
};

TEST_P(ConfinedWorker, WritesWhatTheInProcessModeWrites) {
  const NativeCase& native = GetParam();
  Outcome free, confined;
  {
    tw_test::VirtualDevices devices({tw_test::sampleDevice()});
    InProcess here;
    FakeJvm jvm;
    free = quietly([&] { return native.run(jvm); });
  }
  {
    tw_test::VirtualDevices devices({tw_test::sampleDevice()});
    FakeJvm jvm;
    confined = quietly([&] { return native.run(jvm); });
    EXPECT_TRUE(jvm.clean());
    EXPECT_TRUE(devices.allClosed());
  }
  EXPECT_FALSE(free.failed);
  EXPECT_EQ(confined, free);
}

INSTANTIATE_TEST_SUITE_P(Natives, ConfinedWorker, testing::ValuesIn(hostWriters()),
                         [](const auto& info) { return testName(info.param.name); });

}  // namespace
}  // namespace fakejni
