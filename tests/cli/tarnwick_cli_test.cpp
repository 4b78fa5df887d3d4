// The tarnwick program run as a user runs it, a process of its own against the virtual device:
// what each command prints, its JSON read back, and every failure as one line with its exit code.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "device_figures.h"
#include "support/media_tree.h"
#include "support/tarnwick_process.h"
#include "support/temp_directory.h"
#include "support/virtual_device.h"

namespace tw_test {
namespace {

const std::string kAbsentUdid = "fedcba9876543210fedcba9876543210fedcba00";

bool hasLine(const std::vector<std::string>& lines, const std::string& wanted) {
  for (const std::string& line : lines) {
    if (line == wanted) return true;
  }
  return false;
}

// A command that worked: exit 0, nothing on standard error.
ProgramRun succeeds(const std::vector<std::string>& arguments, const ProgramOptions& options = {}) {
  ProgramRun run = runTarnwick(arguments, options);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.err, "");
  return run;
}

TEST(TarnwickList, ATableOfTheAttachedDevicesAndTheSameAsJson) {
  VirtualDevices devices({sampleDevice(), secondDevice()});
  const std::vector<std::string> table = linesOf(succeeds({"list"}).out);
  const std::string json = succeeds({"list", "--json"}).out;
  ASSERT_EQ(table.size(), 3u);
  EXPECT_TRUE(std::regex_match(table[0], std::regex("UDID +NAME +MODEL +VERSION +TRUST")));
  EXPECT_EQ(jq(json, "length"), "2");
  for (int i = 0; i < 2; ++i) {
    const std::string at = ".[" + std::to_string(i) + "]";
    const std::string info = succeeds({"info", jqText(json, at + ".udid"), "--json"}).out;
    // The table's row holds what the device's own default domain says.
    EXPECT_EQ(jq(json, at + ".name"), jq(info, ".DeviceName"));
    EXPECT_EQ(jq(json, at + ".model"), jq(info, ".ProductType"));
    EXPECT_EQ(jq(json, at + ".systemVersion"), jq(info, ".ProductVersion"));
    EXPECT_EQ(jqText(json, at + ".trust"), "TRUSTED");
    const std::string row = jqText(json, at + ".udid") + " +" + jqText(json, at + ".name") + " +" +
                            jqText(json, at + ".model") + " +" +
                            jqText(json, at + ".systemVersion") + " +trusted";
    EXPECT_TRUE(std::regex_match(table[size_t(i) + 1], std::regex(row))) << table[size_t(i) + 1];
  }
}

devicesim::DeviceDescription withTrust(devicesim::DeviceDescription device,
                                       devicesim::TrustDescription trust) {
  device.trust = trust;
  return device;
}

devicesim::TrustDescription lockedTrust() {
  devicesim::TrustDescription trust;
  trust.locked = true;
  return trust;
}

devicesim::TrustDescription unpairedTrust(devicesim::DialogAnswer answer) {
  devicesim::TrustDescription trust;
  trust.paired = false;
  trust.dialog = answer;
  return trust;
}

int pairRequests(devicesim::Simulator& sim) {
  int count = 0;
  for (const devicesim::Event& event : sim.transcript()) {
    count += event.service == "lockdown" && event.request == "Pair";
  }
  return count;
}

// A device that refuses shows its trust and its name (read without a session) instead of empty
// columns, and listing never pairs.
TEST(TarnwickList, EachDevicesTrustWithoutPairing) {
  devicesim::DeviceDescription locked = withTrust(secondDevice(), lockedTrust());
  VirtualDevices devices({sampleDevice(), locked});
  const std::vector<std::string> table = linesOf(succeeds({"list"}).out);
  ASSERT_EQ(table.size(), 3u);
  EXPECT_TRUE(std::regex_match(table[1], std::regex(std::string(kSampleUdid) + " .* trusted")))
      << table[1];
  EXPECT_TRUE(std::regex_match(table[2], std::regex(locked.udid + " +Sample iPad +locked")))
      << table[2];
  const std::string json = succeeds({"list", "--json"}).out;
  EXPECT_EQ(jqText(json, ".[1].trust"), "LOCKED");
  EXPECT_EQ(jqText(json, ".[1].name"), "Sample iPad");
  EXPECT_EQ(jqText(json, ".[1].model"), "");
  EXPECT_EQ(pairRequests(devices.sim()), 0);
}

TEST(TarnwickList, ADeviceWithoutARecordIsNotPairedAndNotAsked) {
  VirtualDevices devices({sampleDevice()});
  succeeds({"unpair", kSampleUdid});
  devices.sim().clear_transcript();
  const std::vector<std::string> table = linesOf(succeeds({"list"}).out);
  ASSERT_EQ(table.size(), 2u);
  EXPECT_TRUE(
      std::regex_match(table[1], std::regex(std::string(kSampleUdid) + " +\\S+ +not paired")))
      << table[1];
  EXPECT_EQ(pairRequests(devices.sim()), 0);
}

struct PairRow {
  const char* name;
  devicesim::TrustDescription trust;
  int exitCode;
  std::string line;  // standard output on success, standard error otherwise
};

TEST(TarnwickPair, OneLineForEachAnswer) {
  const std::string udid = kSampleUdid;
  const PairRow rows[] = {
      {"trusted", unpairedTrust(devicesim::DialogAnswer::Trust), 0,
       "device " + udid + " is paired"},
      {"denied", unpairedTrust(devicesim::DialogAnswer::DontTrust), 1,
       "tarnwick: device " + udid +
           ": the device does not trust this computer: pair it and tap Trust on the device"},
      {"ignored", unpairedTrust(devicesim::DialogAnswer::Ignore), 1,
       "tarnwick: device " + udid + ": waiting for Trust on the device"},
      {"locked", lockedTrust(), 1,
       "tarnwick: device " + udid + ": the device is locked: unlock it"},
  };
  // The program inherits the deadline: an ignored dialog is given up on after a second.
  setenv("TARNWICK_DEADLINE_SECONDS", "1", 1);
  for (const PairRow& row : rows) {
    SCOPED_TRACE(row.name);
    VirtualDevices devices({withTrust(sampleDevice(), row.trust)});
    ProgramRun run = runTarnwick({"pair", udid});
    EXPECT_EQ(run.exitCode, row.exitCode) << run.err;
    EXPECT_EQ(row.exitCode == 0 ? run.out : run.err, row.line + "\n");
  }
  unsetenv("TARNWICK_DEADLINE_SECONDS");
}

// Unpairing, then a refused command says what to do; pairing again makes it work.
TEST(TarnwickPair, UnpairThenTheLockedLineThenPairAgain) {
  VirtualDevices devices({withTrust(sampleDevice(), lockedTrust())});
  ProgramRun refused = runTarnwick({"battery", kSampleUdid});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_EQ(refused.err,
            "tarnwick: device " + std::string(kSampleUdid) + ": the device is locked: unlock it\n");
  EXPECT_EQ(succeeds({"unpair", kSampleUdid}).out,
            "device " + std::string(kSampleUdid) + " is unpaired\n");
  EXPECT_EQ(succeeds({"unpair", kSampleUdid}).out,
            "device " + std::string(kSampleUdid) + " is unpaired\n");
  ProgramRun absent = runTarnwick({"pair", kAbsentUdid});
  EXPECT_EQ(absent.exitCode, 1);
  EXPECT_TRUE(std::regex_match(
      absent.err, std::regex("tarnwick: device " + kAbsentUdid + " is not attached; .*\n")))
      << absent.err;
}

TEST(TarnwickList, NoDeviceAttached) {
  VirtualDevices devices({});
  EXPECT_EQ(succeeds({"list"}).out, "No device is attached.\n");
  EXPECT_EQ(jq(succeeds({"list", "--json"}).out, "length"), "0");
}

TEST(TarnwickInfo, ADomainReadablyAndAsJson) {
  VirtualDevices devices({sampleDevice()});
  const std::vector<std::string> lines = linesOf(succeeds({"info", kSampleUdid}).out);
  const std::string json = succeeds({"info", kSampleUdid, "--json"}).out;
  EXPECT_TRUE(hasLine(lines, "ProductVersion: " + jqText(json, ".ProductVersion")));
  EXPECT_TRUE(hasLine(lines, "SupportedDeviceFamilies:"));
  EXPECT_TRUE(hasLine(lines, "  - 1")) << "arrays are indented one level";
  const std::string battery = succeeds({"info", kSampleUdid, "com.apple.mobile.battery"}).out;
  const std::string batteryJson =
      succeeds({"info", "--json", kSampleUdid, "com.apple.mobile.battery"}).out;
  EXPECT_TRUE(hasLine(linesOf(battery),
                      "BatteryCurrentCapacity: " + jq(batteryJson, ".BatteryCurrentCapacity")));
  EXPECT_EQ(jq(batteryJson, ".BatteryIsCharging | type"), "\"boolean\"");
}

// The report's figures are the device's own: its battery domain's charge, its battery registry
// entry's cycles, capacities, temperature and voltage.
void expectFiguresOfTheDevice(const std::string& json, const devicesim::DeviceDescription& device) {
  const BatteryFigures battery = batteryFigures(device);
  EXPECT_EQ(jq(json, ".chargePercent"), std::to_string(battery.chargePercent));
  EXPECT_EQ(jq(json, ".charging"), battery.charging ? "true" : "false");
  EXPECT_EQ(jq(json, ".cycleCount"), std::to_string(battery.cycleCount));
  EXPECT_EQ(jq(json, ".designCapacityMah"), std::to_string(battery.designCapacityMah));
  EXPECT_EQ(jq(json, ".fullChargeCapacityMah"), std::to_string(battery.fullChargeCapacityMah));
  EXPECT_EQ(jq(json, ".voltageMillivolts"), std::to_string(battery.voltageMillivolts));
  EXPECT_NEAR(std::stod(jq(json, ".temperatureCelsius")), battery.temperatureCelsius, 1e-9);
  EXPECT_NEAR(std::stod(jq(json, ".healthPercent")),
              100.0 * double(battery.fullChargeCapacityMah) / double(battery.designCapacityMah),
              0.05);
}

// Health comes from the battery's registry entry on both kinds of device; a gas gauge of system
// version 12.2 and later gives a percentage, never shown as a health of 100 %.
TEST(TarnwickBattery, BothKindsOfDeviceReadablyAndAsJson) {
  VirtualDevices devices({sampleDevice(), secondDevice()});
  for (const devicesim::DeviceDescription& device : {sampleDevice(), secondDevice()}) {
    const std::string& udid = device.udid;
    SCOPED_TRACE(udid);
    const std::vector<std::string> lines = linesOf(succeeds({"battery", udid}).out);
    const std::string json = succeeds({"battery", udid, "--json"}).out;
    expectFiguresOfTheDevice(json, device);
    EXPECT_EQ(jq(json, "has(\"healthPercent\") and has(\"cycleCount\") and has(\"chargePercent\")"),
              "true");
    EXPECT_TRUE(hasLine(lines, "Cycle count: " + jq(json, ".cycleCount")));
    EXPECT_TRUE(hasLine(lines, "Design capacity: " + jq(json, ".designCapacityMah") + " mAh"));
    const std::string charge = "Charge: " + jq(json, ".chargePercent") + " % (" +
                               (jq(json, ".charging") == "true" ? "charging" : "not charging") +
                               ")";
    EXPECT_TRUE(hasLine(lines, charge)) << charge;
    const std::string health = "Health: " + jq(json, ".healthPercent | round") + " %";
    bool shown = false;
    for (const std::string& line : lines) shown |= line.rfind(health, 0) == 0;
    EXPECT_TRUE(shown) << health;
    EXPECT_NE(jq(json, ".healthPercent"), "100") << "a percentage gauge is no health";
    EXPECT_EQ(
        jq(json, ".healthPercent - 100 * .fullChargeCapacityMah / .designCapacityMah | fabs < 1"),
        "true");
  }
}

TEST(TarnwickBattery, TheReportAsXmlParsesAsAPropertyList) {
  VirtualDevices devices({sampleDevice()});
  const std::string xml = succeeds({"battery", kSampleUdid, "--xml"}).out;
  plist_t root = nullptr;
  plist_from_xml(xml.data(), uint32_t(xml.size()), &root);
  ASSERT_NE(root, nullptr) << xml;
  EXPECT_EQ(plist_get_node_type(root), PLIST_DICT);
  plist_t gauge = plist_dict_get_item(root, "GasGauge");
  ASSERT_NE(gauge, nullptr);
  EXPECT_NE(plist_dict_get_item(gauge, "CycleCount"), nullptr);
  plist_free(root);
}

TEST(TarnwickApps, LargestFirstInBinaryUnitsAndAsJson) {
  VirtualDevices devices({sampleDevice()});
  const std::vector<std::string> lines = linesOf(succeeds({"apps", kSampleUdid}).out);
  const std::string json = succeeds({"apps", kSampleUdid, "--json"}).out;
  const std::string count = jq(json, "length");
  ASSERT_EQ(lines.size(), size_t(std::stoi(count)) + 2);
  EXPECT_EQ(lines.back(), count + " applications");
  EXPECT_EQ(jq(json, "[.[] | .staticDiskUsage + .dynamicDiskUsage] | . == (sort | reverse)"),
            "true");
  const std::regex row(
      " *[0-9.]+ (B|KiB|MiB|GiB) +[0-9.]+ (B|KiB|MiB|GiB) +[0-9.]+ (B|KiB|MiB|GiB)"
      "  (User|System) +\\S+( \\(.*\\))?");
  for (size_t i = 1; i + 1 < lines.size(); ++i) {
    EXPECT_TRUE(std::regex_match(lines[i], row)) << lines[i];
    const std::string bundle = jqText(json, ".[" + std::to_string(i - 1) + "].bundleId");
    EXPECT_NE(lines[i].find(bundle), std::string::npos) << lines[i];
  }
}

TEST(TarnwickIcon, SavedAsAPngFile) {
  VirtualDevices devices({sampleDevice()});
  TempDirectory directory;
  const std::string path = directory.path() + "/photos.png";
  const ProgramRun run = succeeds({"icon", kSampleUdid, kSampleIconBundle, path});
  const std::string png = fileContent(path).value_or("");
  EXPECT_EQ(png.substr(1, 3), "PNG");
  EXPECT_EQ(run.out, std::string("saved the icon of ") + kSampleIconBundle + " to " + path + " (" +
                         std::to_string(png.size()) + " B)\n");
}

TEST(TarnwickLayout, TheDockAndPagesIndentedAndAsJson) {
  VirtualDevices devices({sampleDevice()});
  const std::vector<std::string> lines = linesOf(succeeds({"layout", kSampleUdid}).out);
  const std::string json = succeeds({"layout", kSampleUdid, "--json"}).out;
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "Dock:");
  EXPECT_TRUE(hasLine(lines, "  Safari (com.apple.mobilesafari)"));
  EXPECT_TRUE(hasLine(lines, "Page 1:"));
  EXPECT_TRUE(hasLine(lines, "  Utilities/ (folder)"));
  EXPECT_TRUE(hasLine(lines, "    Calculator (com.apple.calculator)"));
  EXPECT_EQ("  " + jqText(json, ".dock[0].name") + " (" + jqText(json, ".dock[0].bundleId") + ")",
            lines[1]);
  EXPECT_EQ(jqText(json, ".dock[0].type"), "app");
  EXPECT_EQ(
      jq(json, "[.pages[][] | select(.type == \"folder\") | .name] | index(\"Utilities\") != null"),
      "true");
}

