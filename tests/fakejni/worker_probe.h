// What a forwarded call may leave in the calling process (child processes, descriptors), and
// settings for one scope, for the tests of the worker process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace fakejni {

// A setting for one scope, as a host would set it before its calls (none: unset for the scope).
class Setting {
 public:
  Setting(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) previous_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~Setting() {
    if (previous_) {
      setenv(name_, previous_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> previous_;
};

struct ProcessFacts {
  pid_t pid;
  pid_t parent;
  char state;
  std::string command;
};

std::optional<ProcessFacts> processFacts(pid_t pid);
// Every process whose parent is parent, zombies included.
std::vector<ProcessFacts> childrenOf(pid_t parent);

// Whether the calling process has no child left (none running, none a zombie) within the time:
// the library reaps a worker past its result on a thread of its own.
bool noChildWithin(std::chrono::milliseconds time);

// Whether the worker at pid has ended (gone, a zombie, or its pid another program's) within 2 s.
bool stopsWithin2s(pid_t pid);

// The descriptors a call could leave open in the calling process: its worker's socket, pipes,
// files under /proc. (The virtual device's own, such as the folder of a tree it serves, open as
// it goes.)
int openDescriptors();

// The library's own worker, where the library looks for it (tarnwick/ beside the code that holds
// the natives: this test program), as a copy of the built one. Tests that make one hold the
// own_worker_file lock (tests/fakejni/CMakeLists.txt).
class OwnWorkerCopy {
 public:
  OwnWorkerCopy();
  ~OwnWorkerCopy();
  const std::string& path() const { return path_; }

 private:
  std::string folder_;
  std::string path_;
};

}  // namespace fakejni
