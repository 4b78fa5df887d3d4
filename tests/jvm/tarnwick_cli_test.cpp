// The tarnwick command-line program, run in the test's VM against the virtual device.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "jvm/jvm_fixture.h"
#include "support/media_tree.h"
#include "support/stdout_capture.h"
#include "support/temp_directory.h"
#include "support/virtual_device.h"

namespace tw_test {
namespace {

class TarnwickProgram : public JvmTest {
 protected:
  int run(const std::vector<std::string>& arguments) { return runTarnwick(env, arguments); }
};

bool hasLine(const std::vector<std::string>& lines, const std::string& wanted) {
  for (const std::string& line : lines) {
    if (line == wanted) return true;
  }
  return false;
}

TEST_F(TarnwickProgram, ListsTheAttachedDevices) {
  VirtualDevices devices({sampleDevice()});
  StdoutCapture capture;
  EXPECT_EQ(run({"list"}), 0);
  const std::vector<std::string> lines = capture.lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "1 device(s) attached");
  EXPECT_EQ(lines.back(), kSampleUdid);
}

TEST_F(TarnwickProgram, PrintsADomainReadably) {
  VirtualDevices devices({sampleDevice()});
  StdoutCapture capture;
  EXPECT_EQ(run({"info", kSampleUdid}), 0);
  EXPECT_EQ(run({"info", kSampleUdid, "com.apple.mobile.battery"}), 0);
  const std::vector<std::string> lines = capture.lines();
  EXPECT_TRUE(hasLine(lines, "ProductVersion: 13.3.1"));
  EXPECT_TRUE(hasLine(lines, "SupportedDeviceFamilies:"));
  EXPECT_TRUE(hasLine(lines, "  - 1")) << "arrays are indented one level";
  EXPECT_TRUE(hasLine(lines, "BatteryCurrentCapacity: 70"));
  EXPECT_TRUE(hasLine(lines, "BatteryIsCharging: true"));
}

TEST_F(TarnwickProgram, FailuresAndMisuseGiveNonZeroCodes) {
  VirtualDevices devices({sampleDevice()});
  StdoutCapture capture;
  EXPECT_EQ(run({"info", "fedcba9876543210fedcba9876543210fedcba98"}), 1);
  EXPECT_EQ(run({}), 2);
  EXPECT_EQ(run({"info"}), 2);
  EXPECT_EQ(run({"frobnicate"}), 2);
  capture.text();
}

TEST_F(TarnwickProgram, HelpGoesToStandardOutputWithCodeZero) {
  StdoutCapture capture;
  EXPECT_EQ(run({"--help"}), 0);
  const std::vector<std::string> lines = capture.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "usage: tarnwick COMMAND [ARGS]");
  for (const char* command : {"  battery ", "  apps ", "  icon ", "  layout "}) {
    bool listed = false;
    for (const std::string& line : lines) listed |= line.rfind(command, 0) == 0;
    EXPECT_TRUE(listed) << command;
  }
}

// Devices since system version 12.2 give the full-charge capacity as a percentage: that is no
// health of a few percent of the design capacity.
TEST_F(TarnwickProgram, BatterySummaryOfBothKindsOfReport) {
  VirtualDevices devices({sampleDevice(), secondDevice()});
  StdoutCapture capture;
  EXPECT_EQ(run({"battery", kSampleUdid}), 0);
  EXPECT_EQ(run({"battery", secondDevice().udid.c_str()}), 0);
  const std::vector<std::string> lines = capture.lines();
  EXPECT_TRUE(hasLine(lines, "Cycle count: 425"));
  EXPECT_TRUE(
      hasLine(lines, "Health: 100 % (as reported by the device, which gives no capacity in mAh)"));
  EXPECT_TRUE(hasLine(lines, "Cycle count: 275"));
  EXPECT_TRUE(hasLine(lines, "Health: 91 % (full charge 1600 mAh of 1751 mAh designed)"));
}