// Every directory's bytes in the JSON, and its size in the table to the table's precision (one
// decimal of its unit), are the device's own totals; --total gives the root's.
void expectTotalsOfTheDevice(const devicesim::DeviceDescription& device) {
  const std::map<std::string, uint64_t> totals = mediaTotals(device);
  std::map<std::string, uint64_t> listed;
  const std::string json = succeeds({"du", kSampleUdid, "--json"}).out;
  for (const std::string& line : linesOf(jqText(
           json, R"jq(.. | objects | select(.kind == "folder") | "\(.path)\t\(.bytes)")jq"))) {
    const size_t tab = line.find('\t');
    listed[line.substr(0, tab)] = std::stoull(line.substr(tab + 1));
  }
  EXPECT_EQ(listed, totals);
  const std::map<std::string, double> units = {
      {"B", 1}, {"KiB", 1024}, {"MiB", 1024.0 * 1024}, {"GiB", 1024.0 * 1024 * 1024}};
  const std::regex row(" *([0-9.]+) (B|KiB|MiB|GiB)  (/.*)");
  std::set<std::string> shown;
  for (const std::string& line : linesOf(succeeds({"du", kSampleUdid}).out)) {
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(line, parts, row)) << line;
    shown.insert(parts[3]);
    ASSERT_TRUE(totals.count(parts[3])) << line;
    const double unit = units.at(parts[2]);
    EXPECT_NEAR(std::stod(parts[1]) * unit, double(totals.at(parts[3])), 0.05 * unit) << line;
  }
  EXPECT_EQ(shown.size(), totals.size());
  const std::string total = succeeds({"du", kSampleUdid, "--total"}).out;
  EXPECT_NE(total.find(" (" + std::to_string(totals.at("/")) + " bytes)\n"), std::string::npos)
      << total;
}

