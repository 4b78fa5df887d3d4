/*
 * Runs attach and detach commands from standard input against the Simulator. The constructor
 * starts a detached thread that gathers bytes into lines, passes a finished line of accepted
 * length to run_command() and prints the result, so answers come in the order of the commands. The
 * mutex is held while a command runs and is answered, which makes the destructor wait for one in
 * progress before it sets ended_.
 */
#include "stdin_commands.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace {

// A longer line is no command: it is answered once and skipped to its end.
constexpr size_t kMostLineBytes = 8192;

// Splits at the first space only, so a device file name may contain spaces.
std::string run_command(devicesim::Simulator& simulator, const std::string& line) {
  const size_t space = line.find(' ');
  const std::string verb = line.substr(0, space);
  const std::string argument = space == std::string::npos ? "" : line.substr(space + 1);
  if (verb != "attach" && verb != "detach") return "error unknown command: " + verb;
  if (argument.empty())
    return "error " + verb + " needs " + (verb == "attach" ? "a device file" : "a UDID");
  // An exception leaving the reading thread would end the process, so a bad device file becomes an
  // error line instead.
  try {
    if (verb == "attach") {
      simulator.attach(devicesim::load_device_file(argument));
      return "ok";
    }
    return simulator.detach(argument) ? "ok" : "error no attached device has UDID " + argument;
  } catch (const std::exception& error) {
    return std::string("error ") + error.what();
  }
}

// A piped stdout is fully buffered, so without the flush a waiting caller would not see its
// answer.
void answer(const std::string& text) {
  std::printf("%s\n", text.c_str());
  std::fflush(stdout);
}

}  // namespace

StdinCommands::StdinCommands(devicesim::Simulator& simulator) : simulator_(simulator) {
  std::thread(&StdinCommands::read_lines, this).detach();
}

StdinCommands::~StdinCommands() {
  std::lock_guard<std::mutex> lock(mutex_);
  ended_ = true;
}

void StdinCommands::read_lines() {
  std::string line;
  bool too_long = false;
  char buffer[4096];
  for (;;) {
    const ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;  // a closed standard input ends the commands, nothing else
    for (ssize_t i = 0; i < got; ++i) {
      if (buffer[i] != '\n') {
        if (line.size() < kMostLineBytes) line += buffer[i];
        too_long = too_long || line.size() >= kMostLineBytes;
        continue;
      }
      if (!line.empty() && line.back() == '\r') line.pop_back();
      std::lock_guard<std::mutex> lock(mutex_);
      if (ended_) return;
      answer(too_long ? "error the line is longer than 8192 bytes" : run_command(simulator_, line));
      line.clear();
      too_long = false;
    }
  }
}