TEST_F(TarnwickProgram, BatteryAsRawXml) {
  VirtualDevices devices({sampleDevice()});
  StdoutCapture capture;
  EXPECT_EQ(run({"battery", kSampleUdid, "--xml"}), 0);
  const std::string text = capture.text();
  EXPECT_EQ(text.rfind("<?xml", 0), 0u) << text;
  EXPECT_NE(text.find("<key>FullChargeCapacity</key>"), std::string::npos);
}

TEST_F(TarnwickProgram, AppsLargestFirstInHumanUnits) {
  VirtualDevices devices({sampleDevice()});
  StdoutCapture capture;
  EXPECT_EQ(run({"apps", kSampleUdid}), 0);
  std::vector<std::string> rows;
  for (const std::string& line : capture.lines()) {
    if (line.find("  User  ") != std::string::npos || line.find("  System  ") != std::string::npos)
      rows.push_back(line);
  }
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_NE(rows[0].find("1.4 GiB"), std::string::npos) << rows[0];
  EXPECT_NE(rows[0].find("com.alipay.iphoneclient"), std::string::npos) << rows[0];
  EXPECT_NE(rows[5].find("com.apple.PassbookUIService"), std::string::npos) << rows[5];
}

TEST_F(TarnwickProgram, IconSavedToTheFile) {
  VirtualDevices devices({sampleDevice()});
  TempDirectory directory;
  const std::string path = directory.path() + "/photos.png";
  StdoutCapture capture;
  EXPECT_EQ(run({"icon", kSampleUdid, kSampleIconBundle, path.c_str()}), 0);
  EXPECT_TRUE(hasLine(capture.lines(), std::string("saved the icon of ") + kSampleIconBundle +
                                           " to " + path + " (138 bytes)"));
  EXPECT_EQ(fileContent(path).value_or("").substr(1, 3), "PNG");
  EXPECT_EQ(run({"icon", kSampleUdid, "com.example.none", (path + "2").c_str()}), 1);
  capture.text();
}

TEST_F(TarnwickProgram, LayoutAsAnIndentedListing) {
  VirtualDevices devices({sampleDevice()});
  StdoutCapture capture;
  EXPECT_EQ(run({"layout", kSampleUdid}), 0);
  const std::vector<std::string> lines = capture.lines();
  EXPECT_TRUE(hasLine(lines, "Dock:"));
  EXPECT_TRUE(hasLine(lines, "  Safari (com.apple.mobilesafari)"));
  EXPECT_TRUE(hasLine(lines, "Page 1:"));
  EXPECT_TRUE(hasLine(lines, "  Utilities/ (folder)"));
  EXPECT_TRUE(hasLine(lines, "    Calculator (com.apple.calculator)"));
}

TEST_F(TarnwickProgram, DeviceCommandsFailWithCodeOne) {
  VirtualDevices devices({sampleDevice()});
  TempDirectory directory;
  const std::string absent = "fedcba9876543210fedcba9876543210fedcba98";
  const std::string path = directory.path() + "/icon.png";
  StdoutCapture capture;
  EXPECT_EQ(run({"battery", absent.c_str()}), 1);
  EXPECT_EQ(run({"apps", absent.c_str()}), 1);
  EXPECT_EQ(run({"icon", absent.c_str(), kSampleIconBundle, path.c_str()}), 1);
  EXPECT_EQ(run({"layout", absent.c_str()}), 1);
  EXPECT_EQ(run({"battery"}), 2);
  EXPECT_EQ(run({"icon", kSampleUdid, kSampleIconBundle}), 2);
  capture.text();
}

TEST_F(TarnwickProgram, DuListsDirectoriesLargestFirstInHumanUnits) {
  VirtualDevices devices({sampleDevice()});
  StdoutCapture capture;
  EXPECT_EQ(run({"du", kSampleUdid}), 0);
  EXPECT_EQ(run({"du", kSampleUdid, "--total"}), 0);
  const std::vector<std::string> lines = capture.lines();
  const std::vector<std::string> expected = {"  25.8 MiB  /",
                                             "  19.3 MiB  /DCIM",
                                             "  19.3 MiB  /DCIM/100APPLE",
                                             "   4.6 MiB  /iTunes_Control",
                                             "   4.6 MiB  /iTunes_Control/Music",
                                             "   4.6 MiB  /iTunes_Control/Music/F00",
                                             "   1.2 MiB  /PhotoData",
                                             " 717.1 KiB  /Recordings",
                                             "      84 B  /Downloads"};
  for (const std::string& line : expected) EXPECT_TRUE(hasLine(lines, line)) << line;
  EXPECT_TRUE(hasLine(lines, "27049961 bytes (25.8 MiB)"));
  EXPECT_EQ(run({"du", kSampleUdid, "--bogus"}), 2);
  capture.text();
}

