#include "support/other_user.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <stdexcept>

namespace tw_test {

namespace fs = std::filesystem;

bool runningAsRoot() { return geteuid() == 0; }

bool becomeNobody() {
  const passwd* nobody = getpwnam("nobody");
  return nobody != nullptr && setgroups(0, nullptr) == 0 && setgid(nobody->pw_gid) == 0 &&
         setuid(nobody->pw_uid) == 0;
}

uid_t nobodyUid() {
  const passwd* nobody = getpwnam("nobody");
  return nobody ? nobody->pw_uid : 65534;
}

SharedCopies::SharedCopies() {
  if (chmod(folder().c_str(), 0755) != 0) throw std::runtime_error("cannot open " + folder());
}

std::string SharedCopies::add(const std::string& file, const std::string& relative) {
  const fs::path copy = fs::path(folder()) / relative;
  for (fs::path made = copy.parent_path(); made != folder(); made = made.parent_path()) {
    fs::create_directories(made);
    fs::permissions(made, fs::perms(0755));
  }
  fs::copy_file(file, copy, fs::copy_options::overwrite_existing);
  fs::permissions(copy, fs::status(file).permissions());
  return copy.string();
}

namespace {

void writeAll(int fd, const std::string& text) {
  for (size_t done = 0; done < text.size();) {
    const ssize_t wrote = write(fd, text.data() + done, text.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return;
    done += size_t(wrote);
  }
}

std::string readAll(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return text;
    text.append(buffer, size_t(got));
  }
}

// Runs body in a child that has become nobody: what it returned, or nullopt when the child could
// not become nobody, threw or died. The answer comes on a pipe with a last byte that says the body
// ended, not as the exit status, which valgrind sets to its error code in a forked child (whose
// heap holds blocks that only the parent's other threads point to).
std::optional<std::string> inChildAsNobody(const std::function<std::string()>& body) {
  constexpr char kEnded = '.';
  int pipeEnds[2];
  if (pipe2(pipeEnds, O_CLOEXEC) != 0) return std::nullopt;
  std::fflush(stdout);  // or the child would print what the parent has buffered a second time
  const pid_t pid = fork();
  if (pid == 0) {
    close(pipeEnds[0]);
    try {
      if (becomeNobody()) writeAll(pipeEnds[1], body() + kEnded);
    } catch (...) {
      // No end byte: the parent sees the body fail.
    }
    _exit(0);
  }
  close(pipeEnds[1]);
  std::string answer = pid > 0 ? readAll(pipeEnds[0]) : "";
  close(pipeEnds[0]);
  while (pid > 0 && waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  if (answer.empty() || answer.back() != kEnded) return std::nullopt;
  answer.pop_back();
  return answer;
}

}  // namespace

bool nobodyCanRead(const std::vector<std::string>& paths, bool programs) {
  const std::optional<std::string> readable = inChildAsNobody([&] {
    for (const std::string& path : paths) {
      if (access(path.c_str(), programs ? R_OK | X_OK : R_OK) != 0) return std::string("no");
    }
    return std::string("yes");
  });
  return readable == "yes";
}

ChildRun runAsNobody(const std::function<std::string()>& work) {
  // The child's verdict follows what work returned: its checks fail in its own process.
  const std::optional<std::string> answer =
      inChildAsNobody([&] { return work() + (::testing::Test::HasFailure() ? 'F' : 'P'); });
  ChildRun run;
  if (answer && !answer->empty()) {
    run.passed = answer->back() == 'P';
    run.text = answer->substr(0, answer->size() - 1);
  }
  return run;
}

}  // namespace tw_test
