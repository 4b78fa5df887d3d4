// tarnwick sysdiagnose as a user sees it: one line per archive off a terminal; on a terminal of 80
// columns one bar, redrawn in place and never wider than the terminal; after Ctrl-C a clean line
// that says what was kept.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support/crash_reports.h"
#include "support/device_names.h"
#include "support/isolation.h"
#include "support/tarnwick_process.h"
#include "support/temp_directory.h"
#include "support/virtual_device.h"

namespace tw_test {
namespace {

// An archive of size bytes that costs no disk: a sparse file in the crash area.
void sparseArchive(CrashArea& area, const std::string& name, off_t size) {
  area.file(kSysdiagnoseFolder + name, "");
  const std::string path = area.root() + "/" + kSysdiagnoseFolder + name;
  const int fd = open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, size), 0);
  close(fd);
}

// What the terminal shows of each line: the text after its last carriage return, escape
// sequences left out; every piece of text written between two carriage returns; and the lines
// as the program meant them, each wrapped line joined with its continuations (lines that start
// with two spaces, which the wrap puts in front of them).
struct Screen {
  std::vector<std::string> lines;
  std::vector<std::string> pieces;
  std::vector<std::string> joined;
};

Screen screenOf(const std::string& output) {
  const std::string plain = std::regex_replace(output, std::regex("\x1b\\[[0-9;]*[A-Za-z]"), "");
  Screen screen;
  for (std::string line : linesOf(plain)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();  // the terminal's own CR LF
    size_t start = 0;
    for (size_t cr = line.find('\r'); cr != std::string::npos; cr = line.find('\r', start)) {
      screen.pieces.push_back(line.substr(start, cr - start));
      start = cr + 1;
    }
    screen.pieces.push_back(line.substr(start));
    screen.lines.push_back(line.substr(start));
  }
  for (const std::string& line : screen.lines) {
    if (line.rfind("  ", 0) == 0 && !screen.joined.empty()) {
      screen.joined.back() += line.substr(2);
    } else {
      screen.joined.push_back(line);
    }
  }
  return screen;
}

std::string archiveOf(const std::string& name) { return "sysdiagnose_" + name + ".tar.gz"; }
std::string unfinishedOf(const std::string& name) {
  return "sysdiagnose_IN_PROGRESS_" + name + ".tar.gz";
}

bool hasLineStarting(const std::vector<std::string>& lines, const std::string& start) {
  for (const std::string& line : lines) {
    if (line.rfind(start, 0) == 0) return true;
  }
  return false;
}

// A bar whose label is the whole name, padded to the label's width.
bool hasBarOf(const std::vector<std::string>& pieces, const std::string& name) {
  for (const std::string& piece : pieces) {
    if (piece.rfind(name, 0) != 0) continue;
    const size_t bar = piece.find(" [", name.size());
    if (bar != std::string::npos && piece.find_first_not_of(' ', name.size()) == bar + 1)
      return true;
  }
  return false;
}

TEST(TarnwickSysdiagnose, OneLinePerArchiveOffATerminal) {
  VirtualDevices devices({sampleDevice()});
  TempDirectory output;
  const ProgramRun run = runTarnwick({"sysdiagnose", kSampleUdid, output.path()});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.err, "");
  const std::vector<std::string> lines = linesOf(run.out);
  ASSERT_FALSE(lines.empty());
  std::smatch summary;
  ASSERT_TRUE(std::regex_match(lines.back(), summary,
                               std::regex("([0-9]+) archives? copied \\(([0-9.]+ [KM]iB)\\) in "
                                          "[0-9.]+ s")))
      << lines.back();
  int copied = 0;
  for (const std::string& line : lines) {
    if (std::regex_match(line, std::regex("copied \\S+  [0-9.]+ (B|KiB|MiB) in [0-9.]+ s")))
      ++copied;
    EXPECT_EQ(line.find('\r'), std::string::npos) << line;
  }
  EXPECT_EQ(std::to_string(copied), summary[1].str());
  EXPECT_FALSE(hostTree(output.path()).empty());
}

// A name longer than a line of 80 columns, as devices name an archive made for a support case.
const std::string kLongArchive =
    "sysdiagnose_2024.05.17_10-42-13+0200_iPhone-OS_iPhone_21F90_for_the_support_team_number_42"
    ".tar.gz";
