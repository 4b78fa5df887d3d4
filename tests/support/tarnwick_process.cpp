#include "support/tarnwick_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/other_user.h"
#include "support/temp_directory.h"

namespace tw_test {
namespace {

constexpr auto kDeadline = std::chrono::seconds(90);

std::vector<char*> argv(const std::string& program, const std::vector<std::string>& arguments,
                        std::vector<std::string>& storage) {
  storage = {program};
  storage.insert(storage.end(), arguments.begin(), arguments.end());
  std::vector<char*> pointers;
  for (std::string& argument : storage) pointers.push_back(argument.data());
  pointers.push_back(nullptr);
  return pointers;
}

int exitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Reads every descriptor until each ends (or the deadline), appending to its text.
void drain(std::vector<int> fds, std::vector<std::string*> texts) {
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (!fds.empty() && std::chrono::steady_clock::now() < deadline) {
    std::vector<pollfd> polled;
    for (int fd : fds) polled.push_back({fd, POLLIN, 0});
    if (poll(polled.data(), polled.size(), 1000) < 0 && errno != EINTR) return;
    for (size_t i = polled.size(); i-- > 0;) {
      if (polled[i].revents == 0) continue;
      char buffer[65536];
      const ssize_t got = read(fds[i], buffer, sizeof buffer);
      if (got > 0) {
        texts[i]->append(buffer, size_t(got));
      } else if (got == 0 || errno != EINTR) {
        close(fds[i]);
        fds.erase(fds.begin() + long(i));
        texts.erase(texts.begin() + long(i));
      }
    }
  }
  for (int fd : fds) close(fd);
}

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::istringstream in(text);
  for (std::string part; std::getline(in, part, separator);) parts.push_back(part);
  return parts;
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The launcher and the build's files it runs (TW_TARNWICK_FILES: the jars, the library, its
// worker), each at its path below the build folder in a folder that every user can enter, and the
// launcher pointed there: a checkout in a private folder stays out of nobody's reach.
struct NobodysTarnwick {
  SharedCopies copies;
  std::vector<std::string> files;
  std::vector<std::string> programs;

  NobodysTarnwick() {
    const std::string build = TW_BUILD_DIR "/";
    for (const std::string& file : split(TW_TARNWICK_FILES, ':')) {
      files.push_back(copies.add(file, file.substr(build.size())));
    }
    const std::string launcher = copies.folder() + "/tarnwick";
    std::ofstream(launcher) << replaceAll(fileContent(TW_TARNWICK_PROGRAM).value_or(""), build,
                                          copies.folder() + "/");
    chmod(launcher.c_str(), 0755);
    programs = {launcher, files.back()};
  }
};

const NobodysTarnwick& nobodysTarnwick() {
  static const NobodysTarnwick copy;
  return copy;
}

}  // namespace

bool nobodyCanRunTarnwick() {
  const NobodysTarnwick& copy = nobodysTarnwick();
  return nobodyCanRead(copy.files) && nobodyCanRead(copy.programs, true);
}

ProgramRun runTarnwick(const std::vector<std::string>& arguments, const ProgramOptions& options) {
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    return {};
  }
  std::vector<std::string> storage;
  const std::string program =
      options.asNobody ? nobodysTarnwick().programs.front() : TW_TARNWICK_PROGRAM;
  std::vector<char*> args = argv(program, arguments, storage);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    if (options.asNobody && !becomeNobody()) _exit(126);
    execv(args[0], args.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (!options.input.empty() && write(in[1], options.input.data(), options.input.size()) < 0) {
    std::perror("write to tarnwick");
  }
  close(in[1]);
  ProgramRun run;
  drain({out[0], err[0]}, {&run.out, &run.err});
  int status = 0;
  waitpid(pid, &status, 0);
  run.exitCode = exitCodeOf(status);
  return run;
}

// The program started on a pseudo-terminal of that many columns, 24 rows, with its standard output
// on `output` instead where that is a descriptor; the terminal's end in *terminal.
static pid_t startOnTerminal(std::vector<char*>& args, int columns, int output, int* terminal) {
  winsize size{};
  size.ws_row = 24;
  size.ws_col = static_cast<unsigned short>(columns);
  const pid_t pid = forkpty(terminal, nullptr, nullptr, &size);
  if (pid == 0) {
    if (output >= 0) dup2(output, STDOUT_FILENO);
    execv(args[0], args.data());
    _exit(127);
  }
  return pid;
}

TerminalRun runTarnwickOnTerminal(const std::vector<std::string>& arguments, int columns,
                                  const std::function<std::string(const std::string&)>& onOutput) {
  std::vector<std::string> storage;
  std::vector<char*> args = argv(TW_TARNWICK_PROGRAM, arguments, storage);
  int terminal = -1;
  const pid_t pid = startOnTerminal(args, columns, -1, &terminal);
  TerminalRun run;
  bool typed = false;
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd polled{terminal, POLLIN, 0};
    if (poll(&polled, 1, 1000) <= 0) continue;
    char buffer[65536];
    const ssize_t got = read(terminal, buffer, sizeof buffer);
    if (got <= 0) break;  // EIO: the program and its terminal are gone
    run.output.append(buffer, size_t(got));
    if (onOutput && !typed) {
      const std::string keys = onOutput(run.output);
      if (!keys.empty() && write(terminal, keys.data(), keys.size()) > 0) typed = true;
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  close(terminal);
  run.exitCode = exitCodeOf(status);
  return run;
}

PipedTerminalRun runTarnwickPipedOnTerminal(const std::vector<std::string>& arguments,
                                            int columns) {
  std::vector<std::string> storage;
  std::vector<char*> args = argv(TW_TARNWICK_PROGRAM, arguments, storage);
  PipedTerminalRun run;
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return run;
  int terminal = -1;
  const pid_t pid = startOnTerminal(args, columns, out[1], &terminal);
  close(out[1]);
  pollfd polled[2] = {{terminal, POLLIN, 0}, {out[0], POLLIN, 0}};
  std::string* into[2] = {&run.terminal, &run.out};
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while ((polled[0].fd >= 0 || polled[1].fd >= 0) && std::chrono::steady_clock::now() < deadline) {
    if (poll(polled, 2, 1000) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (polled[i].fd < 0 || polled[i].revents == 0) continue;
      char buffer[65536];
      const ssize_t got = read(polled[i].fd, buffer, sizeof buffer);
      if (got <= 0) {  // the pipe's end, or EIO: the program and its terminal are gone
        polled[i].fd = -1;
      } else {
        into[i]->append(buffer, size_t(got));
      }
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  close(terminal);
  close(out[0]);
  run.exitCode = exitCodeOf(status);
  return run;
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string jq(const std::string& json, const std::string& filter, bool raw) {
  char path[] = "/tmp/tarnwick-json-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return "jq failed: no temporary file";
  std::ofstream(path) << json;
  close(fd);
  const std::string command =
      std::string(raw ? "jq -r -c '" : "jq -c '") + filter + "' " + path + " 2>&1";
  std::string output;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    while (size_t got = fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, got);
    if (pclose(pipe) != 0) output = "jq failed: " + output;
  }
  std::remove(path);
  while (!output.empty() && output.back() == '\n') output.pop_back();
  return output;
}

}  // namespace tw_test
