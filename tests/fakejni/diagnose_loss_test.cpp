// The loss sweep: a transfer of three archives in nested folders with the k-th device request
// failed, for every k and both ways of failing, and with the host's write, close or sync failed
// at each file. After every run each archive is still on the device or whole on the host, and
// nothing else was touched.
//
// The host calls are failed through the linker (--wrap=fopen,fwrite,fclose,fsync for this
// executable only): the natives' calls reach the wrappers below, which fail the chosen file.
#include <DeviceBattery.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <tuple>

#include "fake_jvm.h"
#include "native_harness.h"
#include "support/crash_reports.h"
#include "support/stdout_capture.h"
#include "support/virtual_device.h"
#include "transfer_harness.h"

namespace {

enum class HostFault { None, Write, Close, Sync };
HostFault hostFault = HostFault::None;
int faultedFile = 0;  // 1-based, in the order the files are created
int filesCreated = 0;
FILE* currentFile = nullptr;

bool faulted(FILE* file, HostFault kind) {
  return hostFault == kind && file == currentFile && filesCreated == faultedFile;
}

}  // namespace

extern "C" {
FILE* __real_fopen(const char* path, const char* mode);
size_t __real_fwrite(const void* data, size_t size, size_t count, FILE* file);
int __real_fclose(FILE* file);
int __real_fsync(int fd);

FILE* __wrap_fopen(const char* path, const char* mode) {
  FILE* file = __real_fopen(path, mode);
  if (file && std::strcmp(mode, "wb") == 0) {
    ++filesCreated;
    currentFile = file;
  }
  return file;
}

// Half of the chunk is written, as when the disk fills up.
size_t __wrap_fwrite(const void* data, size_t size, size_t count, FILE* file) {
  if (!faulted(file, HostFault::Write) || size * count < 2) {
    return __real_fwrite(data, size, count, file);
  }
  const size_t written = __real_fwrite(data, 1, size * count / 2, file);
  errno = ENOSPC;
  return written;
}

int __wrap_fclose(FILE* file) {
  const bool fail = faulted(file, HostFault::Close);
  const int closed = __real_fclose(file);
  if (file == currentFile) currentFile = nullptr;
  if (!fail) return closed;
  errno = EIO;
  return EOF;
}

int __wrap_fsync(int fd) {
  if (currentFile && fd == fileno(currentFile) && faulted(currentFile, HostFault::Sync)) {
    errno = EIO;
    return -1;
  }
  return __real_fsync(fd);
}
}

namespace fakejni {
namespace {

using tw_test::kSampleUdid;

const std::string kFolder = tw_test::kSysdiagnoseFolder;
// Device path below the folder -> content; the order is the walk's.
const std::map<std::string, std::string> kArchives = {
    {"A/B/sysdiagnose_b.tar.gz", tw_test::pattern(1000, "b")},
    {"A/sysdiagnose_a.tar.gz", tw_test::pattern(140000, "a")},
    {"sysdiagnose_top.tar.gz", tw_test::pattern(70000, "top")},
};
// Entries the walk must leave alone.
const std::map<std::string, std::string> kOthers = {
    {"A/stackshot.ips", tw_test::pattern(100, "stackshot")},
    {"IN_PROGRESS_sysdiagnose_c.tar.gz", tw_test::pattern(100, "c")},
};

class LossSweep : public testing::Test {
 protected:
  void SetUp() override {
    for (const auto& [path, content] : kArchives) area_.file(kFolder + path, content);
    for (const auto& [path, content] : kOthers) area_.file(kFolder + path, content);
  }