const std::string kShortArchive =
    "sysdiagnose_2024.05.01_12-00-00-0800_iPhone-OS_iPhone_17D50.tar.gz";

// A name of wide characters, two columns each: 66 columns of CJK in 33 characters.
const std::string kWideArchive = "sysdiagnose_" + [] {
  std::string wide;
  for (int i = 0; i < 33; ++i) wide += "\xe7\x85\xa7";  // 照
  return wide;
}() + ".tar.gz";

// The columns a line of ASCII, "…" and CJK takes: a column per UTF-8 sequence, two for one of
// the CJK blocks (lead bytes 0xe3 to 0xe9: U+3000 to U+9FFF).
size_t columnsOf(const std::string& text) {
  size_t columns = 0;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte & 0xc0) != 0x80) columns += byte >= 0xe3 && byte <= 0xe9 ? 2 : 1;
  }
  return columns;
}

// The whole line that the pull wrapped, the name's regex characters taken as they are.
bool hasCopiedLine(const std::vector<std::string>& joined, const std::string& path,
                   const std::string& size) {
  const std::regex line("copied " + std::regex_replace(path, std::regex("[.+]"), "\\$&") + " *" +
                        std::regex_replace(size, std::regex("[.]"), "\\$&") + " in .*");
  return std::any_of(joined.begin(), joined.end(),
                     [&](const std::string& text) { return std::regex_match(text, line); });
}

bool isBar(const std::string& piece) {
  return piece.find(" [") != std::string::npos && piece.find(" left") != std::string::npos;
}

TEST(TarnwickSysdiagnose, OneBarThatFitsAnEightyColumnTerminal) {
  CrashArea area;
  sparseArchive(area, kShortArchive, off_t(64) << 20);
  sparseArchive(area, "older/" + kLongArchive, off_t(24) << 20);
  sparseArchive(area, "older/" + kWideArchive, off_t(1) << 20);
  // A link of 200 MB/s: the copy takes about half a second, a few of the bar's redraws (one every
  // 100 ms), however fast the host copies.
  VirtualDevices devices({withLink(crashReportDevice(area.root()), {200'000'000, {}})});
  TempDirectory output;
  const TerminalRun run =
      runTarnwickOnTerminal({"sysdiagnose", kSampleUdid, output.path() + "/pulled"}, 80);
  EXPECT_EQ(run.exitCode, 0) << run.output;
  const Screen screen = screenOf(run.output);
  std::set<size_t> barWidths;
  int bars = 0;
  bool longLabelCut = false;
  for (const std::string& piece : screen.pieces) {
    EXPECT_LT(columnsOf(piece), 80u) << piece;
    if (!isBar(piece)) continue;
    ++bars;
    barWidths.insert(columnsOf(piece));
    if (piece.find("\xe2\x80\xa6 [") != std::string::npos) longLabelCut = true;
  }
  EXPECT_GT(bars, 2) << "the bar was redrawn as the copy went on:\n" << run.output;
  EXPECT_EQ(barWidths.size(), 1u) << "every redraw as wide as the first:\n" << run.output;
  EXPECT_TRUE(longLabelCut) << "a label too long for its field ends in an ellipsis:\n"
                            << run.output;
  for (const std::string& line : screen.lines) {
    EXPECT_EQ(line.find(" left"), std::string::npos) << "a bar stayed on the screen: " << line;
  }
  ASSERT_FALSE(screen.joined.empty()) << run.output;
  for (const auto& [path, size] :
       std::vector<std::pair<std::string, std::string>>{{"older/" + kLongArchive, "24.0 MiB"},
                                                        {"older/" + kWideArchive, "1.0 MiB"},
                                                        {kShortArchive, "64.0 MiB"}}) {
    EXPECT_TRUE(hasCopiedLine(screen.joined, path, size))
        << "the whole name and its folder, wrapped: " << path << "\n"
        << run.output;
  }
  EXPECT_TRUE(std::regex_match(screen.joined.back(),
                               std::regex("3 archives copied \\(89\\.0 MiB\\) in .*")));
}