// The sample device's media tree (data/media-sample, with the sizes of its device file's rules).
TEST(TarnwickDu, TheSampleDevicesTotalsAsItsDeviceFileHasThem) {
  const devicesim::DeviceDescription device = sampleDevice();
  VirtualDevices devices({device});
  expectTotalsOfTheDevice(device);
}

TEST(TarnwickDu, DirectoriesLargestFirstTheTotalAndJson) {
  MediaTree tree;
  tree.file("A/big", 5000).file("A/B/f", 3000 * 1024).file("C/g", 2000).file("top", 700);
  VirtualDevices devices({tree.device()});
  expectTotalsOfTheDevice(tree.device());
  const std::vector<std::string> lines = linesOf(succeeds({"du", kSampleUdid}).out);
  const std::string json = succeeds({"du", kSampleUdid, "--json"}).out;
  const std::string total = succeeds({"du", kSampleUdid, "--total"}).out;
  const std::string totalJson = succeeds({"du", "--json", kSampleUdid, "--total"}).out;
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(" +[0-9.]+ MiB  /"))) << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(" +[0-9.]+ MiB  /A"))) << lines[1];
  EXPECT_TRUE(std::regex_match(lines[2], std::regex(" +[0-9.]+ MiB  /A/B"))) << lines[2];
  EXPECT_TRUE(std::regex_match(lines[3], std::regex(" +[0-9.]+ KiB  /C"))) << lines[3];
  EXPECT_EQ(jq(json, "[.. | objects | select(.kind == \"folder\") | .path] | sort"),
            "[\"/\",\"/A\",\"/A/B\",\"/C\"]");
  EXPECT_EQ(jq(json, ".bytes"), jq(totalJson, ".bytes"));
  EXPECT_EQ(jq(totalJson, "has(\"children\")"), "false");
  EXPECT_TRUE(
      std::regex_match(total, std::regex("[0-9.]+ MiB \\(" + jq(json, ".bytes") + " bytes\\)\n")))
      << total;
}

