// Running part of a test as the user nobody, when the test runs as root: root passes every
// permission check, so a test of a refusal must drop root to see one. A checkout may sit in a
// folder that nobody cannot enter (a clone inside a mktemp -d folder), so what nobody runs is
// copied into a folder that every user can enter.
//
//   SharedCopies copies;
//   const std::string worker = copies.add(TW_WORKER_PROGRAM, "tarnwick/tarnwick-worker");
//   if (!nobodyCanRead({worker}, true)) GTEST_SKIP() << "...";
//   const ChildRun run = runAsNobody([&] { return callTheNative(); });
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "support/temp_directory.h"

namespace tw_test {

// Whether the test runs as root, which the permission checks do not bind.
bool runningAsRoot();

// Sets the process's groups, group and user to nobody's; false when it could not.
bool becomeNobody();
// nobody's user id (the usual 65534 when there is no such user).
uid_t nobodyUid();

// Files copied into a fresh folder of mode 0755 (below the temporary directory), removed with
// the object.
class SharedCopies {
 public:
  SharedCopies();
  // Copies file to <folder>/<relative>, its folders made as needed, keeping its mode; the copy.
  std::string add(const std::string& file, const std::string& relative);
  const std::string& folder() const { return directory_.path(); }

 private:
  TempDirectory directory_{"tw-shared-"};
};

// Whether nobody can read every path, and with programs also run each.
bool nobodyCanRead(const std::vector<std::string>& paths, bool programs = false);

struct ChildRun {
  bool passed = false;  // the child became nobody, ran work to its end and failed no check
  std::string text;     // what work returned
};

// Runs work in a child process that has become nobody. The child's failed checks print there and
// fail the run; the parent goes on once the child has ended.
ChildRun runAsNobody(const std::function<std::string()>& work);

}  // namespace tw_test
