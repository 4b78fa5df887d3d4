// The natives that write to the host, run by a worker that can write nowhere (tw_confined_worker:
// Landlock before the real worker starts): the calling side takes every host step, so the icon and
// the archives come out as they do with a worker that could write.
#include <gtest/gtest.h>
#include <linux/landlock.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "fake_jvm.h"
#include "native_harness.h"
#include "support/virtual_device.h"

namespace fakejni {
namespace {

bool landlockAvailable() {
  return syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION) >= 1;
}

std::vector<NativeCase> hostWriters() {
  std::vector<NativeCase> chosen;
  for (NativeCase& native : jniNatives()) {
    if (native.name == "getAppIcon" || native.name == "transferSysDiagnose") {
      chosen.push_back(native);
    }
  }
  return chosen;
}

// The confined worker for one scope, the usual one before and after.
class ConfinedProgram {
 public:
  ConfinedProgram() {
    if (const char* usual = std::getenv("TARNWICK_WORKER")) usual_ = usual;
    setenv("TARNWICK_WORKER", TW_CONFINED_WORKER, 1);
  }
  ~ConfinedProgram() {
    if (usual_) {
      setenv("TARNWICK_WORKER", usual_->c_str(), 1);
    } else {
      unsetenv("TARNWICK_WORKER");
    }
  }

 private:
  std::optional<std::string> usual_;
};

class ConfinedWorker : public testing::TestWithParam<NativeCase> {
 protected:
  void SetUp() override {
    if (!landlockAvailable()) GTEST_SKIP() << "this kernel has no Landlock to confine a worker";
  }
};

TEST_P(ConfinedWorker, WritesWhatAWorkerThatCanWriteWrites) {
  const NativeCase& native = GetParam();
  Outcome free, confined;
  {
    tw_test::VirtualDevices devices({tw_test::sampleDevice()});
    FakeJvm jvm;
    free = quietly([&] { return native.run(jvm); });
  }
  {
    tw_test::VirtualDevices devices({tw_test::sampleDevice()});
    ConfinedProgram program;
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
