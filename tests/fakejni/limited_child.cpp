#include "limited_child.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace fakejni {
namespace {

constexpr int kUncleanVm = 3;

void onFileTooLarge(int) {}

void handleFileTooLarge() {
  struct sigaction action {};
  action.sa_handler = onFileTooLarge;
  sigemptyset(&action.sa_mask);
  sigaction(SIGXFSZ, &action, nullptr);
}

std::string readAll(int fd) {
  std::string text;
  char piece[4096];
  for (ssize_t got; (got = read(fd, piece, sizeof piece)) != 0;) {
    if (got < 0) break;
    text.append(piece, size_t(got));
  }
  return text;
}

[[noreturn]] void callInChild(int start, int output, rlim_t limit, Mode mode,
                              const std::function<void(FakeJvm&)>& call) {
  const std::string address = readAll(start);
  if (address.empty()) _exit(0);  // the test ended before it let the child call
  setenv("USBMUXD_SOCKET_ADDRESS", address.c_str(), 1);
  if (mode == Mode::InProcess) {
    setenv("TARNWICK_ISOLATION", "off", 1);
  } else {
    unsetenv("TARNWICK_ISOLATION");  // the suites under valgrind run in-process otherwise
  }
  handleFileTooLarge();
  rlimit limited{};
  getrlimit(RLIMIT_FSIZE, &limited);
  limited.rlim_cur = limit;
  setrlimit(RLIMIT_FSIZE, &limited);
  dup2(output, STDOUT_FILENO);
  FakeJvm jvm;
  call(jvm);
  std::fflush(stdout);
  _exit(jvm.clean() ? 0 : kUncleanVm);
}

}  // namespace

std::string modeName(Mode mode) { return mode == Mode::Worker ? "Worker" : "InProcess"; }

LimitedChild::LimitedChild(rlim_t fileSizeLimit, Mode mode, std::function<void(FakeJvm&)> call) {
  int start[2], output[2];
  if (pipe2(start, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0) return;
  std::fflush(stdout);
  pid_ = fork();
  if (pid_ == 0) {
    close(start[1]);
    close(output[0]);
    callInChild(start[0], output[1], fileSizeLimit, mode, call);
  }
  close(start[0]);
  close(output[1]);
  start_ = start[1];
  output_ = output[0];
}

LimitedChild::~LimitedChild() {
  if (start_ >= 0) close(start_);
  if (output_ >= 0) close(output_);
  if (pid_ > 0) waitpid(pid_, nullptr, 0);
}

std::vector<std::string> LimitedChild::lines() {
  const char* address = std::getenv("USBMUXD_SOCKET_ADDRESS");
  EXPECT_NE(address, nullptr) << "no devices serve";
  if (!address || write(start_, address, std::strlen(address)) < 0) return {};
  close(std::exchange(start_, -1));
  const std::string text = readAll(output_);
  int status = 0;
  waitpid(std::exchange(pid_, -1), &status, 0);
  EXPECT_TRUE(WIFEXITED(status)) << "the child was killed by signal " << WTERMSIG(status);
  EXPECT_NE(WEXITSTATUS(status), kUncleanVm) << "the child's VM was left unclean";
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\n', at);
    lines.push_back(text.substr(at, end == std::string::npos ? end : end - at));
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return lines;
}

}  // namespace fakejni