// The picture must be one that an SVG renderer draws, with every directory in it.
TEST_F(TarnwickProgram, DuDrawsTheTreeAsAnSvgTreemap) {
  MediaTree tree;
  tree.file("A/big", 5000).file("A/B/f", 300).file("C<&>\"/g", 2000).file("top", 700);
  VirtualDevices devices({tree.device()});
  const std::string svg = tree.root() + ".svg";
  StdoutCapture capture;
  EXPECT_EQ(run({"du", kSampleUdid, "--svg", svg.c_str()}), 0);
  std::ifstream in(svg);
  std::stringstream content;
  content << in.rdbuf();
  const std::string text = content.str();
  std::remove(svg.c_str());
  EXPECT_EQ(text.rfind("<?xml", 0), 0u);
  for (const char* title : {"<title>/: ", "<title>/A: ", "<title>/A/B: ",
                            "<title>/C&lt;&amp;&gt;&quot;: ", "<title>/ (files): "}) {
    EXPECT_NE(text.find(title), std::string::npos) << title;
  }
  if (system("command -v rsvg-convert >/dev/null 2>&1") != 0) GTEST_SKIP() << "no rsvg-convert";
  std::ofstream(svg) << text;
  const std::string png = svg + ".png";
  EXPECT_EQ(system(("rsvg-convert '" + svg + "' -o '" + png + "'").c_str()), 0);
  std::ifstream picture(png, std::ios::binary);
  char magic[8] = {};
  picture.read(magic, sizeof magic);
  EXPECT_EQ(std::string(magic + 1, 3), "PNG");
  std::remove(svg.c_str());
  std::remove(png.c_str());
  capture.text();
}

// Standard input for the program's question, from a pipe.
class Answer {
 public:
  explicit Answer(const std::string& text) : saved_(dup(STDIN_FILENO)) {
    int ends[2];
    if (pipe(ends) != 0) return;
    if (write(ends[1], text.data(), text.size()) < 0) ADD_FAILURE() << "pipe write";
    close(ends[1]);
    dup2(ends[0], STDIN_FILENO);
    close(ends[0]);
  }
  ~Answer() {
    dup2(saved_, STDIN_FILENO);
    close(saved_);
  }

 private:
  int saved_;
};

TEST_F(TarnwickProgram, RmAsksAndPrintsEachRemovedPath) {
  MediaTree tree;
  tree.file("D/x", 1).file("D/s/z", 3);
  VirtualDevices devices({tree.device()});
  StdoutCapture capture;
  {
    Answer no("n\n");
    EXPECT_EQ(run({"rm", kSampleUdid, "/D"}), 1);
  }
  std::vector<std::string> lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "Remove /D and everything below it from " + std::string(kSampleUdid) +
                          "? [y/N] Nothing removed.");
  {
    Answer yes("y\n");
    EXPECT_EQ(run({"rm", kSampleUdid, "/D/s"}), 0);
  }
  EXPECT_EQ(run({"rm", kSampleUdid, "/D", "--yes"}), 0);
  lines = capture.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "Remove /D/s and everything below it from " + std::string(kSampleUdid) +
                          "? [y/N] removed /D/s/z");
  EXPECT_TRUE(hasLine(lines, "removed /D/x"));
  EXPECT_TRUE(hasLine(lines, "removed /D"));
  EXPECT_EQ(run({"rm", kSampleUdid}), 2);
  capture.text();
}

}  // namespace
}  // namespace tw_test
