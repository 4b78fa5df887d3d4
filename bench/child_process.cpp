#include "child_process.h"

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "benchmark.h"

extern char** environ;

namespace tw_bench {
namespace {

void closeIfOpen(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// Both ends close on exec, so that no other child inherits them; the child's own end is put on
// its descriptor by dup2, which clears the flag there.
void makePipe(int ends[2]) {
  if (pipe2(ends, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& command, const std::string& outputPath,
                           const std::string& errorPath) {
  int input[2];
  int output[2];
  makePipe(input);
  makePipe(output);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
  if (outputPath.empty()) {
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  if (!errorPath.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errorPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  std::vector<char*> argv;
  for (const std::string& word : command) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  const int failed = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(input[0]);
  close(output[1]);
  input_ = input[1];
  output_ = output[0];
  if (failed) {
    closeIfOpen(input_);
    closeIfOpen(output_);
    throw std::system_error(failed, std::generic_category(), "cannot start " + command[0]);
  }
}

ChildProcess::~ChildProcess() { wait(); }

bool ChildProcess::readLine(std::string& line) {
  for (;;) {
    const size_t end = buffered_.find('\n');
    if (end != std::string::npos) {
      line = buffered_.substr(0, end);
      buffered_.erase(0, end + 1);
      return true;
    }
    char chunk[512];
    const ssize_t got = output_ < 0 ? 0 : read(output_, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    buffered_.append(chunk, size_t(got));
  }
}

int ChildProcess::wait() {
  closeIfOpen(input_);
  if (pid_ > 0) {
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    pid_ = -1;
  }
  closeIfOpen(output_);
  return status_;
}

std::string thisExecutable() { return std::filesystem::read_symlink("/proc/self/exe"); }

DeviceServer::DeviceServer(const std::string& benchmark) : directory_("tw-bench-") {
  const std::string socket = directory_.path() + "/usbmuxd";
  process_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{thisExecutable(), "--serve", benchmark, socket});
  std::string line;
  if (!process_->readLine(line) || line != "listening") {
    throw std::runtime_error("the virtual device of " + benchmark + " did not start");
  }
  setenv("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + socket).c_str(), 1);
}

// The child goes before its directory.
DeviceServer::~DeviceServer() { process_.reset(); }

double processCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name in parentheses may hold spaces; the fields after it are plain numbers.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long utime = 0;
  long stime = 0;
  for (int index = 3; fields >> field; ++index) {
    if (index == 14) utime = std::stol(field);
    if (index == 15) {
      stime = std::stol(field);
      break;
    }
  }
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

}  // namespace tw_bench
