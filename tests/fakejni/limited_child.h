// A native call made in a child process of its own under a file-size limit, with SIGXFSZ handled
// the way the Java VM handles it: by a handler, which a program the call starts does not keep. The
// child is forked before the test starts a thread (the virtual device's), and makes its call once
// the devices serve:
//
//   LimitedChild child(16 * 1024, Mode::Worker, [&](FakeJvm& jvm) { jvm.invoke(...); });
//   tw_test::VirtualDevices devices({device});
//   EXPECT_EQ(child.lines(), expected);
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "fake_jvm.h"

namespace fakejni {

enum class Mode { Worker, InProcess };
std::string modeName(Mode mode);
inline void PrintTo(Mode mode, std::ostream* out) { *out << modeName(mode); }

class LimitedChild {
 public:
  LimitedChild(rlim_t fileSizeLimit, Mode mode, std::function<void(FakeJvm&)> call);
  ~LimitedChild();
  LimitedChild(const LimitedChild&) = delete;
  LimitedChild& operator=(const LimitedChild&) = delete;

  // Lets the child call against the devices that serve now, and waits for it to end: its console
  // lines. A child that died, or left its VM unclean, fails the test.
  std::vector<std::string> lines();

 private:
  pid_t pid_ = -1;
  int start_ = -1;   // the devices' address goes to the child here
  int output_ = -1;  // the child's standard output
};

}  // namespace fakejni