// As with `tarnwick sysdiagnose ... | tee log`: the lines, whole and unwrapped, go down the pipe;
// the bar goes to standard error, the terminal. --json keeps the pipe to its objects, and --quiet
// shows nothing at all.
TEST(TarnwickSysdiagnose, TheBarGoesToTheTerminalWhenOutputIsAPipe) {
  CrashArea area;
  area.file(kSysdiagnoseFolder + kShortArchive, pattern(3000, "short"));
  area.file(std::string(kSysdiagnoseFolder) + "older/" + kLongArchive, pattern(5000, "long"));
  {
    VirtualDevices devices({crashReportDevice(area.root())});
    TempDirectory output;
    const PipedTerminalRun run =
        runTarnwickPipedOnTerminal({"sysdiagnose", kSampleUdid, output.path()}, 80);
    EXPECT_EQ(run.exitCode, 0) << run.out << run.terminal;
    EXPECT_EQ(run.out.find_first_of("\r\x1b"), std::string::npos) << run.out;
    EXPECT_TRUE(hasLineStarting(linesOf(run.out), "copied older/" + kLongArchive + "  4.9 KiB in "))
        << run.out;
    const Screen terminal = screenOf(run.terminal);
    EXPECT_TRUE(std::any_of(terminal.pieces.begin(), terminal.pieces.end(), isBar)) << run.terminal;
    EXPECT_EQ(run.terminal.find("copied"), std::string::npos) << run.terminal;
  }
  {
    VirtualDevices devices({crashReportDevice(area.root())});
    TempDirectory output;
    const PipedTerminalRun run =
        runTarnwickPipedOnTerminal({"sysdiagnose", "--json", kSampleUdid, output.path()}, 80);
    EXPECT_EQ(run.exitCode, 0) << run.out << run.terminal;
    EXPECT_EQ(jq(run.out, "select(.type == \"summary\") | .copied"), "2") << run.out;
    EXPECT_NE(run.terminal.find(" left"), std::string::npos) << run.terminal;
  }
  {
    VirtualDevices devices({crashReportDevice(area.root())});
    TempDirectory output;
    const TerminalRun run =
        runTarnwickOnTerminal({"sysdiagnose", "--quiet", kSampleUdid, output.path()}, 80);
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(run.output.find_first_not_of("\r\n"), std::string::npos) << run.output;
    EXPECT_EQ(hostTree(output.path()).count("older/" + kLongArchive), 1u);
  }
}

// One object per line for each archive, then the totals: what was copied where, and what stays on
// the device and why.
TEST(TarnwickSysdiagnose, JsonGivesEachArchiveAndTheTotals) {
  CrashArea area;
  area.file(kSysdiagnoseFolder + kShortArchive, pattern(3000, "short"));
  area.file(std::string(kSysdiagnoseFolder) + "older/" + kLongArchive, pattern(5000, "long"));
  area.file(kSysdiagnoseFolder + unfinishedOf("2024.05.18"), "");
  area.file(std::string(kSysdiagnoseFolder) + "notes.txt", "not an archive");
  VirtualDevices devices({crashReportDevice(area.root())});
  TempDirectory output;
  const ProgramRun run = runTarnwick({"sysdiagnose", "--json", kSampleUdid, output.path()});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.err, "");
  std::string array = "[";
  for (const std::string& line : linesOf(run.out)) array += (array.size() > 1 ? "," : "") + line;
  array += "]";
  const std::string device = "/DiagnosticLogs/sysdiagnose/";
  const struct {
    std::string filter;
    std::string expected;
  } checks[] = {
      {"map(.type)", R"(["archive","archive","archive","summary"])"},
      {"map(select(.outcome == \"copied\") | [.subfolder, .name, .bytes]) | sort",
       R"([["","sysdiagnose_2024.05.01_12-00-00-0800_iPhone-OS_iPhone_17D50.tar.gz",3000],)"
       R"(["older/",")" +
           kLongArchive + R"(",5000]])"},
      {"map(select(.subfolder == \"older/\")) | .[0] | [.devicePath, .hostPath, .reason]",
       "[\"" + device + "older/" + kLongArchive + "\",\"" + output.path() + "/older/" +
           kLongArchive + "\",null]"},
      {"map(select(.outcome == \"skipped\") | [.name, .reason, .subfolder])",
       R"([["sysdiagnose_IN_PROGRESS_2024.05.18.tar.gz","unfinished",null]])"},
      {"last | [.copied, .skipped, .bytes, .interrupted, .folder]",
       "[2,1,8000,false,\"" + output.path() + "\"]"},
  };
  for (const auto& check : checks) {
    EXPECT_EQ(jq(array, check.filter), check.expected) << check.filter << "\n" << run.out;
  }
  EXPECT_EQ(hostTree(output.path()).count("older/" + kLongArchive), 1u);
}