  // One transfer on a fresh device, the fault set up by arm(); the result.
  jint run(const std::function<void(devicesim::Simulator&)>& arm, int* requests = nullptr) {
    output_ = std::make_unique<tw_test::TempDirectory>();
    tw_test::VirtualDevices devices({tw_test::crashReportDevice(area_.root())});
    arm(devices.sim());
    FakeJvm jvm;
    jint result = 0;
    {
      tw_test::StdoutCapture quiet;
      result = runTransfer(jvm, kSampleUdid, output_->path(), progressListener(jvm));
      quiet.text();
    }
    if (requests) *requests = devices.sim().request_count(kSampleUdid);
    devices.sim().set_request_fault(kSampleUdid, devicesim::RequestFault{});
    hostFault = HostFault::None;
    EXPECT_TRUE(jvm.clean());
    EXPECT_FALSE(jvm.exceptionPending());
    EXPECT_TRUE(devices.allClosed());
    expectNothingLost();
    return result;
  }

  void expectNothingLost() {
    std::set<std::string> device;
    for (const std::string& path : tw_test::deviceCrashReports(kSampleUdid)) {
      if (path.rfind("/" + kFolder, 0) == 0) device.insert(path.substr(kFolder.size() + 1));
    }
    const auto host = tw_test::hostTree(output_->path());
    for (const auto& [path, content] : kArchives) {
      const auto copy = host.find(path);
      if (copy != host.end()) {
        EXPECT_EQ(copy->second, content) << path << " is not whole on the host";
      } else {
        EXPECT_TRUE(device.count(path)) << path << " is lost";
      }
    }
    for (const auto& [path, content] : kOthers) {
      EXPECT_TRUE(device.count(path)) << path << " was removed from the device";
      EXPECT_FALSE(host.count(path)) << path << " was copied";
    }
    for (const auto& [path, content] : host) {
      EXPECT_TRUE(content == "/" || kArchives.count(path)) << path << " should not be on the host";
    }
    last_ = {device, host};
  }

  tw_test::CrashArea area_;
  std::unique_ptr<tw_test::TempDirectory> output_;  // fresh for every run
  std::pair<std::set<std::string>, std::map<std::string, std::string>> last_;
};

TEST_F(LossSweep, EveryDeviceRequestFailedInTurn) {
  int requests = 0;
  ASSERT_EQ(run([](devicesim::Simulator&) {}, &requests), 3);
  ASSERT_GT(requests, 0);
  for (const devicesim::FailMode mode :
       {devicesim::FailMode::ErrorAnswer, devicesim::FailMode::CloseConnection}) {
    for (int k = 1; k <= requests; ++k) {
      SCOPED_TRACE("device request " + std::to_string(k) + " of " + std::to_string(requests) +
                   (mode == devicesim::FailMode::ErrorAnswer ? " answered with an error"
                                                             : " answered by a close"));
      const jint result = run([&](devicesim::Simulator& sim) {
        sim.set_request_fault(kSampleUdid, devicesim::RequestFault{k, mode});
      });
      EXPECT_LE(result, 3);
    }
  }
  std::printf("loss sweep over %d device requests in both modes\n", requests);
}

TEST_F(LossSweep, EveryHostFileFailedInTurn) {
  for (const HostFault fault : {HostFault::Write, HostFault::Close, HostFault::Sync}) {
    for (int file = 1; file <= int(kArchives.size()); ++file) {
      SCOPED_TRACE("host file " + std::to_string(file) + " fails its " +
                   (fault == HostFault::Write   ? "write"
                    : fault == HostFault::Close ? "close"
                                                : "sync"));
      const jint result = run([&](devicesim::Simulator&) {
        filesCreated = 0;
        faultedFile = file;
        hostFault = fault;
      });
      EXPECT_EQ(result, 2);
      // The failed file alone stayed on the device, and only it is missing on the host; the
      // archives are created in the walk's order, which is the map's.
      const std::string failed = std::next(kArchives.begin(), file - 1)->first;
      for (const auto& [path, content] : kArchives) {
        EXPECT_EQ(last_.first.count(path), path == failed ? 1u : 0u) << path;
        EXPECT_EQ(last_.second.count(path), path == failed ? 0u : 1u) << path;
      }
    }
  }
}

}  // namespace
}  // namespace fakejni