std::string renderedPng(const std::string& svg) {
  const std::string png = svg + ".png";
  if (system(("rsvg-convert '" + svg + "' -o '" + png + "'").c_str()) != 0) return "";
  return fileContent(png).value_or("");
}

// The picture must be one that an SVG renderer draws, each box naming its path and size.
TEST(TarnwickDu, TheTreeAsAnSvgTreemapWithTooltipsAndALegend) {
  MediaTree tree;
  tree.file("A/big", 5000).file("A/B/f", 300).file("C<&>\"/g", 2000).file("top", 700);
  VirtualDevices devices({tree.device()});
  const std::string svg = tree.root() + ".svg";
  const ProgramRun run = succeeds({"du", kSampleUdid, "--svg", svg});
  EXPECT_TRUE(std::regex_match(run.out, std::regex("treemap of [0-9.]+ KiB written to .*\n")));
  const std::string text = fileContent(svg).value_or("");
  EXPECT_EQ(text.rfind("<?xml", 0), 0u);
  for (const char* title : {"<title>/: ", "<title>/A: ", "<title>/A/B: ",
                            "<title>/C&lt;&amp;&gt;&quot;: ", "<title>files in /: ", "Legend"}) {
    EXPECT_NE(text.find(title), std::string::npos) << title;
  }
  EXPECT_EQ(text.find("…"), std::string::npos) << "labels are whole or absent";
  ASSERT_EQ(system("command -v rsvg-convert >/dev/null 2>&1"), 0) << "./run installs librsvg2-bin";
  EXPECT_EQ(renderedPng(svg).substr(1, 3), "PNG");
  std::remove(svg.c_str());
  std::remove((svg + ".png").c_str());
}

