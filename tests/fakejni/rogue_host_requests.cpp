#include "rogue_host_requests.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <map>

#include "rogue_channel.h"
#include "worker/native_entry.h"

using namespace tw::worker;

namespace rogue {
namespace {

constexpr int fd = kWorkerSocketFd;

std::string setting(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// transferSysDiagnose(udid 1, outputDirectory 2, listener 3): its folder, read whole as the native
// reads it.
std::string outputFolder(MessageReader& replies) {
  const uint64_t length = ask(replies, Op::GetArrayLength, Writer().put64(2));
  const std::string payload =
      askPayload(replies, Op::GetByteArrayRegion, Writer().put64(2).put64(0).put64(length));
  Reader reader(payload);
  return reader.getBytes();
}

// getAppIcon(udid 1, bundleId 2, outputPath 3): its path's chars, as the native reads them.
std::string iconPath(MessageReader& replies) {
  const std::string payload = askPayload(replies, Op::GetStringUTFChars, Writer().put64(3));
  Reader reader(payload);
  reader.get64();
  return reader.getBytes();
}

uint64_t onPath(MessageReader& replies, Op op, const std::string& path) {
  return ask(replies, op, Writer().putText(path.c_str()));
}

uint64_t onEntry(MessageReader& replies, Op op, uint64_t folder, const char* name) {
  return ask(replies, op, Writer().put64(folder).putText(name));
}

std::string folderOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

using Case = std::function<void(MessageReader&, std::vector<int>&)>;

// A step on the transfer's own output folder's path, changed by how.
Case transferStep(Op op, std::function<std::string(const std::string& output)> how) {
  return [op, how](MessageReader& replies, std::vector<int>&) {
    onPath(replies, op, how(outputFolder(replies)));
    resultOfKind(ResultKind::Int);
  };
}

// A step on a name in the transfer's output folder, opened first.
Case entryStep(std::function<void(MessageReader&, std::vector<int>&, uint64_t folder)> step) {
  return [step](MessageReader& replies, std::vector<int>& descriptors) {
    const uint64_t folder = onPath(replies, Op::HostOpenFolder, outputFolder(replies));
    step(replies, descriptors, folder);
    resultOfKind(ResultKind::Int);
  };
}

Case iconStep(Op op, std::function<std::string(const std::string& icon)> how) {
  return [op, how](MessageReader& replies, std::vector<int>&) {
    onPath(replies, op, how(iconPath(replies)));
    resultOfKind(ResultKind::None);
  };
}

const std::map<std::string, Case>& cases() {
  static const std::map<std::string, Case> all = {
      // deletePath(udid 1, path 2, listener 3) has no host grant.
      {"HostStepWithoutAGrant",
       [](MessageReader& replies, std::vector<int>&) {
         onPath(replies, Op::HostMakeFolder, setting("TW_ROGUE_NEW"));
         resultOfKind(ResultKind::Int);
       }},
      {"FolderAboveTheOutput", transferStep(Op::HostMakeFolder,
                                            [](const std::string& out) {
                                              return out + "/../escaped";
                                            })},
      {"AbsolutePathElsewhere",
       transferStep(Op::HostMakeFolder, [](const std::string&) { return setting("TW_ROGUE_NEW"); })},
      {"SiblingWithTheSamePrefix", transferStep(Op::HostMakeFolder,
                                                [](const std::string& out) {
                                                  return out + "x/inside";
                                                })},
      {"RemovalOutsideTheOutput",
       transferStep(Op::HostRemove, [](const std::string& out) { return out + "/../victim"; })},
      {"RemovalBeneathTheOutput",
       transferStep(Op::HostRemove, [](const std::string& out) { return out + "/notes.txt"; })},
      {"OutputFileOpenedWithoutExclusiveCreation",
       transferStep(Op::HostOpenFile, [](const std::string& out) { return out + "/a.tar.gz"; })},
      {"SyncAboveAnOutputItDidNotMake",
       transferStep(Op::HostSyncFolderHolding, [](const std::string& out) { return out; })},
      // Beneath the root a folder is reached from the root's descriptor only, never by its path.
      {"FolderBeneathByItsPath", transferStep(Op::HostMakeFolder,
                                              [](const std::string& out) {
                                                return out + "/docs";
                                              })},
      {"FolderBeneathAboveTheOutput",
       entryStep([](MessageReader& replies, std::vector<int>&, uint64_t folder) {
         onEntry(replies, Op::HostOpenFolderBeneath, folder, "docs/../../escaped");
       })},
      {"FileNameWithASlash", entryStep([](MessageReader& replies, std::vector<int>&,
                                          uint64_t folder) {
         ask(replies, Op::HostCreateCopy,
             Writer().put64(folder).putText("a.tar.gz").putText("../escaped"));
       })},
      {"CopyNameWithASlash",
       entryStep([](MessageReader& replies, std::vector<int>&, uint64_t folder) {
         ask(replies, Op::HostCreateCopy,
             Writer().put64(folder).putText("../escaped").putText("a.partial"));
       })},
      {"RenameWithASlash",
       entryStep([](MessageReader& replies, std::vector<int>& descriptors, uint64_t folder) {
         ask(replies, Op::HostCreateCopy,
             Writer().put64(folder).putText("a").putText("a.partial"));
         for (int received : descriptors) close(received);
         descriptors.clear();
         ask(replies, Op::HostPublishCopy,
             Writer().put64(folder).putText("a.partial").putText("../escaped"));
       })},
      {"DotDotAsAName",
       entryStep([](MessageReader& replies, std::vector<int>&, uint64_t folder) {
         onEntry(replies, Op::HostRemoveEntry, folder, "..");
       })},
      {"ManyFolders",
       [](MessageReader& replies, std::vector<int>&) {
         const std::string output = outputFolder(replies);
         for (int i = 0; i < 5; ++i) onPath(replies, Op::HostOpenFolder, output);
         resultOfKind(ResultKind::Int);
       }},
      {"IconStepOnAnotherFile",
       iconStep(Op::HostOpenFile, [](const std::string&) { return setting("TW_ROGUE_VICTIM"); })},
      {"IconRemovesAnotherFile",
       iconStep(Op::HostRemove, [](const std::string&) { return setting("TW_ROGUE_VICTIM"); })},
      {"IconFolder", iconStep(Op::HostOpenFolder, folderOf)},
      {"IconPathAsAFolder",
       iconStep(Op::HostMakeFolder, [](const std::string& icon) { return icon; })},
      // The path the call was given, but named before the call read it.
      {"IconPathNotRead",
       [](MessageReader& replies, std::vector<int>&) {
         onPath(replies, Op::HostOpenFile, setting("TW_ROGUE_ICON_PATH"));
         resultOfKind(ResultKind::None);
       }},
      // Served: the icon's own file, filled through the descriptor that came with the reply.
      {"IconWrittenWithinItsGrant",
       [](MessageReader& replies, std::vector<int>& descriptors) {
         if (onPath(replies, Op::HostOpenFile, iconPath(replies)) != 0 || descriptors.size() != 1) {
           _exit(1);
         }
         const char text[] = "written by the worker";
         if (write(descriptors[0], text, sizeof text - 1) != ssize_t(sizeof text - 1)) _exit(1);
         close(descriptors[0]);
         resultOfKind(ResultKind::None);
         _exit(0);
       }},
      // Served as a console line; the descriptor sent with it must not reach the caller.
      {"DescriptorToTheCaller",
       [](MessageReader&, std::vector<int>&) {
         // Any descriptor the confined worker can hold: its standard error.
         const int victim = dup(STDERR_FILENO);
         const std::string line = "a descriptor for the caller\n";
         sendMessageWithDescriptor(fd, Op::Console,
                                   Writer().putBytes(line.data(), line.size()).bytes(), victim);
         resultOfKind(ResultKind::Int);
         _exit(0);
       }},
  };
  return all;
}

}  // namespace

bool sendHostRequests(const std::string& rogue, MessageReader& replies,
                      std::vector<int>& descriptors) {
  const auto found = cases().find(rogue);
  if (found == cases().end()) return false;
  found->second(replies, descriptors);
  return true;
}

}  // namespace rogue