TEST(TarnwickSysdiagnose, CtrlCLeavesACleanLineAndSaysWhatWasKept) {
  CrashArea area;
  const std::string small = "sysdiagnose_2024.04.01_12-00-00-0800_iPhone-OS_iPhone_17D50.tar.gz";
  const std::string big = "sysdiagnose_2024.05.01_12-00-00-0800_iPhone-OS_iPhone_17D50.tar.gz";
  sparseArchive(area, "a/" + small, off_t(1) << 20);
  sparseArchive(area, "b/" + big, off_t(1) << 30);  // seconds, where Ctrl-C comes at once
  VirtualDevices devices({crashReportDevice(area.root())});
  TempDirectory output;
  const TerminalRun run = runTarnwickOnTerminal(
      {"sysdiagnose", kSampleUdid, output.path()}, 80, [&](const std::string& sofar) {
        // The bar of the big archive, after the small one's line.
        const size_t small = sofar.find(" 1.0 MiB in ");
        return small != std::string::npos && sofar.find(" left", small) != std::string::npos
                   ? "\x03"
                   : "";
      });
  EXPECT_EQ(run.exitCode, 130) << run.output;
  const Screen screen = screenOf(run.output);
  ASSERT_GE(screen.joined.size(), 2u) << run.output;
  EXPECT_EQ(screen.joined[screen.joined.size() - 2], "not finished, stays on the device: " + big)
      << run.output;
  for (const std::string& line : screen.lines) EXPECT_LT(line.size(), 80u) << line;
  EXPECT_TRUE(std::regex_match(screen.joined.back(),
                               std::regex("interrupted: kept 1 archive \\(1\\.0 MiB\\) in .*")))
      << run.output;
  const auto host = hostTree(output.path());
  EXPECT_EQ(host.count("a/" + small), 1u);
  EXPECT_EQ(host.count("b/" + big), 0u) << "no final name for an unfinished copy";
  EXPECT_EQ(host.count("b/" + big + ".partial"), 0u) << "its temporary is gone";
  EXPECT_EQ(deviceCrashReports(kSampleUdid).count("/DiagnosticLogs/sysdiagnose/b/" + big), 1u);
}

// The device reports a larger size than it serves, so the copy falls short and the archive stays.
TEST(TarnwickSysdiagnose, AnArchiveNotSavedFailsTheCommandWithItsCause) {
  CrashArea area;
  const std::string name = "sysdiagnose_2024.04.01_12-00-00-0800_iPhone-OS_iPhone_17D50.tar.gz";
  const std::string whole = "sysdiagnose_2024.04.02_12-00-00-0800_iPhone-OS_iPhone_17D50.tar.gz";
  const std::string folder = kSysdiagnoseFolder;
  area.file(folder + name, pattern(5000, "short"));
  area.file(folder + whole, pattern(5000, "whole"));
  VirtualDevices devices({crashReportDevice(
      area.root(),
      "<key>/" + folder + name + "</key><dict><key>Size</key><integer>9000</integer></dict>")});
  TempDirectory output;
  const ProgramRun run = runTarnwick({"sysdiagnose", kSampleUdid, output.path()});
  EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
  EXPECT_EQ(run.err, "tarnwick: 1 of 2 archives could not be saved into " + output.path() +
                         " (see the lines above); they stay on the device\n");
  const auto host = hostTree(output.path());
  EXPECT_EQ(host.count(name), 0u);
  EXPECT_EQ(host.count(whole), 1u);
  EXPECT_EQ(deviceCrashReports(kSampleUdid).count("/" + folder + name), 1u);
}

