// A worker's host file steps are what its native's host grant declares: getAppIcon's one file,
// transferSysDiagnose's output folder and what lies beneath it. A worker that asks for any other
// (a step where the native has no grant, a path outside the folder, a name that is more than one
// component) ends its call with one line naming the native and the step, and the native's failure
// result; nothing outside the output folder is created or removed, and the calling process keeps
// no descriptor of the call.
#include <DeviceBattery.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "fake_jvm.h"
#include "support/crash_reports.h"
#include "support/stdout_capture.h"
#include "support/temp_directory.h"
#include "support/virtual_device.h"
#include "transfer_harness.h"
#include "worker_probe.h"

namespace fakejni {
namespace {

using Lines = std::vector<std::string>;

// The test's folder: the call's output folder "out" (where the icon goes too), a file and a
// folder beside it that the call must leave alone, and a name that must stay unused.
struct Paths {
  explicit Paths(const std::string& temp)
      : temp(temp),
        output(temp + "/out"),
        icon(output + "/icon.png"),
        victim(temp + "/victim"),
        unused(temp + "/new") {
    mkdir(output.c_str(), 0755);
    mkdir((output + "x").c_str(), 0755);
    std::ofstream(victim) << "untouched";
  }
  std::string temp, output, icon, victim, unused;
};

// Everything below the test's folder but the output folder's content.
std::map<std::string, std::string> outsideTheOutput(const Paths& paths) {
  std::map<std::string, std::string> tree = tw_test::hostTree(paths.temp);
  for (auto entry = tree.begin(); entry != tree.end();) {
    entry = entry->first.rfind("out/", 0) == 0 ? tree.erase(entry) : std::next(entry);
  }
  return tree;
}

// The calling process's descriptors that a call could leave: its worker's socket, and anything
// under the test's folder.
int callDescriptors(const Paths& paths) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code unreadable;
    const std::string target = std::filesystem::read_symlink(entry.path(), unreadable);
    if (target.rfind("socket:", 0) == 0 || target.rfind(paths.temp, 0) == 0) ++count;
  }
  return count;
}

// A native called as a Java caller would call it; whether its result is its failure result.
using NativeCall = std::function<bool(FakeJvm& jvm, const Paths& paths)>;

const NativeCall kTransfer = [](FakeJvm& jvm, const Paths& paths) {
  return runTransfer(jvm, tw_test::kSampleUdid, paths.output, progressListener(jvm)) == -3;
};
const NativeCall kIcon = [](FakeJvm& jvm, const Paths& paths) {
  jvm.invoke(Java_DeviceBattery_getAppIcon, jvm.newString(tw_test::kSampleUdid),
             jvm.newString(tw_test::kSampleIconBundle), jvm.newString(paths.icon));
  return !tw_test::fileContent(paths.icon);
};
const NativeCall kDeletePath = [](FakeJvm& jvm, const Paths&) {
  jobject listener = ListenerBuilder(jvm, "DeleteListener")
                         .method("recordDelete", "(Ljava/lang/String;)V")
                         .build();
  return jvm.invoke(Java_DeviceBattery_deletePath, jvm.newString(tw_test::kSampleUdid),
                    jvm.newString("/DCIM"), listener) == -1;
};

// A call of the rogue worker's case; its console lines, with the checks every case shares.
Lines callRogue(const char* rogue, const NativeCall& call, const Paths& paths, bool* failed) {
  Setting worker("TARNWICK_WORKER", TW_ROGUE_WORKER);
  Setting misbehaviour("TW_ROGUE_CASE", rogue);
  Setting victim("TW_ROGUE_VICTIM", paths.victim);
  Setting unused("TW_ROGUE_NEW", paths.unused);
  Setting icon("TW_ROGUE_ICON_PATH", paths.icon);
  const auto before = outsideTheOutput(paths);
  const int descriptorsBefore = callDescriptors(paths);
  FakeJvm jvm;
  Lines lines;
  {
    tw_test::StdoutCapture capture;
    *failed = call(jvm, paths);
    lines = capture.lines();
  }
  EXPECT_EQ(outsideTheOutput(paths), before) << "something outside the output folder changed";
  EXPECT_EQ(tw_test::fileContent(paths.victim), "untouched");
  EXPECT_TRUE(jvm.clean()) << testing::PrintToString(jvm.violations());
  EXPECT_EQ(callDescriptors(paths), descriptorsBefore) << "a descriptor of the call is left open";
  return lines;
}

struct HostRefusal {
  const char* rogue;
  const char* native;
  NativeCall call;
  // What the line says was asked for.
  std::function<std::string(const Paths&)> refused;
};

void PrintTo(const HostRefusal& refusal, std::ostream* out) { *out << refusal.rogue; }

class RefusedHostStep : public testing::TestWithParam<HostRefusal> {};

TEST_P(RefusedHostStep, EndsTheCallWithItsLineAndTouchesNothingOutside) {
  const HostRefusal& refusal = GetParam();
  tw_test::VirtualDevices devices({tw_test::sampleDevice()});
  tw_test::TempDirectory temp;
  const Paths paths(temp.path());
  bool failed = false;
  const Lines lines = callRogue(refusal.rogue, refusal.call, paths, &failed);
  EXPECT_TRUE(failed) << "the native's failure result";
  EXPECT_EQ(lines, Lines{std::string("ERROR: ") + refusal.native +
                         " failed: its worker process asked for " + refusal.refused(paths) +
                         ", which the call does not allow"});
}