// A file of more than 1 % of the tree is a box of its own, named and labelled where it fits; the
// smaller files of its folder stay one box, whose tooltip counts the file drawn apart.
TEST(TarnwickDu, ALargeFileGetsABoxOfItsOwn) {
  MediaTree tree;
  tree.file("A/big", 100000).file("A/small", 100).file("B/c", 30000).file("top", 3000);
  VirtualDevices devices({tree.device()});
  const std::string svg = tree.root() + ".svg";
  succeeds({"du", kSampleUdid, "--svg", svg});
  const std::string text = fileContent(svg).value_or("");
  for (const char* part :
       {"<title>/A/big: 97.7 KiB</title>", ">big  97.7 KiB</text>", "<title>/B/c: 29.3 KiB</title>",
        "<title>/top: 2.9 KiB</title>", " (and 1 file with a box of its own)</title>",
        ">a file of more than 1 % of the tree</text>", ">the other files in a folder</text>"}) {
    EXPECT_NE(text.find(part), std::string::npos) << part;
  }
  EXPECT_NE(text.find("<title>files in /A: "), std::string::npos);
  EXPECT_EQ(text.find("/A/small"), std::string::npos) << "a file of 0.1 % has no box";
  EXPECT_EQ(renderedPng(svg).substr(1, 3), "PNG");
  std::remove(svg.c_str());
  std::remove((svg + ".png").c_str());
}

TEST(TarnwickDu, ATreeOfSomeHundredFilesRenders) {
  MediaTree tree;
  for (int folder = 0; folder < 12; ++folder) {
    for (int file = 0; file < 30; ++file) {
      tree.file("F" + std::to_string(folder) + "/sub" + std::to_string(file % 4) + "/f" +
                    std::to_string(file),
                size_t(1000 + 3000 * folder * (file % 7)));
    }
  }
  VirtualDevices devices({tree.device()});
  const std::string svg = tree.root() + ".svg";
  succeeds({"du", kSampleUdid, "--svg", svg});
  const std::string text = fileContent(svg).value_or("");
  EXPECT_NE(text.find("<title>/F11/sub3: "), std::string::npos);
  EXPECT_EQ(renderedPng(svg).substr(1, 3), "PNG");
  std::remove(svg.c_str());
  std::remove((svg + ".png").c_str());
}