// Links and files the user has where the pull would write: a link where the device has a folder,
// a link under an archive's final name and under its temporary's, and an older file of an
// archive's name in another folder. The command counts and names only what this pull saved; what
// it could not write stays on the device, and nothing outside the folder is written.
TEST(TarnwickSysdiagnose, PlantedLinksAreNotCountedAsSaved) {
  const std::string folder = kSysdiagnoseFolder;
  const std::string toLink = "sysdiagnose_final.tar.gz";
  const std::string toPartial = "sysdiagnose_partial.tar.gz";
  const std::string whole = "sysdiagnose_ok.tar.gz";
  for (const bool inProcess : {false, true}) {
    SCOPED_TRACE(inProcess ? "in-process" : "in the worker");
    CrashArea area;
    area.file(folder + "docs/sysdiagnose_evil.tar.gz", pattern(3000, "evil"));
    area.file(folder + toLink, pattern(3000, "final"));
    area.file(folder + toPartial, pattern(3000, "partial"));
    area.file(folder + whole, pattern(3000, "whole"));
    area.link(folder + "notes.txt", whole);
    VirtualDevices devices({crashReportDevice(area.root())});
    const Isolation isolation(inProcess);
    TempDirectory temp;
    const std::string out = temp.path() + "/out";
    std::filesystem::create_directories(out + "/older");
    std::filesystem::create_directories(temp.path() + "/elsewhere");
    std::ofstream(temp.path() + "/victim") << "untouched";
    std::ofstream(out + "/notes.txt") << "the user's notes";
    std::ofstream(out + "/older/" + toLink) << "an earlier pull's copy";
    std::filesystem::create_symlink("../elsewhere", out + "/docs");
    std::filesystem::create_symlink("../victim", out + "/" + toLink);
    std::filesystem::create_symlink("../victim", out + "/" + toPartial + ".partial");

    const ProgramRun run = runTarnwick({"sysdiagnose", "--verbose", kSampleUdid, out});
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    // In-process the library's own lines reach standard output too; its lines are not the
    // command's.
    std::vector<std::string> lines;
    for (const std::string& line : linesOf(run.out)) {
      if (line.rfind("Skipping '", 0) != 0 && line.rfind("Link: ", 0) != 0 &&
          line.rfind("Unable to open local file", 0) != 0) {
        lines.push_back(line);
      }
    }
    ASSERT_EQ(lines.size(), 4u) << run.out;
    EXPECT_EQ(lines[0], "not copied, stays on the device: " + toLink);
    EXPECT_TRUE(hasLineStarting({lines[1]}, "copied " + whole + "  ")) << lines[1];
    EXPECT_TRUE(hasLineStarting({lines[2]}, "copied " + toPartial + "  ")) << lines[2];
    EXPECT_TRUE(std::regex_match(lines[3], std::regex("2 archives copied \\(5\\.9 KiB\\) in .*")))
        << lines[3];
    EXPECT_NE(
        (run.out + run.err).find("Skipping '" + out + "/docs': it is not a folder on the host\n"),
        std::string::npos)
        << run.out << run.err;
    EXPECT_NE(run.err.find("tarnwick: 1 of 3 archives could not be saved into " + out +
                           " (see the lines above); they stay on the device\n"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(fileContent(temp.path() + "/victim"), "untouched");
    EXPECT_TRUE(std::filesystem::is_empty(temp.path() + "/elsewhere"));
    EXPECT_EQ(fileContent(out + "/notes.txt"), "the user's notes");
    EXPECT_EQ(fileContent(out + "/older/" + toLink), "an earlier pull's copy");
    EXPECT_TRUE(std::filesystem::is_symlink(out + "/" + toLink));
    const std::set<std::string> device = deviceCrashReports(kSampleUdid);
    EXPECT_EQ(device.count("/" + folder + "docs/sysdiagnose_evil.tar.gz"), 1u);
    EXPECT_EQ(device.count("/" + folder + toLink), 1u);
    EXPECT_EQ(device.count("/" + folder + whole), 0u);
  }
}

// An archive per name, and for each crafted name an unfinished one the pull leaves alone.
CrashArea& withNamedArchives(CrashArea& area, const std::vector<DeviceName>& names) {
  for (const DeviceName& name : names) {
    area.file(kSysdiagnoseFolder + archiveOf(name.device), pattern(3000, name.what));
  }
  for (const DeviceName& name : hostileNames()) {
    area.file(kSysdiagnoseFolder + unfinishedOf(name.device), "");
  }
  return area;
}

TEST(TarnwickSysdiagnose, ArchiveNamesPrintEscapedInTheirLines) {
  const std::vector<DeviceName> names = allDeviceNames();
  CrashArea area;
  VirtualDevices devices({crashReportDevice(withNamedArchives(area, names).root())});
  TempDirectory output;
  const ProgramRun run = runTarnwick({"sysdiagnose", kSampleUdid, output.path()});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(rawControlIn(run.out), "");
  const std::vector<std::string> lines = linesOf(run.out);
  EXPECT_EQ(lines.size(), names.size() + hostileNames().size() + 1) << run.out;
  const auto host = hostTree(output.path());
  for (const DeviceName& name : names) {
    SCOPED_TRACE(name.what);
    EXPECT_TRUE(hasLineStarting(lines, "copied " + archiveOf(name.shown) + "  ")) << run.out;
    EXPECT_EQ(host.count(archiveOf(name.device)), 1u) << "saved under the device's own name";
  }
  for (const DeviceName& name : hostileNames()) {
    EXPECT_TRUE(
        hasLineStarting(lines, "left on the device, unfinished: " + unfinishedOf(name.shown)))
        << name.what << "\n"
        << run.out;
  }
  EXPECT_EQ(lines.back().rfind(std::to_string(names.size()) + " archives copied", 0), 0u);
}

// The library's console lines quote the names it passes over, escaped (a line feed in a name
// included); --verbose shows them as the library printed them.
TEST(TarnwickSysdiagnose, ArchiveNamesPrintEscapedInTheLibrarysLines) {
  const std::vector<DeviceName> names = hostileNames();
  CrashArea area;
  for (const DeviceName& name : names) {
    area.file(kSysdiagnoseFolder + archiveOf(name.device) + ".partial", "");
  }
  VirtualDevices devices({crashReportDevice(area.root())});
  TempDirectory output;
  const ProgramRun run = runTarnwick({"sysdiagnose", "--verbose", kSampleUdid, output.path()});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(rawControlIn(run.err), "");
  for (const DeviceName& name : names) {
    EXPECT_NE(run.err.find("'" + archiveOf(name.shown) + ".partial'"), std::string::npos)
        << name.what << "\n"
        << run.err;
  }
}

// On a narrow terminal the bar cuts the escaped name to fit; on a wide one it shows it whole.
// Only the program's own sequences (a carriage return, erase to the line's end) drive the
// terminal.
TEST(TarnwickSysdiagnose, ArchiveNamesPrintEscapedInTheBarOnATerminal) {
  for (const int columns : {80, 200}) {
    SCOPED_TRACE(columns);
    CrashArea area;
    VirtualDevices devices({crashReportDevice(withNamedArchives(area, hostileNames()).root())});
    TempDirectory output;
    const TerminalRun run =
        runTarnwickOnTerminal({"sysdiagnose", kSampleUdid, output.path()}, columns);
    EXPECT_EQ(run.exitCode, 0) << run.output;
    const std::string ownSequencesOut = std::regex_replace(run.output, std::regex("\x1b\\[K"), "");
    EXPECT_EQ(rawControlIn(ownSequencesOut, "\r\n"), "") << run.output;
    const Screen screen = screenOf(run.output);
    for (const std::string& piece : screen.pieces) {
      if (piece.find(" left") != std::string::npos || piece.rfind("copied ", 0) == 0) {
        EXPECT_LT(piece.size(), size_t(columns)) << "the bar and the lines fit:\n" << piece;
      }
    }
    if (columns < 200) continue;
    for (const DeviceName& name : hostileNames()) {
      SCOPED_TRACE(name.what);
      EXPECT_TRUE(hasBarOf(screen.pieces, archiveOf(name.shown))) << run.output;
      EXPECT_TRUE(hasLineStarting(screen.joined, "copied " + archiveOf(name.shown) + "  "))
          << run.output;
    }
  }
}

}  // namespace
}  // namespace tw_test
