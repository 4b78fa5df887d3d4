// The media tree walks through the fake JNIEnv, so that the sanitizers and valgrind see them: the
// size total, the per-directory report and the removal over small trees that show each rule, with
// their console lines, callbacks, requests, flushes and the ledger.
#include <DeviceBattery.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "fake_jvm.h"
#include "support/media_tree.h"
#include "support/stdout_capture.h"
#include "support/virtual_device.h"

namespace fakejni {
namespace {

using Lines = std::vector<std::string>;
using tw_test::kSampleUdid;
using tw_test::MediaTree;

constexpr char kRecordSize[] = "(Ljava/lang/String;J)V";
constexpr char kRecordDelete[] = "(Ljava/lang/String;)V";

// The AFC requests of the transcript as "REQUEST path".
Lines afcRequests(devicesim::Simulator& sim) {
  Lines requests;
  for (const devicesim::Event& event : sim.transcript()) {
    if (event.kind != devicesim::Event::Kind::Request || event.service != "com.apple.afc") continue;
    auto path = event.fields.find("Path");
    requests.push_back(event.request + " " + (path == event.fields.end() ? "" : path->second));
  }
  return requests;
}

Lines callbacks(FakeJvm& jvm, jobject listener) {
  Lines calls;
  for (const CallRecord& call : jvm.callsOf(listener)) {
    std::string text = call.args.at(0).text;
    if (call.args.size() > 1) text += " " + std::to_string(call.args[1].integer);
    calls.push_back(text);
  }
  return calls;
}

Lines splitLines(const std::string& text) {
  Lines lines;
  for (size_t start = 0, end; start < text.size(); start = end + 1) {
    end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

class Walk : public ::testing::Test {
 protected:
  void start() {
    devices_ = std::make_unique<tw_test::VirtualDevices>(
        std::vector<devicesim::DeviceDescription>{tree.device()});
  }
  devicesim::Simulator& sim() { return devices_->sim(); }

  Lines printTotal() {
    tw_test::StdoutCapture capture;
    jvm.invoke(Java_DeviceBattery_printMediaDirectory, jvm.newString(kSampleUdid));
    return capture.lines();
  }
  // The reports, and the console lines.
  Lines sizes(Lines* console, ListenerBuilder* builder = nullptr) {
    ListenerBuilder own(jvm, "SizeListener");
    ListenerBuilder& listener = builder ? *builder : own.method("recordSize", kRecordSize);
    jobject object = listener.build();
    tw_test::StdoutCapture capture;
    jvm.invoke(Java_DeviceBattery_getMediaDirectorySizes, jvm.newString(kSampleUdid), object);
    *console = capture.lines();
    return callbacks(jvm, object);
  }
  // The reports, the console lines and what of them was flushed by the library.
  jint remove(const std::string& path, Lines* reports, Lines* console,
              std::string* flushed = nullptr, int throwOn = 0) {
    jobject listener = ListenerBuilder(jvm, "DeleteListener")
                           .method("recordDelete", kRecordDelete)
                           .throwOnCall(throwOn)
                           .build();
    tw_test::StdoutCapture capture;
    const jint result = jvm.invoke(Java_DeviceBattery_deletePath, jvm.newString(kSampleUdid),
                                   jvm.newString(path), listener);
    const std::string flushedPart = capture.flushedText();
    if (flushed) *flushed = flushedPart;
    *console = splitLines(flushedPart + capture.text());
    *reports = callbacks(jvm, listener);
    return result;
  }
  void TearDown() override {
    EXPECT_TRUE(jvm.clean());
    if (devices_) {
      EXPECT_TRUE(devices_->allClosed());
    }
  }

  MediaTree tree;
  FakeJvm jvm;
  std::unique_ptr<tw_test::VirtualDevices> devices_;
};

TEST_F(Walk, EmptyRootGivesItsOwnSizeAndOneReport) {
  tree.rule("/", "Size", 40);
  start();
  EXPECT_EQ(printTotal(), (Lines{"entire media dir is: 40"}));
  Lines console;
  EXPECT_EQ(sizes(&console), (Lines{" 40"}));
  EXPECT_EQ(console, (Lines{"entire media dir is: 40"}));
}

// Root with A (own size 64, a file of 5) and B (own size 32), listed in that order.
TEST_F(Walk, DirectoriesAreReportedInPostOrderWithTheirTotals) {
  tree.directory("B").file("A/f", 5).rule("/A", "Size", 64).rule("/B", "Size", 32);
  start();
  EXPECT_EQ(printTotal(), (Lines{"entire media dir is: 165"}));
  EXPECT_EQ(afcRequests(sim()),
            (Lines{"GET_FILE_INFO /", "READ_DIR /", "GET_FILE_INFO //A", "READ_DIR //A",
                   "GET_FILE_INFO //A/f", "GET_FILE_INFO //B", "READ_DIR //B"}));
  sim().clear_transcript();
  Lines console;
  EXPECT_EQ(sizes(&console), (Lines{"/A 69", "/B 32", " 165"}));
  EXPECT_EQ(console, (Lines{"entire media dir is: 165"}));
  EXPECT_EQ(afcRequests(sim()),
            (Lines{"GET_FILE_INFO ", "READ_DIR ", "GET_FILE_INFO /A", "READ_DIR /A",
                   "GET_FILE_INFO /A/f", "GET_FILE_INFO /B", "READ_DIR /B"}));
}

TEST_F(Walk, NestedDirectoriesReportDeepestFirst) {
  tree.directory("P/Q/R");
  start();
  Lines console;
  EXPECT_EQ(sizes(&console), (Lines{"/P/Q/R 64", "/P/Q 128", "/P 192", " 256"}));
}

// Each case: one path of the tree (A/f: 5 bytes, A/L a link to "f", B/g: 7 bytes) with a rule,
// and the totals of /A and of the root.
struct RuleCase {
  const char* name;
  const char* path;
  const char* key;
  std::vector<std::string> strings;  // a string rule when one, an array when more
  uint64_t number;                   // else an integer rule
  Lines reports;
  Lines console;
};

class WalkRule : public Walk, public ::testing::WithParamInterface<RuleCase> {};

TEST_P(WalkRule, ReportsAndLines) {
  const RuleCase& c = GetParam();
  tree.file("A/f", 5).link("A/L", "f").file("B/g", 7);
  if (c.strings.empty()) {
    tree.rule(c.path, c.key, c.number);
  } else if (std::string(c.key) == "Type") {
    tree.rule(c.path, c.key, c.strings[0]);
  } else {
    tree.rule(c.path, c.key, c.strings);
  }
  start();
  Lines console;
  EXPECT_EQ(sizes(&console), c.reports);
  EXPECT_EQ(console, c.console);
  for (const std::string& request : afcRequests(sim())) {
    EXPECT_NE(request, "READ_DIR /A/L") << "a link is not entered";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rules, WalkRule,
    ::testing::Values(
        RuleCase{"Plain",
                 "/A/f",
                 "Size",
                 {},
                 5,
                 {"/A 70", "/B 71", " 205"},
                 {"entire media dir is: 205"}},
        RuleCase{"LinkCountsItsOwnSize",
                 "/A/L",
                 "Size",
                 {},
                 9,
                 {"/A 78", "/B 71", " 213"},
                 {"entire media dir is: 213"}},
        RuleCase{"SizeTwiceUsesTheLater",
                 "/A/f",
                 "AppendInfo",
                 {"st_size", "50"},
                 0,
                 {"/A 115", "/B 71", " 250"},
                 {"entire media dir is: 250"}},
        RuleCase{"LoneLastKeyIgnored",
                 "/A/f",
                 "AppendInfo",
                 {"st_size"},
                 0,
                 {"/A 70", "/B 71", " 205"},
                 {"entire media dir is: 205"}},
        RuleCase{"DirectoryWithAnotherTypeIsNotEntered",
                 "/A",
                 "Type",
                 {"S_IFREG"},
                 0,
                 {"/B 71", " 199"},
                 {"entire media dir is: 199"}},
        RuleCase{
            "UnreadableEntryAddsNothing",
            "/A/f",
            "InfoError",
            {},
            8,
            {"/A 65", "/B 71", " 200"},
            {"Failed to read information for '/A/f'. Skipping...", "entire media dir is: 200"}},
        RuleCase{"FailedListingStillReportsItsOwnSize",
                 "/A",
                 "ListError",
                 {},
                 10,
                 {"/A 64", "/B 71", " 199"},
                 {"ERROR: Could not read device directory '/A' 10", "entire media dir is: 199"}},
        // A device may answer with any status; one outside afc_error_t's values is printed as it
        // came (and must not be held in that type: the sanitizer build would report it).
        RuleCase{
            "ListingStatusOutsideTheEnumeration",
            "/A",
            "ListError",
            {},
            774766638,
            {"/A 64", "/B 71", " 199"},
            {"ERROR: Could not read device directory '/A' 774766638", "entire media dir is: 199"}},
        RuleCase{"UnreadableRootReportsNothing",
                 "/",
                 "InfoError",
                 {},
                 8,
                 {},
                 {"Failed to read information for ''. Skipping...", "entire media dir is: 0"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A device chooses its names: one that holds a line end or terminal controls is printed escaped,
// so it can neither forge a line that applications match nor drive the terminal; other names,
// whatever their script, print as they are.
TEST_F(Walk, DeviceNamesArePrintedWithTheirControlsEscaped) {
  const struct {
    std::string name, shown;
  } names[] = {
      {"x'. Skipping...\nentire media dir is: 999999999",
       "x'. Skipping...\\nentire media dir is: 999999999"},
      {"\x1b]0;pwned\x07\x1b[2J", "\\x1b]0;pwned\\x07\\x1b[2J"},
      {"tab\tdel\x7f", "tab\\tdel\\x7f"},
      {"c1 \xc2\x9b and a stray \x9b", "c1 \\u009b and a stray \\x9b"},
      {"back\\slash\r", "back\\\\slash\\r"},
      {"back\\slash alone", "back\\slash alone"},
      {"Fotos \xe2\x80\x93 \xc3\x9c \xe7\x85\xa7\xe7\x89\x87",
       "Fotos \xe2\x80\x93 \xc3\x9c \xe7\x85\xa7\xe7\x89\x87"},
  };
  for (const auto& [name, shown] : names) tree.file(name, 5).rule("/" + name, "InfoError", 8);
  start();
  const Lines lines = printTotal();
  for (const auto& [name, shown] : names) {
    SCOPED_TRACE(shown);
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "Failed to read information for '//" + shown + "'. Skipping..."),
              lines.end());
  }
  EXPECT_EQ(lines.back(), "entire media dir is: 64");  // the root folder's own size
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) { return line.rfind("entire", 0) == 0; }),
            1);
}

TEST_F(Walk, AFailedListingIsFlushedBeforeItsReport) {
  tree.directory("A").rule("/A", "ListError", 10);
  start();
  tw_test::StdoutCapture capture;
  std::vector<std::string> flushedAtReport;
  jobject listener =
      ListenerBuilder(jvm, "SizeListener")
          .method("recordSize", kRecordSize,
                  [&](const CallRecord&) { flushedAtReport.push_back(capture.flushedText()); })
          .build();
  jvm.invoke(Java_DeviceBattery_getMediaDirectorySizes, jvm.newString(kSampleUdid), listener);
  ASSERT_EQ(flushedAtReport.size(), 2u);
  EXPECT_EQ(flushedAtReport[0], "ERROR: Could not read device directory '/A' 10\n");
  EXPECT_EQ(capture.flushedText(), "") << "the final line is not flushed";
  EXPECT_EQ(capture.text(), "entire media dir is: 128\n");
}

// Many directories, more reports than the local references JNI guarantees: each report string is
// deleted after its callback (the ledger counts them).
TEST_F(Walk, ReportStringsAreDeletedAfterEachCallback) {
  for (int i = 0; i < 3 * kGuaranteedLocalRefs; ++i) tree.directory("d" + std::to_string(i));
  start();
  Lines console;
  EXPECT_EQ(sizes(&console).size(), size_t(3 * kGuaranteedLocalRefs + 1));
}

TEST_F(Walk, AThrowingReportStopsTheWalk) {
  tree.directory("A/A1").directory("B");
  start();
  ListenerBuilder listener(jvm, "SizeListener");
  listener.method("recordSize", kRecordSize).throwOnCall(1);
  Lines console;
  EXPECT_EQ(sizes(&console, &listener), (Lines{"/A/A1 64"}));
  EXPECT_EQ(console, Lines{}) << "no total of a walk that did not finish";
  EXPECT_EQ(afcRequests(sim()).back(), "READ_DIR /A/A1") << "no request after the callback";
  EXPECT_EQ(jvm.pendingExceptionClass(), kRuntimeException);
  jvm.clearException();
}

// Names long enough that the fourth level would exceed 1023 bytes.
TEST_F(Walk, AChildPathOverTheLimitIsPassedOver) {
  const std::string name(255, 'n');
  tree.file(name + "/" + name + "/" + name + "/" + name, 3).file("z", 2);
  start();
  const std::string third = "/" + name + "/" + name + "/" + name;
  Lines console;
  const Lines reports = sizes(&console);
  EXPECT_EQ(console, (Lines{"Skipping '" + third + "/" + name +
                                "': the path would be longer than 1023 bytes",
                            "entire media dir is: 258"}));
  ASSERT_EQ(reports.size(), 4u);
  EXPECT_EQ(reports[0], third + " 64");
}

TEST_F(Walk, MissingRecordSizeEndsTheCallWithoutTheDevice) {
  start();
  ListenerBuilder listener(jvm, "SizeListener");
  listener.method("recordDelete", kRecordDelete);
  Lines console;
  sizes(&console, &listener);
  EXPECT_EQ(console, (Lines{"callback method not found get media sizes"}));
  EXPECT_EQ(jvm.pendingExceptionClass(), kNoSuchMethodError);
  jvm.clearException();
  EXPECT_TRUE(sim().transcript().empty());
}

// D holds x, y and s (with z), listed in that order.
class Removal : public Walk {
 protected:
  void SetUp() override {
    tree.file("D/x", 1).file("D/y", 2).file("D/s/z", 3).rule("/D", "Order", Lines{"x", "y", "s"});
  }
};

TEST_F(Removal, RemovesDepthFirstAndReportsEachRemovedPath) {
  start();
  Lines reports, console;
  std::string flushed;
  EXPECT_EQ(remove("/D", &reports, &console, &flushed), 0);
  EXPECT_EQ(reports, (Lines{"/D/x", "/D/y", "/D/s/z", "/D/s", "/D"}));
  EXPECT_EQ(console, (Lines{"delete retval is: 0"}));
  EXPECT_EQ(flushed, "");
  EXPECT_EQ(printTotal(), (Lines{"entire media dir is: 64"})) << "the tree is gone";
}

TEST_F(Removal, TrailingSlashGivesDoubleSlashPaths) {
  start();
  Lines reports, console;
  EXPECT_EQ(remove("D/", &reports, &console), 0);
  EXPECT_EQ(reports, (Lines{"D//x", "D//y", "D//s/z", "D//s", "D/"}));
}

TEST_F(Removal, AFileIsRemovedAndReportedAsGiven) {
  start();
  Lines reports, console;
  EXPECT_EQ(remove("D//x", &reports, &console), 0);
  EXPECT_EQ(reports, (Lines{"D//x"}));
  EXPECT_EQ(console, (Lines{"delete retval is: 0"}));
}

TEST_F(Removal, AnUnreadableStartRemovesNothing) {
  start();
  Lines reports, console;
  EXPECT_EQ(remove("/nothing", &reports, &console), 0);
  EXPECT_EQ(reports, Lines{});
  EXPECT_EQ(console, (Lines{"Failed to read information for '/nothing'. Skipping...",
                            "delete retval is: 0"}));
  for (const std::string& request : afcRequests(sim()))
    EXPECT_EQ(request.rfind("REMOVE", 0), std::string::npos);
}

TEST_F(Removal, AFailedRemovalStopsTheWalkThere) {
  tree.rule("/D/y", "RemoveError", 17);
  start();
  Lines reports, console;
  std::string flushed;
  EXPECT_EQ(remove("/D", &reports, &console, &flushed), -1);
  EXPECT_EQ(reports, (Lines{"/D/x"}));
  EXPECT_EQ(console, (Lines{"ERROR: Could not remove file '/D/y' 17", "delete retval is: -1"}));
  EXPECT_EQ(flushed, "ERROR: Could not remove file '/D/y' 17\n");
  for (const std::string& request : afcRequests(sim())) {
    EXPECT_EQ(request.find("/D/s"), std::string::npos) << "later siblings are left alone";
  }
}

TEST_F(Removal, AnUnreadableEntryIsSkippedAndItsFolderStays) {
  tree.rule("/D/y", "InfoError", 8);
  start();
  Lines reports, console;
  EXPECT_EQ(remove("/D", &reports, &console), -1);
  EXPECT_EQ(reports, (Lines{"/D/x", "/D/s/z", "/D/s"}));
  EXPECT_EQ(console, (Lines{"Failed to read information for '/D/y'. Skipping...",
                            "ERROR: Could not remove folder '/D' 33", "delete retval is: -1"}));
}

TEST_F(Removal, AFailedListingStopsBeforeAnyRemoval) {
  tree.rule("/D/s", "ListError", 10);
  start();
  Lines reports, console;
  EXPECT_EQ(remove("/D/s", &reports, &console), -1);
  EXPECT_EQ(reports, Lines{});
  EXPECT_EQ(console,
            (Lines{"ERROR: Could not read device directory '/D/s' 10", "delete retval is: -1"}));
}

// Listed names that lead out of the directory are passed over as "." and ".." are: the removal
// takes nothing outside the path it was given.
TEST_F(Removal, ListedNamesWithASlashArePassedOver) {
  tree.file("KEEP", 1).rule("/D", "ExtraNames", Lines{"../KEEP", "s/../../KEEP", "s/z"});
  start();
  Lines reports, console;
  EXPECT_EQ(remove("/D", &reports, &console), 0);
  EXPECT_EQ(reports, (Lines{"/D/x", "/D/y", "/D/s/z", "/D/s", "/D"}));
  EXPECT_EQ(console, (Lines{"delete retval is: 0"}));
  for (const std::string& request : afcRequests(sim())) {
    EXPECT_EQ(request.find("KEEP"), std::string::npos) << request;
  }
  EXPECT_EQ(printTotal(), (Lines{"entire media dir is: 65"})) << "KEEP is still there";
}

TEST_F(Removal, ARemovalStatusOutsideTheEnumerationIsPrintedAsItCame) {
  tree.rule("/D/x", "RemoveError", 774766638);
  start();
  Lines reports, console;
  EXPECT_EQ(remove("/D", &reports, &console), -1);
  EXPECT_EQ(console,
            (Lines{"ERROR: Could not remove file '/D/x' 774766638", "delete retval is: -1"}));
}

TEST_F(Removal, AThrowingReportStopsTheRemoval) {
  start();
  Lines reports, console;
  EXPECT_EQ(remove("/D", &reports, &console, nullptr, 1), -1);
  EXPECT_EQ(reports, (Lines{"/D/x"}));
  EXPECT_EQ(afcRequests(sim()).back(), "REMOVE_PATH /D/x") << "nothing more after the callback";
  EXPECT_EQ(jvm.pendingExceptionClass(), kRuntimeException);
  jvm.clearException();
}

TEST_F(Removal, AChildOverTheLimitStopsTheRemoval) {
  const std::string name(255, 'n');
  tree.file("L/" + name + "/" + name + "/" + name + "/" + name, 1);
  start();
  Lines reports, console;
  EXPECT_EQ(remove("/L", &reports, &console), -1);
  EXPECT_EQ(reports, Lines{});
  ASSERT_EQ(console.size(), 2u);
  EXPECT_EQ(console[0].rfind("ERROR: Could not remove '/L/", 0), 0u) << console[0];
}

TEST_F(Removal, MissingRecordDeleteGivesMinusTwoWithoutTheDevice) {
  start();
  jobject listener =
      ListenerBuilder(jvm, "DeleteListener").method("recordSize", kRecordSize).build();
  tw_test::StdoutCapture capture;
  EXPECT_EQ(jvm.invoke(Java_DeviceBattery_deletePath, jvm.newString(kSampleUdid),
                       jvm.newString("/D"), listener),
            -2);
  EXPECT_EQ(capture.text(), "");
  EXPECT_EQ(jvm.pendingExceptionClass(), kNoSuchMethodError);
  jvm.clearException();
  EXPECT_TRUE(sim().transcript().empty());
}

TEST_F(Removal, ConnectionFailuresGiveTheirCodes) {
  devicesim::DeviceDescription refusing = tree.device();
  refusing.refused_services["com.apple.afc"] = "InvalidService";
  devices_ = std::make_unique<tw_test::VirtualDevices>(
      std::vector<devicesim::DeviceDescription>{refusing});
  jobject listener =
      ListenerBuilder(jvm, "DeleteListener").method("recordDelete", kRecordDelete).build();
  tw_test::StdoutCapture capture;
  EXPECT_EQ(jvm.invoke(Java_DeviceBattery_deletePath, jvm.newString(kSampleUdid),
                       jvm.newString("/D"), listener),
            -4);
  EXPECT_EQ(jvm.invoke(Java_DeviceBattery_deletePath, jvm.newString("not-attached"),
                       jvm.newString("/D"), listener),
            -3);
  EXPECT_EQ(capture.lines(), (Lines{"ERROR: Could not connect to afc, error code 1",
                                    "No device found with udid not-attached, is it plugged in?"}));
}

// The path leaves the VM in standard UTF-8: a character outside the Basic Multilingual Plane as
// one four-byte sequence, not as the VM's two surrogates.
TEST_F(Removal, ThePathGoesOutAsStandardUtf8) {
  tree.file("D/\xF0\x9F\x93\xB7.jpg", 1);
  start();
  Lines reports, console;
  EXPECT_EQ(remove("/D/\xED\xA0\xBD\xED\xB3\xB7.jpg", &reports, &console), 0);
  EXPECT_EQ(afcRequests(sim()).back(), "REMOVE_PATH /D/\xF0\x9F\x93\xB7.jpg");
}

}  // namespace
}  // namespace fakejni