TEST(TarnwickRm, AsksThenPrintsEachRemovedPathWithOptionsAnywhere) {
  MediaTree tree;
  tree.file("D/x", 1).file("D/s/z", 3).file("E/y", 2);
  VirtualDevices devices({tree.device()});
  ProgramOptions no;
  no.input = "n\n";
  const ProgramRun refused = runTarnwick({"rm", kSampleUdid, "/D"}, no);
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "Remove /D and everything below it from " + std::string(kSampleUdid) +
                             "? [y/N] Nothing removed.\n");
  ProgramOptions yes;
  yes.input = "y\n";
  EXPECT_EQ(runTarnwick({"rm", kSampleUdid, "/D/s"}, yes).out, "removed /D/s/z\nremoved /D/s\n");
  EXPECT_EQ(succeeds({"rm", "--yes", kSampleUdid, "/D"}).out, "removed /D/x\nremoved /D\n");
  EXPECT_EQ(succeeds({"rm", kSampleUdid, "-y", "/E"}).out, "removed /E/y\nremoved /E\n");
}

struct FailureRow {
  std::string what;
  std::vector<std::string> arguments;
  int exitCode;
  std::string line;  // a regular expression for the one line on standard error
};

void expectFailure(const FailureRow& row, const ProgramOptions& options = {}) {
  SCOPED_TRACE(row.what);
  const ProgramRun run = runTarnwick(row.arguments, options);
  EXPECT_EQ(run.exitCode, row.exitCode);
  EXPECT_EQ(run.out, "") << "standard output stays empty";
  const std::vector<std::string> lines = linesOf(run.err);
  const size_t expected = row.exitCode == 2 ? 2 : 1;  // a usage error adds the hint
  ASSERT_EQ(lines.size(), expected) << run.err;
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(row.line))) << lines[0];
  if (expected == 2) {
    EXPECT_TRUE(std::regex_match(
        lines[1], std::regex("Try 'tarnwick( \\w+)? --help' for more information\\.")))
        << lines[1];
  }
}

TEST(TarnwickFailures, UsageMistakesSayWhatWasWrong) {
  const std::vector<FailureRow> rows = {
      {"unknown command", {"frobnicate"}, 2, "tarnwick: unknown command 'frobnicate'"},
      {"one argument too many", {"list", "extra"}, 2, "tarnwick: unexpected argument 'extra'"},
      {"missing bundle and file",
       {"icon", kSampleUdid},
       2,
       "tarnwick: missing arguments 'BUNDLE' and 'FILE'"},
      {"missing file",
       {"icon", kSampleUdid, kSampleIconBundle},
       2,
       "tarnwick: missing argument 'FILE'"},
      {"unknown option", {"du", kSampleUdid, "--bogus"}, 2, "tarnwick: unknown option '--bogus'"},
      {"--total with --svg",
       {"du", kSampleUdid, "--total", "--svg", "x.svg"},
       2,
       "tarnwick: --total and --svg cannot be combined"},
      {"--json with --svg",
       {"du", kSampleUdid, "--json", "--svg", "x.svg"},
       2,
       "tarnwick: --json and --svg cannot be combined"},
      {"--xml with --json",
       {"battery", kSampleUdid, "--xml", "--json"},
       2,
       "tarnwick: --json and --xml cannot be combined"},
      {"rm without a path", {"rm", kSampleUdid}, 2, "tarnwick: missing argument 'PATH'"},
  };
  for (const FailureRow& row : rows) expectFailure(row);
}

TEST(TarnwickFailures, EachCauseNamedInOneLine) {
  devicesim::DeviceDescription refusing = secondDevice();
  refusing.handshake_error = "InvalidHostID";
  devicesim::DeviceDescription relayless = sampleDevice();
  relayless.refused_services = {{"com.apple.mobile.diagnostics_relay", "InvalidService"},
                                {"com.apple.iosdiagnostics.relay", "InvalidService"}};
  VirtualDevices devices({relayless, refusing});
  TempDirectory directory;
  const std::string file = directory.path() + "/file";
  std::ofstream(file) << "x";
  const std::string attached = "attached: " + std::string(kSampleUdid) + ", " + refusing.udid;
  const std::vector<FailureRow> rows = {
      {"absent device",
       {"info", kAbsentUdid},
       1,
       "tarnwick: device " + kAbsentUdid + " is not attached; " + attached},
      {"absent device, battery",
       {"battery", kAbsentUdid},
       1,
       "tarnwick: device .* is not attached; .*"},
      {"lockdown refused",
       {"info", refusing.udid},
       1,
       "tarnwick: device " + refusing.udid +
           ": the device does not trust this computer: pair it and tap Trust on the device"},
      {"service did not start",
       {"battery", kSampleUdid},
       1,
       "tarnwick: the service com.apple.\\S+ of device " + std::string(kSampleUdid) +
           " did not start.*"},
      {"not a directory",
       {"sysdiagnose", kSampleUdid, file},
       1,
       "tarnwick: not a directory: " + file},
      {"no parent folder",
       {"sysdiagnose", kSampleUdid, directory.path() + "/a/b"},
       1,
       "tarnwick: no such directory: " + directory.path() + "/a"},
      {"icon into a file's folder",
       {"icon", kSampleUdid, kSampleIconBundle, file + "/i.png"},
       1,
       "tarnwick: not a directory: " + file},
      {"missing path",
       {"rm", kSampleUdid, "/Nowhere", "--yes"},
       1,
       "tarnwick: no such path on device " + std::string(kSampleUdid) + ": /Nowhere"},
      {"the whole tree",
       {"rm", kSampleUdid, "/"},
       1,
       "tarnwick: removing \"/\" would empty .*--yes.*"},
      {"the whole tree, empty path",
       {"rm", kSampleUdid, ""},
       1,
       "tarnwick: removing \"\" would .*"},
  };
  for (const FailureRow& row : rows) expectFailure(row);
}

