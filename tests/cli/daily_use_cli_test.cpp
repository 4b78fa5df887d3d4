// tarnwick as someone uses it every day at a terminal of 80 columns: devices chosen by the start
// of a UDID or by name or left out, device paths as the device names them, the icon through a
// pipe, settings and help, and standard output that holds only the command's own text in both
// modes of the library.
#include <gtest/gtest.h>
#include <plist/plist.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "support/device_names.h"
#include "support/isolation.h"
#include "support/media_tree.h"
#include "support/tarnwick_process.h"
#include "support/temp_directory.h"
#include "support/virtual_device.h"

namespace tw_test {
namespace {

// Set for one scope, then as it was.
class EnvironmentVariable {
 public:
  EnvironmentVariable(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* given = std::getenv(name)) given_ = given;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~EnvironmentVariable() {
    if (given_) {
      setenv(name_, given_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  EnvironmentVariable(const EnvironmentVariable&) = delete;
  EnvironmentVariable& operator=(const EnvironmentVariable&) = delete;

 private:
  const char* name_;
  std::optional<std::string> given_;
};

devicesim::DeviceDescription named(devicesim::DeviceDescription device, const std::string& udid,
                                   const std::string& name) {
  device.udid = udid;
  plist_dict_set_item(device.default_domain.get(), "DeviceName", plist_new_string(name.c_str()));
  return device;
}

const std::string kIpadUdid = "aaaa1111" + std::string(32, '0');
const std::string kPhoneUdid = "aaaa2222" + std::string(32, '0');
const std::string kWideUdid = "bbbb3333" + std::string(32, '0');
const std::string kLockedUdid = "cccc4444" + std::string(32, '0');
const std::string kWideName = "山田の iPhone";

// Two devices whose UDIDs start alike and whose names start alike, one with a name of wide
// characters, and one that refuses every lockdown session (its name needs none).
std::vector<devicesim::DeviceDescription> household() {
  devicesim::DeviceDescription locked = named(secondDevice(), kLockedUdid, "Garage iPod");
  locked.handshake_error = "InvalidHostID";
  return {named(secondDevice(), kIpadUdid, "Kitchen iPad"),
          named(sampleDevice(), kPhoneUdid, "Kitchen iPhone"),
          named(sampleDevice(), kWideUdid, kWideName), locked};
}

struct ChoiceRow {
  std::string what;
  std::optional<std::string> choice;   // the DEVICE argument; none: left out
  std::optional<std::string> setting;  // TARNWICK_DEVICE
  int exitCode;
  std::string expected;  // the chosen device's name, or a regular expression for the error line
};

TEST(TarnwickDeviceChoice, ByUdidStartNameOrSetting) {
  VirtualDevices devices(household());
  const std::string everyone = "attached: " + kIpadUdid + " \\(Kitchen iPad\\), " + kPhoneUdid +
                               " \\(Kitchen iPhone\\), " + kWideUdid + " \\(" + kWideName +
                               "\\), " + kLockedUdid + " \\(Garage iPod\\)";
  const std::string kitchen =
      kIpadUdid + " \\(Kitchen iPad\\), " + kPhoneUdid + " \\(Kitchen iPhone\\)";
  const std::vector<ChoiceRow> rows = {
      {"whole UDID", kIpadUdid, {}, 0, "Kitchen iPad"},
      {"start of a UDID, any case", "AAAA1", {}, 0, "Kitchen iPad"},
      {"exact name", "Kitchen iPhone", {}, 0, "Kitchen iPhone"},
      {"name in another case", "kitchen ipad", {}, 0, "Kitchen iPad"},
      {"start of a wide name", "山田", {}, 0, kWideName},
      {"left out, the setting's start of a UDID", {}, "bbbb", 0, kWideName},
      {"given beats the setting", "Kitchen iPad", "bbbb", 0, "Kitchen iPad"},
      {"a UDID start of two",
       "aaaa",
       {},
       2,
       "tarnwick: 'aaaa' names more than one device: " + kitchen},
      {"a name start of two",
       "kitchen",
       {},
       2,
       "tarnwick: 'kitchen' names more than one device: " + kitchen},
      {"no such device", "zz", {}, 2, "tarnwick: no attached device is 'zz'; " + everyone},
      {"left out of four", {}, {}, 2, "tarnwick: several devices are attached; name one: .*"},
      {"a setting that names none",
       {},
       "nothing",
       2,
       "tarnwick: no attached device is 'nothing' \\(TARNWICK_DEVICE\\); " + everyone},
      {"a whole UDID not attached",
       std::string(40, 'e'),
       {},
       1,
       "tarnwick: device e{40} is not attached; .*"},
      // Named without a session, then refused the one that info opens.
      {"the name of a device that trusts no one",
       "garage",
       {},
       1,
       "tarnwick: device " + kLockedUdid + ": the device does not trust this computer: pair it .*"},
  };
  for (const ChoiceRow& row : rows) {
    SCOPED_TRACE(row.what);
    const EnvironmentVariable setting("TARNWICK_DEVICE", row.setting);
    std::vector<std::string> arguments = {"info", "--json"};
    if (row.choice) arguments.insert(arguments.begin() + 1, *row.choice);
    const ProgramRun run = runTarnwick(arguments);
    EXPECT_EQ(run.exitCode, row.exitCode) << run.err;
    if (row.exitCode == 0) {
      EXPECT_EQ(jqText(run.out, ".DeviceName"), row.expected);
      continue;
    }
    EXPECT_EQ(run.out, "");
    const std::vector<std::string> lines = linesOf(run.err);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(row.expected))) << lines[0];
    EXPECT_EQ(lines.size(), row.exitCode == 2 ? 2u : 1u) << run.err;
  }
}

TEST(TarnwickList, AWideNameKeepsTheColumnsInLine) {
  VirtualDevices devices(household());
  const std::vector<std::string> lines = linesOf(runTarnwick({"list"}).out);
  ASSERT_EQ(lines.size(), 5u);
  const size_t model = terminalColumns(lines[0].substr(0, lines[0].find("MODEL")));
  for (const std::string& line : lines) {
    const size_t at =
        line.find("iPad4,1") != std::string::npos ? line.find("iPad4,1") : line.find("iPhone9,1");
    if (at == std::string::npos) continue;  // the header
    EXPECT_EQ(terminalColumns(line.substr(0, at)), model) << line;
  }
  bool wideRow = false;
  for (const std::string& line : lines) wideRow |= line.find(kWideName) != std::string::npos;
  EXPECT_TRUE(wideRow);
}

bool exists(const std::string& path) { return std::filesystem::exists(path); }

// With one device attached every command finds it; rm removes the path as the device names it
// and refuses "..", and icon writes to a pipe for "-" but never to a terminal.
TEST(TarnwickOneDevice, LeftOutWithPathsAsTheDeviceNamesThem) {
  MediaTree tree;
  tree.file("D/x", 1).file("E/y", 2).file("F/z", 3);
  VirtualDevices devices({tree.device()});
  EXPECT_EQ(runTarnwick({"battery", "--json"}).exitCode, 0);
  const ProgramRun domain = runTarnwick({"info", "com.apple.mobile.battery", "--json"});
  EXPECT_EQ(jq(domain.out, "has(\"BatteryCurrentCapacity\")"), "true") << domain.err;
  const ProgramRun normalised = runTarnwick({"rm", "//D/./", "--yes"});
  EXPECT_EQ(normalised.out, "removed /D/x\nremoved /D\n") << normalised.err;
  const ProgramRun climbing = runTarnwick({"rm", "/E/../F", "--yes"});
  EXPECT_EQ(climbing.exitCode, 2);
  EXPECT_EQ(climbing.out, "");
  EXPECT_EQ(linesOf(climbing.err).at(0),
            "tarnwick: '..' is not allowed in the device path /E/../F");
  EXPECT_EQ(runTarnwick({"rm", "F/", "-y", kSampleUdid}).exitCode, 2)
      << "the device comes first; a path never stands in its place";
  EXPECT_EQ(runTarnwick({"rm", kSampleUdid, "E//", "-y"}).out, "removed /E/y\nremoved /E\n");
  EXPECT_EQ(runTarnwick({"rm", kSampleUdid, "F/z", "-y"}).out, "removed /F/z\n");

  const ProgramRun piped = runTarnwick({"icon", kSampleIconBundle, "-"});
  EXPECT_EQ(piped.exitCode, 0) << piped.err;
  EXPECT_EQ(piped.out.substr(0, 4), "\x89PNG");
  EXPECT_EQ(piped.err, "");
  const TerminalRun terminal = runTarnwickOnTerminal({"icon", kSampleIconBundle, "-"}, 80);
  EXPECT_EQ(terminal.exitCode, 2);
  EXPECT_NE(terminal.output.find("tarnwick: the icon is binary"), std::string::npos)
      << terminal.output;
  EXPECT_EQ(terminal.output.find("PNG"), std::string::npos);
  EXPECT_FALSE(exists("-"));
}

// A device that is not there is found out before the folder is made.
TEST(TarnwickSysdiagnose, NoFolderMadeForADeviceThatIsNotThere) {
  VirtualDevices devices({sampleDevice()});
  TempDirectory directory;
  const std::vector<std::pair<std::string, int>> absent = {{"0000", 2}, {std::string(40, 'e'), 1}};
  for (const auto& [device, exitCode] : absent) {
    SCOPED_TRACE(device);
    const std::string folder = directory.path() + "/new";
    const ProgramRun run = runTarnwick({"sysdiagnose", device, folder});
    EXPECT_EQ(run.exitCode, exitCode) << run.err;
    EXPECT_FALSE(exists(folder));
  }
}

TEST(TarnwickProgram, HelpOfACommandAndUsageAlone) {
  const ProgramRun help = runTarnwick({"help", "du"});
  EXPECT_EQ(help.exitCode, 0) << help.err;
  EXPECT_EQ(help.out, runTarnwick({"du", "--help"}).out);
  EXPECT_EQ(help.out.rfind("Usage: tarnwick du ", 0), 0u) << help.out;
  const ProgramRun alone = runTarnwick({});
  EXPECT_EQ(alone.exitCode, 2);
  EXPECT_EQ(alone.out, "");
  EXPECT_EQ(alone.err.rfind("Usage: tarnwick ", 0), 0u) << alone.err;
  EXPECT_NE(alone.err.find("\n  sysdiagnose "), std::string::npos) << alone.err;
}

TEST(TarnwickFailures, ASettingThatCannotBeReadIsOneLine) {
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"TARNWICK_DEADLINE_SECONDS", "abc"},   {"TARNWICK_DEADLINE_SECONDS", "0"},
      {"TARNWICK_DEADLINE_SECONDS", "86401"}, {"TARNWICK_LANDLOCK_ABI_LIMIT", "-1"},
      {"TARNWICK_ISOLATION", "of"},
  };
  for (const auto& [name, value] : bad) {
    SCOPED_TRACE(name + "=" + value);
    const EnvironmentVariable setting(name.c_str(), value);
    const ProgramRun run = runTarnwick({"--version"});
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(linesOf(run.err),
              std::vector<std::string>{"tarnwick: " + name + " must be " +
                                       (name == "TARNWICK_ISOLATION" ? "on or off"
                                        : name == "TARNWICK_LANDLOCK_ABI_LIMIT"
                                            ? "a whole number from 1"
                                            : "a whole number of seconds from 1 to 86400") +
                                       ", not '" + value + "'"});
  }
  const EnvironmentVariable good("TARNWICK_DEADLINE_SECONDS", "5");
  EXPECT_EQ(runTarnwick({"--version"}).exitCode, 0);
}

// Standard output holds the command's text alone in both modes: JSON that parses, and tables
// that are the same whether the natives ran in a worker or in the Java VM's own process.
TEST(TarnwickProgram, StandardOutputInBothModes) {
  // The locked device fails its row of list, and its failure lines must stay off the output.
  VirtualDevices devices(household());
  const std::string phone = kPhoneUdid;
  const std::vector<std::vector<std::string>> tables = {
      {"list"}, {"battery", phone}, {"apps", phone}, {"layout", phone}, {"du", phone}};
  const std::vector<std::vector<std::string>> jsons = {
      {"list", "--json"},        {"info", phone, "--json"},   {"battery", phone, "--json"},
      {"apps", phone, "--json"}, {"layout", phone, "--json"}, {"du", phone, "--json"}};
  std::vector<std::string> inWorker;
  for (const bool inProcess : {false, true}) {
    SCOPED_TRACE(inProcess ? "in-process" : "in the worker");
    const Isolation isolation(inProcess);
    for (size_t i = 0; i < tables.size(); ++i) {
      const ProgramRun run = runTarnwick(tables[i]);
      EXPECT_EQ(run.exitCode, 0) << run.err;
      EXPECT_EQ(run.err, "");
      if (!inProcess) {
        inWorker.push_back(run.out);
      } else {
        EXPECT_EQ(run.out, inWorker[i]) << tables[i][0];
      }
    }
    if (!inProcess) continue;  // the other tests read the worker mode's JSON
    for (const auto& arguments : jsons) {
      const ProgramRun run = runTarnwick(arguments);
      EXPECT_EQ(run.exitCode, 0) << run.err;
      EXPECT_EQ(jq(run.out, "type").rfind("jq failed", 0), std::string::npos)
          << arguments[0] << ": " << run.out;
    }
  }
}

// On a terminal of 80 columns the apps table fits it: the identifier column is cut with "…".
TEST(TarnwickApps, FitsAnEightyColumnTerminal) {
  VirtualDevices devices({sampleDevice()});
  const TerminalRun run = runTarnwickOnTerminal({"apps"}, 80);
  EXPECT_EQ(run.exitCode, 0) << run.output;
  bool cut = false;
  for (std::string line : linesOf(run.output)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    EXPECT_LE(terminalColumns(line), 80u) << line;
    cut |= line.find("…") != std::string::npos;
  }
  EXPECT_TRUE(cut) << run.output;
}

TEST(TarnwickBattery, VerboseNamesTheCallWithItsTime) {
  VirtualDevices devices({sampleDevice()});
  const ProgramRun run = runTarnwick({"battery", "--verbose"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_TRUE(std::regex_search(
      run.err, std::regex("(^|\n)battery " + std::string(kSampleUdid) + ": [0-9]+\\.[0-9]{3} s\n")))
      << run.err;
}

// Tab after a device command offers the attached devices' UDIDs and names, asked as it is
// pressed; a name with a space stays one word.
TEST(TarnwickProgram, CompletionOffersTheAttachedDevices) {
  VirtualDevices devices(household());
  TempDirectory directory;
  const std::string script = directory.path() + "/tarnwick.bash";
  ProgramRun generated = runTarnwick({"generate-completion"});
  ASSERT_EQ(generated.exitCode, 0) << generated.err;
  std::ofstream(script) << generated.out;
  const std::string reply = directory.path() + "/reply";
  const std::string bash = "bash -c 'source \"" + script + "\"; COMP_WORDS=(\"" +
                           TW_TARNWICK_PROGRAM + "\" battery Kitchen); COMP_CWORD=2; " +
                           "_complete_tarnwick_with_devices; printf \"%s\\n\" " +
                           "\"${COMPREPLY[@]}\"' > \"" + reply + "\"";
  ASSERT_EQ(std::system(bash.c_str()), 0);
  EXPECT_EQ(fileContent(reply).value_or(""), "Kitchen\\ iPad\nKitchen\\ iPhone\n");
}

}  // namespace
}  // namespace tw_test
