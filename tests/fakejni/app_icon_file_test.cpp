// getAppIcon when the icon file cannot be written whole: a file-size limit cuts the write short
// or makes the close fail, or the path names a full device. No truncated PNG may be left behind,
// and a line says what happened between the two usual ones.
#include <DeviceBattery.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fake_jvm.h"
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

INSTANTIATE_TEST_SUITE_P(
    Writes, IconFileLimit,
    testing::Values(
        // Larger than the stream's buffer: fwrite itself comes back short.
        LimitCase{"ShortWrite", 256 * 1024, 16 * 1024},
        // Within the stream's buffer: fwrite takes it all and the close fails to write it out.
        LimitCase{"FailedClose", 3000, 1024}),
    [](const auto& info) { return std::string(info.param.name); });

// A path that names a device file is reported, and never removed (here: a link to /dev/full,
// which takes every open and fails every write with ENOSPC).
TEST(IconFile, FullDeviceReportedNotRemoved) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no writable /dev/full";
  tw_test::VirtualDevices devices({deviceWithIcon(3000)});
  tw_test::TempDirectory directory;
  const std::string path = directory.path() + "/full.png";
  ASSERT_EQ(symlink("/dev/full", path.c_str()), 0);
  FakeJvm jvm;
  EXPECT_EQ(callGetAppIcon(jvm, path),
            expectedLines(path, "ERROR: Could not write the whole icon to " + path));
  char target[64] = {};
  EXPECT_GT(readlink(path.c_str(), target, sizeof target - 1), 0) << "the link was removed";
  EXPECT_TRUE(jvm.clean());
  EXPECT_TRUE(devices.allClosed());
}

}  // namespace
}  // namespace fakejni