TEST(TarnwickFailures, PermissionDeniedNamesTheFolder) {
  TempDirectory directory;
  const std::string locked = directory.path() + "/locked";
  mkdir(locked.c_str(), 0555);
  chmod(directory.path().c_str(), 0755);
  ProgramOptions nobody;
  nobody.asNobody = getuid() == 0;  // root may write anywhere
  if (nobody.asNobody && !nobodyCanRunTarnwick()) {
    GTEST_SKIP() << "the user nobody cannot reach a copy of the program in the temporary folder";
  }
  expectFailure({"unwritable folder",
                 {"sysdiagnose", kSampleUdid, locked},
                 1,
                 "tarnwick: permission denied: " + locked},
                nobody);
}

TEST(TarnwickFailures, NoUsbmuxdNamesTheSocket) {
  pointAtMissingDaemon();
  const std::string address = getenv("USBMUXD_SOCKET_ADDRESS");
  const std::string socket = address.substr(address.find(':') + 1);
  expectFailure({"no usbmuxd",
                 {"list"},
                 1,
                 "tarnwick: cannot reach usbmuxd at " + socket +
                     " \\(USBMUXD_SOCKET_ADDRESS\\): no such socket.*"});
  expectFailure({"no usbmuxd, a device command",
                 {"info", kSampleUdid},
                 1,
                 "tarnwick: cannot reach usbmuxd at " + socket + " .*"});
}

// A watch of two hosts tells each host's devices, each line naming its host.
TEST(TarnwickHosts, WatchOfTwoHostsNamesEachLinesHost) {
  TwoHosts hosts;
  const std::string a = hosts.unixAddress(), b = hosts.tcpAddress();
  int output[2];
  ASSERT_EQ(pipe2(output, O_CLOEXEC), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(output[1], STDOUT_FILENO);
    execl(TW_TARNWICK_PROGRAM, TW_TARNWICK_PROGRAM, "watch", "--json", "--host", a.c_str(),
          "--host", b.c_str(), nullptr);
    _exit(127);
  }
  close(output[1]);
  FILE* reader = fdopen(output[0], "r");
  std::set<std::string> lines;
  char line[512];
  while (lines.size() < 2 && fgets(line, sizeof line, reader)) lines.insert(line);
  kill(pid, SIGINT);
  int status = 0;
  waitpid(pid, &status, 0);
  fclose(reader);
  const auto attached = [](const std::string& host, const std::string& udid) {
    return "{\"host\":\"" + host + "\",\"event\":\"attached\",\"udid\":\"" + udid +
           "\",\"connection\":\"usb\"}\n";
  };
  EXPECT_EQ(lines,
            (std::set<std::string>{attached(a, kSampleUdid), attached(b, secondDevice().udid)}));
}

TEST(TarnwickHosts, ListOfTwoHostsNamesEachDevicesHost) {
  TwoHosts hosts;
  const std::string a = hosts.unixAddress(), b = hosts.tcpAddress();
  const std::string ipad = secondDevice().udid;
  const std::vector<std::string> table = linesOf(succeeds({"--host", a, "list", "--host", b}).out);
  ASSERT_EQ(table.size(), 3u);
  EXPECT_TRUE(std::regex_match(table[0], std::regex("HOST +UDID +NAME +MODEL +VERSION +TRUST")));
  EXPECT_EQ(table[1].rfind(a + " ", 0), 0u) << table[1];
  EXPECT_NE(table[1].find(kSampleUdid), std::string::npos) << table[1];
  EXPECT_EQ(table[2].rfind(b + " ", 0), 0u) << table[2];
  EXPECT_NE(table[2].find(ipad), std::string::npos) << table[2];
  const std::string json = succeeds({"list", "--host", a, "--host", b, "--json"}).out;
  EXPECT_EQ(jq(json, "[.[] | [.host, .udid, .model]]", false),
            "[[\"" + a + "\",\"" + kSampleUdid + "\",\"iPhone9,1\"],[\"" + b + "\",\"" + ipad +
                "\",\"iPad4,1\"]]");
  // One host: the table and JSON as without --host.
  const std::vector<std::string> one = linesOf(succeeds({"list", "--host", b}).out);
  ASSERT_EQ(one.size(), 2u);
  EXPECT_TRUE(std::regex_match(one[0], std::regex("UDID +NAME +MODEL +VERSION +TRUST")));
  EXPECT_EQ(jq(succeeds({"--host", b, "list", "--json"}).out, ".[0] | keys", false),
            "[\"model\",\"name\",\"systemVersion\",\"trust\",\"udid\"]");
}

