// getAppIcon when the icon file cannot be written whole: a file-size limit cuts the write short
// or makes the close fail, or the path names a full device. No truncated PNG may be left behind,
// and a line says what happened between the two usual ones, in the worker as in-process. A path
// that names a link is not followed.
#include <DeviceBattery.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "fake_jvm.h"
#include "limited_child.h"
#include "support/isolation.h"
#include "support/stdout_capture.h"
#include "support/temp_directory.h"
#include "support/virtual_device.h"

namespace fakejni {
namespace {

using Lines = std::vector<std::string>;
constexpr char kBundle[] = "com.example.large";

// A file-size limit for the process while it lives, with SIGXFSZ ignored so that a write past the
// limit fails with EFBIG instead of ending the process. Nothing else of the test writes files
// larger than the limit meanwhile: the captured console lines stay far below it.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    previous_ = signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved_;
    limited.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limited);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    signal(SIGXFSZ, previous_);
  }

 private:
  rlimit saved_{};
  sighandler_t previous_ = SIG_DFL;
};

devicesim::DeviceDescription deviceWithIcon(size_t size) {
  devicesim::DeviceDescription device = tw_test::sampleDevice();
  plist_t icons = plist_dict_get_item(device.extensions.at("SpringBoard").get(), "Icons");
  const std::string png(size, 'P');
  plist_dict_set_item(icons, kBundle, plist_new_data(png.data(), png.size()));
  return device;
}

Lines callGetAppIcon(FakeJvm& jvm, const std::string& path) {
  tw_test::StdoutCapture capture;
  jvm.invoke(Java_DeviceBattery_getAppIcon, jvm.newString(tw_test::kSampleUdid),
             jvm.newString(kBundle), jvm.newString(path));
  return capture.lines();
}

Lines expectedLines(const std::string& path, const std::string& error) {
  return {std::string("getting icon for ") + kBundle, error,
          std::string("icon for ") + kBundle + " is " + path};
}

struct LimitCase {
  const char* name;
  size_t icon;   // bytes the device sends
  rlim_t limit;  // bytes a file may hold
  friend void PrintTo(const LimitCase& c, std::ostream* out) { *out << c.name; }
};

// Larger than the stream's buffer: fwrite itself comes back short.
constexpr LimitCase kShortWrite{"ShortWrite", 256 * 1024, 16 * 1024};
// Within the stream's buffer: fwrite takes it all and the close fails to write it out.
constexpr LimitCase kFailedClose{"FailedClose", 3000, 1024};

class IconFileLimit : public testing::TestWithParam<LimitCase> {};

TEST_P(IconFileLimit, PartialFileRemoved) {
  tw_test::VirtualDevices devices({deviceWithIcon(GetParam().icon)});
  tw_test::TempDirectory directory;
  const std::string path = directory.path() + "/icon.png";
  FakeJvm jvm;
  Lines lines;
  {
    FileSizeLimit limit(GetParam().limit);
    lines = callGetAppIcon(jvm, path);
  }
  EXPECT_EQ(lines, expectedLines(path, "ERROR: Could not write the whole icon to " + path +
                                           "; the partial file was removed"));
  EXPECT_FALSE(tw_test::fileContent(path)) << "a truncated icon was left behind";
  EXPECT_TRUE(jvm.clean());
  EXPECT_TRUE(devices.allClosed());
}

INSTANTIATE_TEST_SUITE_P(Writes, IconFileLimit, testing::Values(kShortWrite, kFailedClose),
                         [](const auto& info) { return std::string(info.param.name); });

// A host that handles SIGXFSZ as the Java VM does: the worker it starts has the signal at its
// default, and a write past the limit must fail there as it fails in the host's own process.
class IconFileLimitUnderAHandler : public testing::TestWithParam<std::tuple<LimitCase, Mode>> {};

