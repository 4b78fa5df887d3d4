// The loss sweep: a transfer of three archives in nested folders with the k-th device request
// failed, for every k and both ways of failing, with the host's write, close, sync, rename or
// folder sync failed at each file, and with each opening or making of a host folder failed. After
// every run each archive is still on the device or whole on the host, and nothing else was
// touched. Then the resolution beneath the output folder, with and without the kernel's openat2.
//
// The host calls are failed through the linker (--wrap=openat,write,close,fsync,renameat,mkdirat
// and syscall, which openat2 goes through, for this executable only): the natives' calls reach
// the wrappers below, which fail the chosen file or folder step.
#include <DeviceBattery.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <tuple>

#include "bridge/host_files.h"
#include "fake_jvm.h"
#include "native_harness.h"
#include "support/crash_reports.h"
#include "support/stdout_capture.h"
#include "support/virtual_device.h"
#include "transfer_harness.h"

namespace {

// A write fails as when the disk fills up; the others fail with EIO. DirectorySync fails the sync
// of the folder after the file's rename: the copy is whole under its name, but may not last.
enum class HostFault { None, Write, Close, Sync, Rename, DirectorySync };
HostFault hostFault = HostFault::None;
int faultedFile = 0;  // 1-based, in the order the files are created
int filesCreated = 0;
int currentFile = -1;  // the descriptor of the file being written
bool diskFull = false;
bool syncOfFolderFails = false;

bool faulted(HostFault kind) { return hostFault == kind && filesCreated == faultedFile; }

// The folder steps (an openat2 beneath the output folder, a mkdirat) in the order taken; the
// chosen one fails with EIO. Without openat2 the kernel's call is answered ENOSYS, as an older
// kernel does.
int folderSteps = 0;
int failedFolderStep = 0;  // 1-based, 0: none
bool withoutOpenat2 = false;

bool folderStepFails() { return ++folderSteps == failedFolderStep; }

}  // namespace

