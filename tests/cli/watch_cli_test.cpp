// tarnwick watch as a user runs it: a line (or a JSON object) for each device as the test plugs
// it into and pulls it out of the virtual device, until Ctrl-C or until standard output closes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "support/tarnwick_process.h"
#include "support/virtual_device.h"

namespace tw_test {
namespace {

constexpr char kIpadUdid[] = "fedcba9876543210fedcba9876543210fedcba98";

// The output's complete lines, without their line ends (a terminal's "\r\n" too).
std::vector<std::string> completeLines(const std::string& output) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end = output.find('\n'); end != std::string::npos;
       start = end + 1, end = output.find('\n', start)) {
    std::string line = output.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// Plugs the iPad in once the iPhone is told, pulls the iPhone out once the iPad is told, and
// presses Ctrl-C once that is told: each step waits for the line before it.
class Unplugging {
 public:
  Unplugging(devicesim::Simulator& sim, std::vector<std::string> expected)
      : sim_(sim), expected_(std::move(expected)) {}

  std::string operator()(const std::string& output) {
    const size_t told = completeLines(output).size();
    if (told >= 1 && steps_ == 0) {
      sim_.attach(secondDevice());
      ++steps_;
    } else if (told >= 2 && steps_ == 1) {
      sim_.detach(kSampleUdid);
      ++steps_;
    } else if (told >= expected_.size() && steps_ == 2) {
      ++steps_;
      return "\x03";
    }
    return "";
  }

 private:
  devicesim::Simulator& sim_;
  std::vector<std::string> expected_;
  int steps_ = 0;
};

TEST(TarnwickWatch, ALineForEachDeviceAsItComesAndGoesUntilCtrlC) {
  VirtualDevices devices({sampleDevice()});
  const std::vector<std::string> expected = {std::string("attached ") + kSampleUdid + " usb",
                                             std::string("attached ") + kIpadUdid + " usb",
                                             std::string("detached ") + kSampleUdid + " usb"};
  const TerminalRun run = runTarnwickOnTerminal({"watch"}, 80, Unplugging(devices.sim(), expected));
  EXPECT_EQ(run.exitCode, 130) << run.output;
  std::vector<std::string> lines = completeLines(run.output);
  lines.resize(std::min(lines.size(), expected.size()));
  EXPECT_EQ(lines, expected) << run.output;
}

TEST(TarnwickWatch, JsonObjectsOneALineReadBackWithJq) {
  VirtualDevices devices({sampleDevice()});
  const std::vector<std::string> expected = {std::string("attached ") + kSampleUdid + " usb",
                                             std::string("attached ") + kIpadUdid + " usb",
                                             std::string("detached ") + kSampleUdid + " usb"};
  const TerminalRun run =
      runTarnwickOnTerminal({"watch", "--json"}, 80, Unplugging(devices.sim(), expected));
  EXPECT_EQ(run.exitCode, 130) << run.output;
  const std::vector<std::string> lines = completeLines(run.output);
  ASSERT_GE(lines.size(), expected.size()) << run.output;
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(jqText(lines[i], "[.event, .udid, .connection] | join(\" \")"), expected[i]);
    EXPECT_EQ(jq(lines[i], "keys"), "[\"connection\",\"event\",\"udid\"]");
  }
}

// The watch ends, with status 0, at the first line it cannot write once its reader has gone.
TEST(TarnwickWatch, EndsWhenItsOutputCloses) {
  VirtualDevices devices({sampleDevice()});
  int output[2];
  ASSERT_EQ(pipe2(output, O_CLOEXEC), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(output[1], STDOUT_FILENO);
    execl(TW_TARNWICK_PROGRAM, TW_TARNWICK_PROGRAM, "watch", nullptr);
    _exit(127);
  }
  close(output[1]);
  FILE* reader = fdopen(output[0], "r");
  char line[256] = {};
  ASSERT_NE(fgets(line, sizeof line, reader), nullptr);
  EXPECT_EQ(std::string(line), std::string("attached ") + kSampleUdid + " usb\n");
  fclose(reader);
  devices.sim().attach(secondDevice());
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (waitpid(pid, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (std::chrono::steady_clock::now() >= deadline) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    FAIL() << "the watch went on writing to a closed output";
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace tw_test