TEST_P(IconFileLimitUnderAHandler, PartialFileRemovedInEitherMode) {
  const auto& [limit, mode] = GetParam();
  tw_test::TempDirectory directory;
  const std::string path = directory.path() + "/icon.png";
  LimitedChild child(limit.limit, mode, [&path](FakeJvm& jvm) {
    jvm.invoke(Java_DeviceBattery_getAppIcon, jvm.newString(tw_test::kSampleUdid),
               jvm.newString(kBundle), jvm.newString(path));
  });
  tw_test::VirtualDevices devices({deviceWithIcon(limit.icon)});
  EXPECT_EQ(child.lines(), expectedLines(path, "ERROR: Could not write the whole icon to " + path +
                                                   "; the partial file was removed"));
  EXPECT_FALSE(tw_test::fileContent(path)) << "a truncated icon was left behind";
  EXPECT_TRUE(devices.allClosed());
}

INSTANTIATE_TEST_SUITE_P(Writes, IconFileLimitUnderAHandler,
                         testing::Combine(testing::Values(kShortWrite, kFailedClose),
                                          testing::Values(Mode::Worker, Mode::InProcess)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  modeName(std::get<1>(info.param));
                         });

// A path that names a device file is reported, and never removed (/dev/full takes every open and
// fails every write with ENOSPC).
TEST(IconFile, FullDeviceReportedNotRemoved) {
  const std::string path = "/dev/full";
  if (access(path.c_str(), W_OK) != 0) GTEST_SKIP() << "no writable /dev/full";
  tw_test::VirtualDevices devices({deviceWithIcon(3000)});
  FakeJvm jvm;
  EXPECT_EQ(callGetAppIcon(jvm, path),
            expectedLines(path, "ERROR: Could not write the whole icon to " + path));
  struct stat status {};
  ASSERT_EQ(stat(path.c_str(), &status), 0) << "the device file was removed";
  EXPECT_TRUE(S_ISCHR(status.st_mode));
  EXPECT_TRUE(jvm.clean());
  EXPECT_TRUE(devices.allClosed());
}

// An icon path that is a link is refused at its open, the two usual lines and nothing else: what
// the link names is not written (a file or a device), and the link stays.
TEST(IconFile, ALinkIsNotFollowedInEitherMode) {
  tw_test::VirtualDevices devices({deviceWithIcon(3000)});
  for (const Mode mode : {Mode::Worker, Mode::InProcess}) {
    SCOPED_TRACE(modeName(mode));
    const tw_test::Isolation isolation(mode == Mode::InProcess);
    tw_test::TempDirectory directory;
    const std::string target = directory.path() + "/elsewhere.png";
    std::ofstream(target) << "untouched";
    const std::string dangling = directory.path() + "/made-through-the-link.png";
    for (const std::string& named : {target, dangling, std::string("/dev/full")}) {
      SCOPED_TRACE(named);
      const std::string path = directory.path() + "/icon.png";
      unlink(path.c_str());
      ASSERT_EQ(symlink(named.c_str(), path.c_str()), 0);
      FakeJvm jvm;
      EXPECT_EQ(callGetAppIcon(jvm, path),
                (Lines{std::string("getting icon for ") + kBundle,
                       std::string("icon for ") + kBundle + " is " + path}));
      char link[512] = {};
      EXPECT_EQ(readlink(path.c_str(), link, sizeof link - 1), ssize_t(named.size()));
      EXPECT_TRUE(jvm.clean());
    }
    EXPECT_EQ(tw_test::fileContent(target), "untouched");
    EXPECT_FALSE(tw_test::fileContent(dangling)) << "a file was made through the link";
  }
  EXPECT_TRUE(devices.allClosed());
}

// A FIFO that no one reads would hold the call in its open for ever: it fails at once instead,
// as a path that cannot be opened does, with the two usual lines.
TEST(IconFile, AFifoWithoutAReaderDoesNotHoldTheCall) {
  tw_test::VirtualDevices devices({deviceWithIcon(3000)});
  tw_test::TempDirectory directory;
  const std::string path = directory.path() + "/icon.png";
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  FakeJvm jvm;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(callGetAppIcon(jvm, path), (Lines{std::string("getting icon for ") + kBundle,
                                              std::string("icon for ") + kBundle + " is " + path}));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_TRUE(jvm.clean());
  EXPECT_TRUE(devices.allClosed());
}

}  // namespace
}  // namespace fakejni