extern "C" {
int __real_openat(int directory, const char* path, int flags, ...);
ssize_t __real_write(int fd, const void* data, size_t size);
int __real_close(int fd);
int __real_fsync(int fd);
int __real_renameat(int from, const char* oldName, int to, const char* newName);
int __real_mkdirat(int directory, const char* name, mode_t mode);
long __real_syscall(long number, long a, long b, long c, long d, long e, long f);

int __wrap_openat(int directory, const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = (flags & O_CREAT) ? mode_t(va_arg(arguments, unsigned)) : 0;
  va_end(arguments);
  const int fd = __real_openat(directory, path, flags, mode);
  if (fd >= 0 && (flags & O_CREAT)) {
    ++filesCreated;
    currentFile = fd;
    diskFull = false;
  }
  return fd;
}

// Half of the first chunk is written, then the disk is full.
ssize_t __wrap_write(int fd, const void* data, size_t size) {
  if (fd != currentFile || !faulted(HostFault::Write) || size < 2) {
    return __real_write(fd, data, size);
  }
  if (diskFull) {
    errno = ENOSPC;
    return -1;
  }
  diskFull = true;
  return __real_write(fd, data, size / 2);
}

int __wrap_close(int fd) {
  const bool fail = fd == currentFile && faulted(HostFault::Close);
  const int closed = __real_close(fd);
  if (fd == currentFile) currentFile = -1;
  if (!fail) return closed;
  errno = EIO;
  return -1;
}

int __wrap_fsync(int fd) {
  const bool fail = fd == currentFile ? faulted(HostFault::Sync) : syncOfFolderFails;
  syncOfFolderFails = false;
  if (!fail) return __real_fsync(fd);
  errno = EIO;
  return -1;
}

int __wrap_renameat(int from, const char* oldName, int to, const char* newName) {
  if (faulted(HostFault::Rename)) {
    errno = EIO;
    return -1;
  }
  const int renamed = __real_renameat(from, oldName, to, newName);
  syncOfFolderFails = renamed == 0 && faulted(HostFault::DirectorySync);
  return renamed;
}

int __wrap_mkdirat(int directory, const char* name, mode_t mode) {
  if (folderStepFails()) {
    errno = EIO;
    return -1;
  }
  return __real_mkdirat(directory, name, mode);
}

// The natives' openat2 opens a folder to use; the virtual device's (in this process too) opens
// paths only to look at them (O_PATH).
bool isHostFolderOpen(long number, long how) {
  return number == SYS_openat2 && (reinterpret_cast<const open_how*>(how)->flags & O_PATH) == 0;
}

// syscall(2) takes up to six arguments of the machine's word, which it passes on as they are.
long __wrap_syscall(long number, long a, long b, long c, long d, long e, long f) {
  if (isHostFolderOpen(number, c) && (withoutOpenat2 || folderStepFails())) {
    errno = withoutOpenat2 ? ENOSYS : EIO;
    return -1;
  }
  return __real_syscall(number, a, b, c, d, e, f);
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
  const std::map<HostFault, std::string> faults = {
      {HostFault::Write, "write"},
      {HostFault::Close, "close"},
      {HostFault::Sync, "sync"},
      {HostFault::Rename, "rename"},
      {HostFault::DirectorySync, "folder's sync"},
  };
  for (const auto& [fault, step] : faults) {
    for (int file = 1; file <= int(kArchives.size()); ++file) {
      SCOPED_TRACE("host file " + std::to_string(file) + " fails its " + step);
      const jint result = run([&](devicesim::Simulator&) {
        filesCreated = 0;
        faultedFile = file;
        hostFault = fault;
      });
      EXPECT_EQ(result, 2);
      // The failed file alone stayed on the device, and only it is missing on the host; the
      // archives are created in the walk's order, which is the map's.
      const std::string failed = std::next(kArchives.begin(), file - 1)->first;
      // A copy whose folder could not be synced is whole under its name (expectNothingLost
      // checked its bytes) and still on the device.
      const bool onHost = fault == HostFault::DirectorySync;
      for (const auto& [path, content] : kArchives) {
        EXPECT_EQ(last_.first.count(path), path == failed ? 1u : 0u) << path;
        EXPECT_EQ(last_.second.count(path), path == failed && !onHost ? 0u : 1u) << path;
      }
    }
  }
}

TEST_F(LossSweep, EveryHostFolderStepFailedInTurn) {
  for (const bool fallback : {false, true}) {
    SCOPED_TRACE(fallback ? "without openat2" : "with openat2");
    withoutOpenat2 = fallback;
    int steps = 0;
    ASSERT_EQ(run([](devicesim::Simulator&) { folderSteps = 0; }), 3);
    steps = folderSteps;
    ASSERT_GT(steps, 0);
    for (int k = 1; k <= steps; ++k) {
      SCOPED_TRACE("host folder step " + std::to_string(k) + " of " + std::to_string(steps));
      const jint result = run([k](devicesim::Simulator&) {
        folderSteps = 0;
        failedFolderStep = k;
      });
      failedFolderStep = 0;
      // What the result counts is what is whole on the host and gone from the device.
      int saved = 0;
      for (const auto& [path, content] : kArchives) {
        saved += last_.second.count(path) && !last_.first.count(path) ? 1 : 0;
      }
      EXPECT_EQ(result, saved);
      EXPECT_LT(result, 3) << "a failed folder step cost no archive its copy";
    }
  }
  withoutOpenat2 = false;
}

// Folders beneath the output folder are reached from its descriptor only: a link on the way (or
// at the end), a file, or a ".." that would leave it fails the open, with the kernel's openat2 as
// with the walk by hand that stands in for it.
TEST(HostResolution, NothingBeneathTheOutputFolderIsReachedThroughALink) {
  tw_test::TempDirectory temp;
  const std::string root = temp.path() + "/out";
  std::filesystem::create_directories(root + "/a/b/c");
  std::filesystem::create_directories(temp.path() + "/elsewhere/x");
  std::filesystem::create_symlink("../../elsewhere", root + "/a/link");
  std::filesystem::create_symlink("b", root + "/a/alias");
  std::ofstream(root + "/a/file") << "a file";
  const std::map<std::string, bool> opens = {
      {"a", true},         {"a/b", true},      {"a/b/c", true},      {"a/link", false},
      {"a/link/x", false}, {"a/alias", false}, {"a/alias/c", false}, {"a/file", false},
      {"..", false},       {"a/../..", false}, {"../out/a", false},  {"missing", false},
  };
  const tw::HostFiles& steps = tw::directHostFiles();
  for (const bool fallback : {false, true}) {
    withoutOpenat2 = fallback;
    const int output = steps.openFolder(root.c_str());
    ASSERT_GE(output, 0);
    for (const auto& [relative, opened] : opens) {
      SCOPED_TRACE(relative + (fallback ? " without openat2" : " with openat2"));
      const int folder = steps.openFolderBeneath(output, relative.c_str());
      EXPECT_EQ(folder >= 0, opened);
      if (folder < 0) continue;
      struct stat opened_status {
      }, expected_status{};
      EXPECT_EQ(fstat(folder, &opened_status), 0);
      EXPECT_EQ(stat((root + "/" + relative).c_str(), &expected_status), 0);
      EXPECT_EQ(opened_status.st_ino, expected_status.st_ino);
      steps.closeFolder(folder);
    }
    steps.closeFolder(output);
  }
  withoutOpenat2 = false;
}

}  // namespace
}  // namespace fakejni