// The devices of the hosts that answer are listed all the same; each one that does not is a line.
TEST(TarnwickHosts, AHostThatDoesNotAnswerFailsTheListAfterTheOthers) {
  TwoHosts hosts;
  TempDirectory nowhere;
  const std::string missing = "UNIX:" + nowhere.path() + "/none";
  const ProgramRun run = runTarnwick({"list", "--host", hosts.tcpAddress(), "--host", missing});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(linesOf(run.out).size(), 2u) << run.out;
  EXPECT_NE(run.out.find(secondDevice().udid), std::string::npos) << run.out;
  const std::vector<std::string> lines = linesOf(run.err);
  ASSERT_EQ(lines.size(), 1u) << run.err;
  EXPECT_EQ(lines[0], "tarnwick: usbmuxd cannot be reached at " + missing +
                          "; start usbmuxd, or set USBMUXD_SOCKET_ADDRESS to where it listens");
}

TEST(TarnwickHosts, OtherCommandsTakeOneHost) {
  TwoHosts hosts;
  const std::string ipad = secondDevice().udid;
  const std::string info = succeeds({"--host", hosts.tcpAddress(), "info", ipad, "--json"}).out;
  EXPECT_EQ(jq(info, ".UniqueDeviceID"), "\"" + ipad + "\"");
  EXPECT_EQ(jq(succeeds({"info", kSampleUdid, "--host", hosts.unixAddress(), "--json"}).out,
               ".ProductType"),
            "\"iPhone9,1\"");
  const std::vector<FailureRow> rows = {
      {"two hosts for info",
       {"--host", hosts.unixAddress(), "--host", hosts.tcpAddress(), "info", ipad},
       2,
       "tarnwick: --host is given 2 times; info takes one host"},
      {"not an address",
       {"--host", "lab-host", "list"},
       2,
       "tarnwick: --host: Not a usbmuxd address, it is neither UNIX:/path nor host:port: "
       "\"lab-host\" \\(write UNIX:/path/to/socket or host:port\\)"},
      {"a relative socket",
       {"list", "--host", "UNIX:usbmuxd"},
       2,
       "tarnwick: --host: Not a usbmuxd address, its socket path is not absolute: .*"},
  };
  for (const FailureRow& row : rows) expectFailure(row);
}

TEST(TarnwickProgram, VersionsOfTheProgramLibraryAndDeviceStack) {
  const std::vector<std::string> lines = linesOf(succeeds({"--version"}).out);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex("tarnwick [0-9]+\\.[0-9]+\\.[0-9]+")));
  EXPECT_EQ(lines[1], "libtarnwickdevice " + lines[0].substr(9));
  EXPECT_TRUE(std::regex_match(lines[2], std::regex("device stack .*: libimobiledevice [0-9.]+, "
                                                    "libplist [0-9.]+, libusbmuxd [0-9.]+")));
  EXPECT_TRUE(std::regex_match(lines[3], std::regex("worker confinement: no_new_privs(, landlock "
                                                    "ABI [0-9]+.*)?(, seccomp .*)?")))
      << lines[3];
}

TEST(TarnwickProgram, HelpAndCompletion) {
  const std::string help = succeeds({"--help"}).out;
  for (const char* command : {"list", "info", "battery", "apps", "icon", "layout", "du", "rm",
                              "sysdiagnose", "pair", "unpair"}) {
    EXPECT_TRUE(std::regex_search(help, std::regex("\n +" + std::string(command) + " ")))
        << command;
  }
  EXPECT_TRUE(std::regex_search(help, std::regex("Exit status:")));
  const std::string completion = succeeds({"generate-completion"}).out;
  EXPECT_NE(completion.find("complete -F"), std::string::npos);
  EXPECT_NE(completion.find("sysdiagnose"), std::string::npos);
}

TEST(TarnwickProgram, VerboseShowsTheLibrarysLinesOnStandardError) {
  VirtualDevices devices({sampleDevice()});
  const ProgramRun quiet = runTarnwick({"list", "--json"});
  const ProgramRun verbose = runTarnwick({"list", "--json", "--verbose"});
  EXPECT_EQ(quiet.err, "");
  EXPECT_EQ(verbose.out, quiet.out);
  EXPECT_NE(verbose.err, "");
}

}  // namespace
}  // namespace tw_test