std::function<std::string(const Paths&)> quoted(const std::string& before,
                                                std::string (*path)(const Paths&),
                                                const std::string& after = "") {
  return [=](const Paths& paths) { return before + "'" + path(paths) + "'" + after; };
}
std::string output(const Paths& paths) { return paths.output; }
std::string icon(const Paths& paths) { return paths.icon; }
std::string victim(const Paths& paths) { return paths.victim; }
std::string unused(const Paths& paths) { return paths.unused; }
std::string aboveTheOutput(const Paths& paths) { return paths.output + "/../escaped"; }
std::string besideTheOutput(const Paths& paths) { return paths.output + "x/inside"; }
std::string victimThroughTheOutput(const Paths& paths) { return paths.output + "/../victim"; }
std::string notesInTheOutput(const Paths& paths) { return paths.output + "/notes.txt"; }
std::string fileInTheOutput(const Paths& paths) { return paths.output + "/a.tar.gz"; }
std::string docsInTheOutput(const Paths& paths) { return paths.output + "/docs"; }
std::string escapedThroughDocs(const Paths& paths) { return paths.output + "/docs/../../escaped"; }
std::function<std::string(const Paths&)> literally(const std::string& text) {
  return [text](const Paths&) { return text; };
}

const HostRefusal kRefusals[] = {
    {"HostStepWithoutAGrant", "deletePath", kDeletePath,
     quoted("the creation of the folder ", unused)},
    {"FolderAboveTheOutput", "transferSysDiagnose", kTransfer,
     quoted("the creation of the folder ", aboveTheOutput)},
    {"AbsolutePathElsewhere", "transferSysDiagnose", kTransfer,
     quoted("the creation of the folder ", unused)},
    {"SiblingWithTheSamePrefix", "transferSysDiagnose", kTransfer,
     quoted("the creation of the folder ", besideTheOutput)},
    {"RemovalOutsideTheOutput", "transferSysDiagnose", kTransfer,
     quoted("the removal of ", victimThroughTheOutput)},
    // Nothing beneath is removed by its path: a device link must not delete the user's file.
    {"RemovalBeneathTheOutput", "transferSysDiagnose", kTransfer,
     quoted("the removal of ", notesInTheOutput)},
    // Beneath the folder a file is only ever created afresh, never opened as it is.
    {"OutputFileOpenedWithoutExclusiveCreation", "transferSysDiagnose", kTransfer,
     quoted("the file ", fileInTheOutput, " to write")},
    {"SyncAboveAnOutputItDidNotMake", "transferSysDiagnose", kTransfer,
     quoted("a sync of the folder that holds ", output)},
    {"FolderBeneathByItsPath", "transferSysDiagnose", kTransfer,
     quoted("the creation of the folder ", docsInTheOutput)},
    {"FolderBeneathAboveTheOutput", "transferSysDiagnose", kTransfer,
     quoted("the folder ", escapedThroughDocs)},
    {"FileNameWithASlash", "transferSysDiagnose", kTransfer,
     literally("the creation of the file '../escaped' in its folder, the copy that is to be "
               "'a.tar.gz'")},
    // The name the copy is to take is checked as the temporary's is: its check of what is there
    // would otherwise look outside the folder.
    {"CopyNameWithASlash", "transferSysDiagnose", kTransfer,
     literally("the creation of the file 'a.partial' in its folder, the copy that is to be "
               "'../escaped'")},
    {"RenameWithASlash", "transferSysDiagnose", kTransfer,
     literally("the renaming of 'a.partial' to '../escaped' in its folder")},
    {"DotDotAsAName", "transferSysDiagnose", kTransfer,
     literally("the removal of '..' from its folder")},
    {"ManyFolders", "transferSysDiagnose", kTransfer,
     literally("more than 4 host folders at once")},
    {"IconStepOnAnotherFile", "getAppIcon", kIcon, quoted("the file ", victim, " to write")},
    {"IconRemovesAnotherFile", "getAppIcon", kIcon, quoted("the removal of ", victim)},
    {"IconFolder", "getAppIcon", kIcon, quoted("the folder ", output)},
    {"IconPathAsAFolder", "getAppIcon", kIcon, quoted("the creation of the folder ", icon)},
    // The path is the one the calling side read from the argument, never the worker's word.
    {"IconPathNotRead", "getAppIcon", kIcon, quoted("the file ", icon, " to write")},
};

INSTANTIATE_TEST_SUITE_P(Rogue, RefusedHostStep, testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.rogue); });

// The grant's own file is served: the worker fills it through the descriptor it was handed.
TEST(WorkerHostGrants, TheIconFileIsHandedToTheWorkerToFill) {
  tw_test::VirtualDevices devices({tw_test::sampleDevice()});
  tw_test::TempDirectory temp;
  const Paths paths(temp.path());
  bool failed = true;
  EXPECT_EQ(callRogue("IconWrittenWithinItsGrant", kIcon, paths, &failed), Lines{});
  EXPECT_FALSE(failed);
  EXPECT_EQ(tw_test::fileContent(paths.icon), "written by the worker");
}

// Descriptors go from the calling side to the worker only: one the worker sends is never taken in.
TEST(WorkerHostGrants, ADescriptorFromTheWorkerIsNotTakenIn) {
  tw_test::VirtualDevices devices({tw_test::sampleDevice()});
  tw_test::TempDirectory temp;
  const Paths paths(temp.path());
  bool failed = true;
  EXPECT_EQ(callRogue("DescriptorToTheCaller", kDeletePath, paths, &failed),
            Lines{"a descriptor for the caller"});
  EXPECT_FALSE(failed);
}

}  // namespace
}  // namespace fakejni
