// The copy-and-remove walk through transferSysDiagnose, over crash report areas built for each
// case: what is copied, what stays on the device, what the listener and the console see.
#include <DeviceBattery.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fake_jvm.h"
#include "support/crash_reports.h"
#include "support/isolation.h"
#include "support/other_user.h"
#include "support/stdout_capture.h"
#include "support/virtual_device.h"
#include "transfer_harness.h"

namespace fakejni {
namespace {

using tw_test::CrashArea;
using tw_test::kSampleUdid;
using tw_test::pattern;
using Lines = std::vector<std::string>;
using Paths = std::set<std::string>;

const std::string kFolder = tw_test::kSysdiagnoseFolder;            // relative to the area's root
const std::string kDeviceFolder = "/" + kFolder;                    // as the device lists it
const std::string kWalkedFolder = "./DiagnosticLogs/sysdiagnose/";  // as the walk names it

struct TransferRun {
  jint result = 0;
  Lines events;  // after "percent 0" and "Copying diagnostic files..."
  Lines lines;
  std::map<std::string, std::string> host;  // below the output directory
  Paths device;                             // below the diagnostic folder, after the run
};

// What the call gave: its result, console lines and listener events, and the fake JNIEnv's state.
struct CallRecord {
  jint result = 0;
  Lines lines;
  Lines events;
  bool clean = false;
  bool exceptionPending = true;
};

CallRecord callTransfer(const std::string& output) {
  FakeJvm jvm;
  const jobject listener = progressListener(jvm);
  CallRecord call;
  {
    tw_test::StdoutCapture capture;
    call.result = runTransfer(jvm, kSampleUdid, output, listener);
    call.lines = capture.lines();
  }
  call.clean = jvm.clean();
  call.exceptionPending = jvm.exceptionPending();
  call.events = listenerEvents(jvm, listener);
  return call;
}

// A record as lines of text, for a call made in a child process: no line of the call holds a
// line end.
std::string recordText(const CallRecord& call) {
  std::string text = std::to_string(call.result) + "\n" + (call.clean ? "1" : "0") + "\n" +
                     (call.exceptionPending ? "1" : "0") + "\n";
  for (const Lines* part : {&call.lines, &call.events}) {
    text += std::to_string(part->size()) + "\n";
    for (const std::string& line : *part) text += line + "\n";
  }
  return text;
}

CallRecord recordOf(const std::string& text) {
  std::istringstream in(text);
  CallRecord call;
  int clean = 0, pending = 1;
  in >> call.result >> clean >> pending;
  call.clean = clean == 1;
  call.exceptionPending = pending == 1;
  for (Lines* part : {&call.lines, &call.events}) {
    size_t count = 0;
    in >> count;
    in.ignore(1);
    part->resize(count);
    for (std::string& line : *part) std::getline(in, line);
  }
  return call;
}

// The call in a child process that has become nobody, whom a folder's permissions bind as they
// bind no root; it reaches the device through its shared socket and starts a copy of the worker
// in a folder that nobody can enter, wherever the checkout is.
CallRecord callTransferAsNobody(tw_test::VirtualDevices& devices, const std::string& output) {
  devices.shareWithOtherUsers();
  tw_test::SharedCopies copies;
  const std::string worker = copies.add(std::getenv("TARNWICK_WORKER"), "tarnwick-worker");
  if (!tw_test::nobodyCanRead({worker}, true)) {
    ADD_FAILURE() << "the user nobody cannot run a copy of the worker in " << copies.folder();
    return {};
  }
  const tw_test::ChildRun child = tw_test::runAsNobody([&] {
    setenv("TARNWICK_WORKER", worker.c_str(), 1);
    return recordText(callTransfer(output));
  });
  EXPECT_TRUE(child.passed) << "the call as nobody failed";
  return recordOf(child.text);
}

// One transfer from a device serving the area into output, checked for a clean ledger and
// closed connections; made as nobody when the test runs as root and asNobody is set.
TransferRun transfer(const CrashArea& area, const std::string& rules, const std::string& output,
                     bool asNobody = false) {
  tw_test::VirtualDevices devices({tw_test::crashReportDevice(area.root(), rules)});
  const CallRecord call = asNobody && tw_test::runningAsRoot()
                              ? callTransferAsNobody(devices, output)
                              : callTransfer(output);
  EXPECT_TRUE(call.clean);
  EXPECT_FALSE(call.exceptionPending);
  EXPECT_TRUE(devices.allClosed());
  TransferRun run;
  run.result = call.result;
  run.lines = call.lines;
  run.events = call.events;
  if (run.events.size() >= 2 && run.events[0] == "percent 0" &&
      run.events[1] == "message Copying diagnostic files...") {
    run.events.erase(run.events.begin(), run.events.begin() + 2);
  } else {
    ADD_FAILURE() << "the transfer did not begin with 0 % and its opening message";
  }
  run.host = tw_test::hostTree(output);
  for (const std::string& path : tw_test::deviceCrashReports(kSampleUdid)) {
    if (path.rfind(kDeviceFolder, 0) == 0) run.device.insert(path.substr(kDeviceFolder.size()));
  }
  return run;
}

// Every host file is a whole copy of the device file of its name (or of that name + ".synced").
void expectHostCopiesExact(const CrashArea& area, const TransferRun& run) {
  for (const auto& [path, content] : run.host) {
    if (content == "/") continue;
    const std::string device =
        tw_test::hostTree(area.root() + "/" + kFolder).count(path) ? path : path + ".synced";
    const auto source = tw_test::hostTree(area.root() + "/" + kFolder);
    ASSERT_TRUE(source.count(device)) << path << " has no device original";
    EXPECT_EQ(content, source.at(device)) << path << " differs from the device's file";
  }
}

struct WalkCase {
  const char* name;
  std::function<void(CrashArea&)> build;  // files below the diagnostic folder
  std::string rules;                      // CrashReportTree Paths, keys below the folder
  jint result;
  Lines events;
  Lines lines;   // "<out>" stands for the output directory
  Paths host;    // files and directories below the output directory
  Paths device;  // what is left below the diagnostic folder
};

std::string rule(const std::string& path, const std::string& content) {
  return "<key>" + kDeviceFolder + path + "</key><dict>" + content + "</dict>";
}

const std::string k1 = "sysdiagnose_1.tar.gz";
const std::string k2 = "sysdiagnose_2.tar.gz";
const std::string k3 = "sysdiagnose_3.tar.gz";

std::string deepFolders() {
  std::string folders;
  for (char letter = 'a'; letter < 'a' + 8; ++letter) folders += std::string(250, letter) + "/";
  return folders;
}
const std::string kDeepFolders = deepFolders();

// "a/b/" gives "a" and "a/b".
Paths pathsAlong(const std::string& folders) {
  Paths paths;
  for (size_t slash = folders.find('/'); slash != std::string::npos;
       slash = folders.find('/', slash + 1)) {
    paths.insert(folders.substr(0, slash));
  }
  return paths;
}

// For gtest's listings: the name, not the bytes (which hold padding).
void PrintTo(const WalkCase& c, std::ostream* out) { *out << c.name; }

const WalkCase kWalkCases[] = {
    {"CountsAddUpOverTheTree",
     [](CrashArea& area) {
       area.file(kFolder + k1, pattern(100, "1"));
       for (const char* name : {"A/sysdiagnose_a1", "A/sysdiagnose_a2", "B/sysdiagnose_b1",
                                "B/sysdiagnose_b2", "B/C/sysdiagnose_c1"}) {
         area.file(kFolder + name, pattern(100, name));
       }
     },
     "",
     6,
     {"message Copying sysdiagnose_a1 (size 0.00MB) ...",
      "message Copying sysdiagnose_a2 (size 0.00MB) ...",
      "message Copying sysdiagnose_c1 (size 0.00MB) ...",
      "message Copying sysdiagnose_b1 (size 0.00MB) ...",
      "message Copying sysdiagnose_b2 (size 0.00MB) ...",
      "message Copying sysdiagnose_1.tar.gz (size 0.00MB) ..."},
     {},
     {"A", "A/sysdiagnose_a1", "A/sysdiagnose_a2", "B", "B/C", "B/C/sysdiagnose_c1",
      "B/sysdiagnose_b1", "B/sysdiagnose_b2", k1},
     {}},
    {"SyncedEndingDroppedOnTheHostOnly",
     [](CrashArea& area) {
       area.file(kFolder + k1 + ".synced", pattern(100, "1"));
       area.file(kFolder + "sysdiagnose_2.syncedX", pattern(100, "2"));
     },
     "",
     2,
     {"message Copying sysdiagnose_1.tar.gz.synced (size 0.00MB) ...",
      "message Copying sysdiagnose_2.syncedX (size 0.00MB) ..."},
     {},
     {k1, "sysdiagnose_2.syncedX"},
     {}},
    // Both would be "sysdiagnose_1.tar.gz" on the host: the second copy would replace the first,
    // whose device file is gone by then.
    {"SyncedNameBesideItsPlainNameStays",
     [](CrashArea& area) {
       area.file(kFolder + k1, pattern(100, "plain"));
       area.file(kFolder + k1 + ".synced", pattern(100, "synced"));
     },
     "",
     1,
     {"message Copying sysdiagnose_1.tar.gz (size 0.00MB) ..."},
     {"Skipping 'sysdiagnose_1.tar.gz.synced': a file of its name without \".synced\" is beside "
      "it"},
     {k1},
     {k1 + ".synced"}},
    {"UnfinishedAndForeignEntriesStay",
     [](CrashArea& area) {
       area.file(kFolder + "IN_PROGRESS_sysdiagnose/" + k1, pattern(100, "1"));
       area.file(kFolder + "sysdiagnose_IN_PROGRESS.tar.gz", pattern(100, "2"));
       area.file(kFolder + "stackshot.ips", pattern(100, "3"));
     },
     "",
     0,
     {"message Skipping UNFINISHED file IN_PROGRESS_sysdiagnose",
      "message Skipping file stackshot.ips",
      "message Skipping UNFINISHED file sysdiagnose_IN_PROGRESS.tar.gz"},
     {},
     {},
     {"IN_PROGRESS_sysdiagnose", "IN_PROGRESS_sysdiagnose/" + k1, "stackshot.ips",
      "sysdiagnose_IN_PROGRESS.tar.gz"}},
    {"LinksRemovedWithTheirLine",
     [](CrashArea& area) {
       area.file(kFolder + k1, pattern(100, "1"));
       area.link(kFolder + "Latest", k1);
     },
     "",
     1,
     {"message Copying sysdiagnose_1.tar.gz (size 0.00MB) ..."},
     {"Link: <out>/Latest"},
     {k1},
     {}},
    {"PercentagesEveryFiftyChunksFromTheSecond",
     [](CrashArea& area) {
       area.file(kFolder + "sysdiagnose_a_one_chunk", pattern(65536, "a"));
       area.file(kFolder + "sysdiagnose_b_two_chunks", pattern(65537, "b"));
       area.file(kFolder + "sysdiagnose_c_60_chunks", pattern(60 * 65536, "c"));
       area.file(kFolder + "sysdiagnose_d_empty", "");
     },
     "",
     4,
     {"message Copying sysdiagnose_a_one_chunk (size 0.06MB) ...",
      "message Copying sysdiagnose_b_two_chunks (size 0.06MB) ...", "percent 100",
      "message Copying sysdiagnose_c_60_chunks (size 3.75MB) ...", "percent 3.33333",
      "percent 86.6667", "message Copying sysdiagnose_d_empty (size 0.00MB) ..."},
     {},
     {"sysdiagnose_a_one_chunk", "sysdiagnose_b_two_chunks", "sysdiagnose_c_60_chunks",
      "sysdiagnose_d_empty"},
     {}},
    {"OpenRefusalsLeaveTheFile",
     [](CrashArea& area) {
       area.file(kFolder + k1, pattern(100, "1"));
       area.file(kFolder + k2, pattern(100, "2"));
     },
     rule(k1, "<key>OpenError</key><integer>8</integer>") +
         rule(k2, "<key>OpenError</key><integer>10</integer>"),
     0,
     {"message Copying sysdiagnose_1.tar.gz (size 0.00MB) ...",
      "message Copying sysdiagnose_2.tar.gz (size 0.00MB) ..."},
     {"Unable to open device file '" + kWalkedFolder + k2 + "' (10). Skipping..."},
     {},
     {k1, k2}},
    {"SizeMismatchesKeepTheDeviceFile",
     [](CrashArea& area) {
       area.file(kFolder + k1, pattern(1000, "1"));
       area.file(kFolder + k2, pattern(1000, "2"));
       area.file(kFolder + k3, pattern(1000, "3"));
     },
     rule(k1, "<key>Size</key><integer>500</integer>") +
         rule(k2, "<key>Size</key><integer>2000</integer>") +
         // 4 GiB + 1000: a 32-bit comparison would take the 1000 bytes for the whole file.
         rule(k3, "<key>Size</key><integer>4294968296</integer>"),
     0,
     {"message Copying sysdiagnose_1.tar.gz (size 0.00MB) ...",
      "message Copying sysdiagnose_2.tar.gz (size 0.00MB) ...",
      "message Copying sysdiagnose_3.tar.gz (size 4096.00MB) ..."},
     {"File size mismatch. Skipping...", "File size mismatch. Skipping...",
      "File size mismatch. Skipping..."},
     {},
     {k1, k2, k3}},
    {"NoPercentageForAReportedSizeOfZero",
     [](CrashArea& area) { area.file(kFolder + k1, pattern(200000, "1")); },
     rule(k1, "<key>Size</key><integer>0</integer>"),
     0,
     {"message Copying sysdiagnose_1.tar.gz (size 0.00MB) ..."},
     {"File size mismatch. Skipping..."},
     {},
     {k1}},
    {"DroppedConnectionLosesNothing",
     [](CrashArea& area) {
       area.file(kFolder + k1, pattern(3 * 65536, "1"));
       area.file(kFolder + k2, pattern(100, "2"));
     },
     rule(k1, "<key>CloseAfterChunks</key><integer>2</integer>"),
     0,
     {"message Copying sysdiagnose_1.tar.gz (size 0.19MB) ...", "percent 66.6667"},
     {"File size mismatch. Skipping...",
      "Failed to read information for '" + kWalkedFolder + k2 + "'. Skipping..."},
     {},
     {k1, k2}},
    {"UnreadableInformationOnly",
     [](CrashArea& area) { area.file(kFolder + "IN_PROGRESS_" + k1, pattern(100, "1")); },
     rule("IN_PROGRESS_" + k1, "<key>InfoError</key><integer>8</integer>"),
     0,
     {},
     {"Failed to read information for '" + kWalkedFolder + "IN_PROGRESS_" + k1 + "'. Skipping..."},
     {},
     {"IN_PROGRESS_" + k1}},
    {"LoneLastKeyIgnored",
     [](CrashArea& area) { area.file(kFolder + k1, pattern(100, "1")); },
     // A lone "LinkTarget" would remove the file uncopied if it were taken for a pair.
     rule(k1, "<key>AppendInfo</key><array><string>LinkTarget</string></array>"),
     1,
     {"message Copying sysdiagnose_1.tar.gz (size 0.00MB) ..."},
     {},
     {k1},
     {}},
    {"HostNamesThatNameNoFilePassedOver",
     [](CrashArea& area) {
       for (const char* name : {".synced", "..synced", "...synced"}) {
         area.file(kFolder + name, pattern(100, name));
       }
     },
     "",
     0,
     {},
     {"Skipping '...synced': its name on the host would be empty, '.' or '..'",
      "Skipping '..synced': its name on the host would be empty, '.' or '..'",
      "Skipping '.synced': its name on the host would be empty, '.' or '..'"},
     {},
     {".synced", "..synced", "...synced"}},
    // Eight folders of 250 bytes: the archive's device path would be longer than 2048 bytes. The
    // folders are mirrored on the host and asked to be removed (they are not empty).
    {"PathsBeyondTheLimitPassedOver",
     [](CrashArea& area) { area.file(kFolder + kDeepFolders + "sysdiagnose_deep", "1"); },
     "",
     0,
     {},
     {"Skipping '" + kWalkedFolder + kDeepFolders +
      "sysdiagnose_deep': the path would be longer than 2048 bytes"},
     pathsAlong(kDeepFolders),
     [] {
       Paths device = pathsAlong(kDeepFolders);
       device.insert(kDeepFolders + "sysdiagnose_deep");
       return device;
     }()},
    // Devices send "LinkTarget" with "S_IFLNK": beside "S_IFREG" it makes no link, and the
    // archive is copied before it goes.
    {"LinkTargetOnARegularFileIsNoLink",
     [](CrashArea& area) { area.file(kFolder + k1, pattern(100, "1")); },
     rule(k1, "<key>AppendInfo</key><array><string>LinkTarget</string><string>" + k2 +
                  "</string></array>"),
     1,
     {"message Copying sysdiagnose_1.tar.gz (size 0.00MB) ..."},
     {},
     {k1},
     {}},
    // The copy is whole on the host, so it counts; the line says that the device still has it.
    {"FailedRemovalOfACopiedArchiveIsReported",
     [](CrashArea& area) { area.file(kFolder + k1, pattern(100, "1")); },
     rule(k1, "<key>RemoveError</key><integer>10</integer>"),
     1,
     {"message Copying sysdiagnose_1.tar.gz (size 0.00MB) ..."},
     {"Copied '" + kWalkedFolder + k1 + "', but could not remove it from the device (10)"},
     {k1},
     {k1}},
    {"OpenStatusOutsideTheEnumeration",
     [](CrashArea& area) { area.file(kFolder + k1, pattern(100, "1")); },
     rule(k1, "<key>OpenError</key><integer>774766638</integer>"),
     0,
     {"message Copying sysdiagnose_1.tar.gz (size 0.00MB) ..."},
     {"Unable to open device file '" + kWalkedFolder + k1 + "' (774766638). Skipping..."},
     {},
     {k1}},
    // The name is kept for the copies in progress, so a device file of it is not copied.
    {"TemporaryNameNotCopied",
     [](CrashArea& area) {
       area.file(kFolder + k1 + ".partial", pattern(100, "1"));
       area.file(kFolder + k2 + ".partial.synced", pattern(100, "2"));
     },
     "",
     0,
     {},
     {"Skipping '" + k1 + ".partial': a name ending in \".partial\" is a temporary copy's",
      "Skipping '" + k2 + ".partial.synced': a name ending in \".partial\" is a temporary copy's"},
     {},
     {k1 + ".partial", k2 + ".partial.synced"}},
    {"NoDiagnosticFolder",
     [](CrashArea& area) { area.directory("DiagnosticLogs"); },
     "",
     0,
     {},
     {"WARNING: No device device directory '" + kWalkedFolder + "'"},
     {},
     {}},
};

class FakeJniDiagnoseWalk : public testing::TestWithParam<WalkCase> {};

TEST_P(FakeJniDiagnoseWalk, CopiesWhatIsWholeAndKeepsTheRest) {
  const WalkCase& c = GetParam();
  CrashArea area;
  c.build(area);
  tw_test::TempDirectory output;
  const TransferRun run = transfer(area, c.rules, output.path());
  EXPECT_EQ(run.result, c.result);
  EXPECT_EQ(run.events, c.events);
  Lines lines;
  for (std::string line : c.lines) {
    const size_t at = line.find("<out>");
    if (at != std::string::npos) line.replace(at, 5, output.path());
    lines.push_back(line);
  }
  EXPECT_EQ(run.lines, lines);
  Paths host;
  for (const auto& entry : run.host) host.insert(entry.first);
  EXPECT_EQ(host, c.host);
  EXPECT_EQ(run.device, c.device);
  expectHostCopiesExact(area, run);
}

INSTANTIATE_TEST_SUITE_P(Cases, FakeJniDiagnoseWalk, testing::ValuesIn(kWalkCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A link on the device goes from the device with its line, but whatever has its name in the
// output folder is the user's: a device must not be able to delete a host file by naming it.
TEST(FakeJniDiagnoseWalk, ADeviceLinkRemovesNothingOnTheHost) {
  CrashArea area;
  area.file(kFolder + k1, pattern(100, "1"));
  area.link(kFolder + "notes.txt", k1);
  area.link(kFolder + ".ssh/authorized_keys", "../" + k1);
  tw_test::TempDirectory output;
  std::ofstream(output.path() + "/notes.txt") << "the user's notes";
  mkdir((output.path() + "/.ssh").c_str(), 0700);
  std::ofstream(output.path() + "/.ssh/authorized_keys") << "the user's keys";
  const TransferRun run = transfer(area, "", output.path());
  EXPECT_EQ(run.result, 1);
  EXPECT_EQ(run.lines, (Lines{"Link: " + output.path() + "/.ssh/authorized_keys",
                              "Link: " + output.path() + "/notes.txt"}));
  EXPECT_EQ(run.host.at("notes.txt"), "the user's notes");
  EXPECT_EQ(run.host.at(".ssh/authorized_keys"), "the user's keys");
  EXPECT_EQ(run.device, Paths{});
}

// The entries below dir as they are, links not followed: "/" for a folder, "-> target" for a link,
// else the content.
std::map<std::string, std::string> entriesBelow(const std::string& dir) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const std::string relative = entry.path().lexically_relative(dir).string();
    if (entry.is_symlink()) {
      entries[relative] = "-> " + fs::read_symlink(entry.path()).string();
    } else if (entry.is_directory()) {
      entries[relative] = "/";
    } else {
      entries[relative] = tw_test::fileContent(entry.path().string()).value_or("?");
    }
  }
  return entries;
}

// Device names that meet what the user has in the output folder: links planted where the walk
// would make a folder, a temporary or a final name, and files where it would make a folder. The
// walk writes and removes nothing outside the output folder and follows no link there; what it
// could not write stays on the device, with a line that names it, and the walk goes on.
TEST(FakeJniDiagnoseWalk, PlantedHostLinksAndFilesAreNeverFollowed) {
  const std::string evil = "sysdiagnose_evil.tar.gz";
  const std::string toLink = "sysdiagnose_final.tar.gz";
  const std::string toPartial = "sysdiagnose_partial.tar.gz";
  const std::string ok = "sysdiagnose_ok.tar.gz";
  const std::string logs = "sysdiagnose_logs.tar.gz";
  CrashArea area;
  area.file(kFolder + "docs/" + evil, pattern(100, "evil"));
  area.file(kFolder + "logs/" + logs, pattern(100, "logs"));
  area.file(kFolder + ok, pattern(100, "ok"));
  area.file(kFolder + toLink, pattern(100, "final"));
  area.file(kFolder + toPartial, pattern(100, "partial"));
  area.link(kFolder + "notes.txt", ok);
  area.link(kFolder + ".ssh/authorized_keys", "../" + ok);
  for (const bool inProcess : {false, true}) {
    SCOPED_TRACE(inProcess ? "in-process" : "in the worker");
    const tw_test::Isolation isolation(inProcess);
    tw_test::TempDirectory temp;
    const std::string out = temp.path() + "/out";
    std::filesystem::create_directories(out + "/.ssh");
    std::filesystem::create_directories(temp.path() + "/elsewhere");
    std::ofstream(temp.path() + "/victim") << "untouched";
    std::ofstream(out + "/notes.txt") << "the user's notes";
    std::ofstream(out + "/.ssh/authorized_keys") << "the user's keys";
    std::ofstream(out + "/logs") << "the user's logs";
    std::filesystem::create_symlink("../elsewhere", out + "/docs");
    std::filesystem::create_symlink("../victim", out + "/" + toLink);
    std::filesystem::create_symlink("../victim", out + "/" + toPartial + ".partial");
    auto outside = entriesBelow(temp.path());
    for (auto entry = outside.begin(); entry != outside.end();) {
      entry = entry->first.rfind("out", 0) == 0 ? outside.erase(entry) : std::next(entry);
    }

    const TransferRun run = transfer(area, "", out);
    EXPECT_EQ(run.result, 2);
    EXPECT_EQ(run.lines, (Lines{
                             "Link: " + out + "/.ssh/authorized_keys",
                             "Skipping '" + out + "/docs': it is not a folder on the host",
                             "Skipping '" + out + "/logs': it is not a folder on the host",
                             "Link: " + out + "/notes.txt",
                             "Unable to open local file '" + out + "/" + toLink + "'. Skipping...",
                         }));
    EXPECT_EQ(run.events, (Lines{"message Copying " + toLink + " (size 0.00MB) ...",
                                 "message Copying " + ok + " (size 0.00MB) ...",
                                 "message Copying " + toPartial + " (size 0.00MB) ..."}));
    for (const auto& [path, entry] : outside) {
      EXPECT_EQ(entriesBelow(temp.path())[path], entry) << path << " outside the output changed";
    }
    EXPECT_EQ(entriesBelow(temp.path() + "/elsewhere"), (std::map<std::string, std::string>{}));
    const std::map<std::string, std::string> expected = {
        {".ssh", "/"},
        {".ssh/authorized_keys", "the user's keys"},
        {"docs", "-> ../elsewhere"},
        {"logs", "the user's logs"},
        {"notes.txt", "the user's notes"},
        {ok, pattern(100, "ok")},
        {toLink, "-> ../victim"},
        {toPartial, pattern(100, "partial")},
    };
    EXPECT_EQ(entriesBelow(out), expected);
    EXPECT_EQ(run.device, (Paths{"docs", "docs/" + evil, "logs", "logs/" + logs, toLink}));
  }
}

TEST(FakeJniDiagnoseWalk, SampleDeviceInOrderWithFlushedLines) {
  tw_test::VirtualDevices devices({tw_test::sampleDevice()});
  tw_test::TempDirectory output;
  const std::string directory = output.path() + "/archives";  // created, one level deep
  FakeJvm jvm;
  const jobject listener = progressListener(jvm);
  tw_test::StdoutCapture capture;
  EXPECT_EQ(runTransfer(jvm, kSampleUdid, directory, listener), 3);
  EXPECT_EQ(capture.flushedText(), "Link: " + directory + "/Latest\n");
  EXPECT_TRUE(jvm.clean());
  const Lines expected = {
      "percent 0",
      "message Copying diagnostic files...",
      "message Skipping UNFINISHED file "
      "IN_PROGRESS_sysdiagnose_2024.03.01_09-00-00-0800_iPhone-OS_iPhone_17D50.tar.gz",
      "message Copying sysdiagnose_2023.12.24_18-40-02-0800_iPhone-OS_iPhone_17C54.tar.gz (size "
      "0.00MB) ...",
      "message Skipping file stackshot-2024-01-05-101530.ips",
      "message Copying sysdiagnose_2024.01.05_10-15-30-0800_iPhone-OS_iPhone_17D50.tar.gz (size "
      "0.19MB) ...",
      "percent 65.536",
      "message Copying sysdiagnose_2024.02.11_08-02-11-0800_iPhone-OS_iPhone_17D50.tar.gz.synced "
      "(size 0.07MB) ...",
      "percent 100",
  };
  EXPECT_EQ(listenerEvents(jvm, listener), expected);
  const auto host = tw_test::hostTree(directory);
  EXPECT_EQ(host.size(), 4u);
  EXPECT_EQ(host.at("sysdiagnose_2024.02.11_08-02-11-0800_iPhone-OS_iPhone_17D50.tar.gz").size(),
            70000u);
  const Paths left = {
      "/DiagnosticLogs",
      "/DiagnosticLogs/sysdiagnose",
      "/DiagnosticLogs/sysdiagnose/"
      "IN_PROGRESS_sysdiagnose_2024.03.01_09-00-00-0800_iPhone-OS_iPhone_17D50.tar.gz",
      "/DiagnosticLogs/sysdiagnose/stackshot-2024-01-05-101530.ips",
      "/com.apple.searchd-2024-01-05-101530.ips",
  };
  EXPECT_EQ(tw_test::deviceCrashReports(kSampleUdid), left);
  EXPECT_TRUE(devices.allClosed());
}

// Host files that cannot be created: a directory in the way, or a directory without write
// permission (which binds all but the superuser, so the call is made as nobody under root).
TEST(FakeJniDiagnoseWalk, HostFilesThatCannotBeCreatedLoseNothing) {
  CrashArea area;
  area.file(kFolder + k1, pattern(100, "1"));
  area.file(kFolder + "sub/" + k2, pattern(100, "2"));
  tw_test::TempDirectory output;
  std::filesystem::create_directories(output.path() + "/" + k1 + "/inside");
  std::filesystem::create_directories(output.path() + "/sub");
  chmod((output.path() + "/sub").c_str(), 0555);
  // Under root the output directory is nobody's, "sub" within it still root's and closed.
  if (tw_test::runningAsRoot()) {
    ASSERT_EQ(chown(output.path().c_str(), tw_test::nobodyUid(), -1), 0);
  }
  const TransferRun run = transfer(area, "", output.path(), true);
  EXPECT_EQ(run.result, 0);
  EXPECT_EQ(run.lines,
            (Lines{"Unable to open local file '" + output.path() + "/sub/" + k2 + "'. Skipping...",
                   "Unable to open local file '" + output.path() + "/" + k1 + "'. Skipping..."}));
  EXPECT_EQ(run.device, (Paths{"sub", "sub/" + k2, k1}));  // nothing without its copy is removed
  expectHostCopiesExact(area, run);
  chmod((output.path() + "/sub").c_str(), 0755);  // so that the directory can go
}

TEST(FakeJniDiagnoseWalk, AFileAtTheOutputPathMeetsTheLocalFileFailure) {
  CrashArea area;
  area.file(kFolder + k1, pattern(100, "1"));
  tw_test::TempDirectory output;
  const std::string file = output.path() + "/not-a-directory";
  area.file("../" + std::filesystem::path(output.path()).filename().string() + "/not-a-directory",
            "x");
  const TransferRun run = transfer(area, "", file);
  EXPECT_EQ(run.result, 0);
  EXPECT_EQ(run.lines, (Lines{"Unable to open local file '" + file + "/" + k1 + "'. Skipping..."}));
  EXPECT_EQ(run.device, (Paths{k1}));
}

}  // namespace
}  // namespace fakejni
