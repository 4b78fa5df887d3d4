// The tarnwick-devicesim program: startup line, serving, clean stop, bad input.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <usbmuxd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "sim_test_support.h"

namespace devicesim_test {
namespace {

// Runs the simulator as a child process and checks it from outside: its standard output, exit
// code, socket file and answers to libusbmuxd. A test launches it with arguments, reads the first
// line to know that it listens, and points the client library at it through
// USBMUXD_SOCKET_ADDRESS. It then signals the program and waits for its exit code. The order
// matters, since connecting before the first line could find no socket, and looking for leftovers
// before the wait could find one not yet removed.
struct Program {
  pid_t pid = -1;
  FILE* output = nullptr;  // the program's standard output
};

// A failed pipe or fork leaves pid at -1, which callers catch with ASSERT_GT(pid, 0). Only
// standard output goes into the pipe; error messages go where the test's own go.
Program launch(const std::vector<std::string>& arguments) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return {};
  std::vector<char*> argv;
  std::string program = TW_SIM_PROGRAM;
  argv.push_back(program.data());
  // execv wants pointers to mutable characters and a null at the end. The pointers lead into
  // program and copies, which must not change or go away before execv.
  std::vector<std::string> copies = arguments;
  for (auto& argument : copies) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(pipe_fds[1], STDOUT_FILENO);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    execv(program.c_str(), argv.data());
    // Reached only when execv fails. _exit skips the exit handlers and buffered output inherited
    // from the test process, and 127 differs from the 0 and 2 that the tests expect.
    _exit(127);
  }
  // With the parent's copy of the write end closed, the child's exit brings end of file; otherwise
  // a read for more output would wait forever.
  close(pipe_fds[1]);
  return Program{pid, fdopen(pipe_fds[0], "r")};
}

// Blocks until the child ends, and reaps it. Death by a signal gives -1, so a program that does
// not handle SIGTERM cannot pass for one that stopped with 0.
int wait_exit_code(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Blocks until a whole line or end of file, and keeps the newline, so expected lines end in one.
// No output gives an empty string.
std::string first_line(FILE* output) {
  char line[512] = {};
  if (!fgets(line, sizeof line, output)) return "";
  return line;
}

TEST(ProgramTest, ListensServesAndStopsOnSignal) {
  for (int stop_signal : {SIGTERM, SIGINT}) {
    TempDirectory dir;
    std::string socket = dir.path() + "/mux.sock";
    Program program =
        launch({socket, device_file("sample-iphone.plist"), device_file("sample-ipad.plist")});
    ASSERT_GT(program.pid, 0);
    EXPECT_EQ(first_line(program.output),
              "tarnwick-devicesim: listening on UNIX:" + socket + " with 2 device(s)\n");
    // Set in the test process after the launch, so it steers libusbmuxd here and the child does
    // not inherit this value.
    setenv("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + socket).c_str(), 1);
    usbmuxd_device_info_t* list = nullptr;
    EXPECT_EQ(usbmuxd_get_device_list(&list), 2);
    usbmuxd_device_list_free(&list);
    kill(program.pid, stop_signal);
    EXPECT_EQ(wait_exit_code(program.pid), 0);
    fclose(program.output);
    EXPECT_FALSE(std::filesystem::exists(socket));
  }
}

// The port the kernel chose, from the line that says where it listens: a test needs none fixed.
TEST(ProgramTest, ServesOnTcpToo) {
  TempDirectory dir;
  std::string socket = dir.path() + "/mux.sock";
  Program program = launch({"--tcp", "127.0.0.1:0", socket, device_file("sample-iphone.plist")});
  ASSERT_GT(program.pid, 0);
  const std::string line = first_line(program.output);
  const std::string head = "tarnwick-devicesim: listening on UNIX:" + socket + " and 127.0.0.1:";
  // A search held to position 0 is a test for a prefix. It is an ASSERT because the cuts below
  // count from the end of head.
  ASSERT_EQ(line.rfind(head, 0), 0u) << line;
  const std::string port = line.substr(head.size(), line.find(' ', head.size()) - head.size());
  EXPECT_EQ(line.substr(head.size() + port.size()), " with 1 device(s)\n");
  EXPECT_GT(std::stoi(port), 0);
  for (const std::string& address : {"UNIX:" + socket, "127.0.0.1:" + port}) {
    setenv("USBMUXD_SOCKET_ADDRESS", address.c_str(), 1);
    usbmuxd_device_info_t* list = nullptr;
    EXPECT_EQ(usbmuxd_get_device_list(&list), 1) << address;
    usbmuxd_device_list_free(&list);
  }
  kill(program.pid, SIGTERM);
  EXPECT_EQ(wait_exit_code(program.pid), 0);
  fclose(program.output);
}

TEST(ProgramTest, TranscriptFlagPrintsEvents) {
  TempDirectory dir;
  std::string socket = dir.path() + "/mux.sock";
  Program program = launch({"--transcript", socket, device_file("sample-iphone.plist")});
  ASSERT_GT(program.pid, 0);
  // Takes the listening line off the pipe, so that the next reads get events.
  first_line(program.output);
  setenv("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + socket).c_str(), 1);
  usbmuxd_device_info_t* list = nullptr;
  EXPECT_EQ(usbmuxd_get_device_list(&list), 1);
  usbmuxd_device_list_free(&list);
  EXPECT_EQ(first_line(program.output), "#1 opened usbmuxd\n");
  EXPECT_EQ(first_line(program.output).rfind("#1 request usbmuxd ListDevices", 0), 0u);
  kill(program.pid, SIGTERM);
  EXPECT_EQ(wait_exit_code(program.pid), 0);
  fclose(program.output);
}

long resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // For "VmRSS:    5120 kB" the cut drops the six characters of the name; stol skips the blanks
    // and stops before the unit, giving 5120.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

void list_devices(int times) {
  for (int i = 0; i < times; ++i) {
    usbmuxd_device_info_t* list = nullptr;
    ASSERT_EQ(usbmuxd_get_device_list(&list), 1);
    usbmuxd_device_list_free(&list);
  }
}

// Each connection is three events (opened, its request, closed); had the program kept them, the
// 4,000 connections after warm-up would add some 2 MB. Malloc's arenas settle during warm-up.
TEST(ProgramTest, ResidentSetStaysFlatOverManyConnections) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer keeps freed memory in quarantine";
#endif
  TempDirectory dir;
  std::string socket = dir.path() + "/mux.sock";
  Program program = launch({socket, device_file("sample-iphone.plist")});
  ASSERT_GT(program.pid, 0);
  first_line(program.output);
  setenv("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + socket).c_str(), 1);
  list_devices(1000);
  const long warm = resident_kib(program.pid);
  list_devices(4000);
  const long after = resident_kib(program.pid);
  // 512 KiB over 4,000 connections is about 131 bytes each. By the estimate above an event takes
  // some 170 bytes, so keeping even one per connection would go over the limit.
  EXPECT_LE(after - warm, 512) << warm << " KiB after warm-up, " << after << " KiB at the end";
  kill(program.pid, SIGTERM);
  EXPECT_EQ(wait_exit_code(program.pid), 0);
  fclose(program.output);
}

TEST(ProgramTest, BadArgumentsExitWithTwo) {
  TempDirectory dir;
  std::string socket = dir.path() + "/mux.sock";
  // In order: nothing at all, no device file, a device file that does not exist, an unknown
  // option, --tcp without a HOST:PORT, a port one above the highest, --tcp given twice, and
  // --help, which is accepted only alone.
  std::vector<std::vector<std::string>> cases = {
      {},
      {socket},
      {socket, dir.path() + "/missing.plist"},
      {"--bogus", socket, device_file("sample-iphone.plist")},
      {"--tcp", socket, device_file("sample-iphone.plist")},
      {"--tcp", "127.0.0.1:65536", socket, device_file("sample-iphone.plist")},
      {"--tcp", "127.0.0.1:1", "--tcp", "127.0.0.1:2", socket, device_file("sample-iphone.plist")},
      {"--help", socket, device_file("sample-iphone.plist")},
  };
  for (const auto& arguments : cases) {
    Program program = launch(arguments);
    ASSERT_GT(program.pid, 0);
    // An empty string here means end of file: the program ended without claiming to listen.
    EXPECT_EQ(first_line(program.output), "");
    EXPECT_EQ(wait_exit_code(program.pid), 2) << arguments.size() << " argument(s)";
    fclose(program.output);
    EXPECT_FALSE(std::filesystem::exists(socket));
  }
}

TEST(ProgramTest, HelpAndVersionGoToStandardOutput) {
  for (const char* option : {"--help", "--version"}) {
    Program program = launch({option});
    ASSERT_GT(program.pid, 0);
    const std::string expected =
        std::string(option) == "--help"
            ? "usage: tarnwick-devicesim [--transcript] [--tcp HOST:PORT] SOCKET_PATH "
              "DEVICE_FILE...\n"
            : "tarnwick-devicesim " DEVICESIM_VERSION "\n";
    EXPECT_EQ(first_line(program.output), expected);
    if (std::string(option) == "--help") {
      // Read to the end through the same FILE, which may already have buffered text beyond the
      // first line. Emptying the pipe before the wait also keeps a long help text from blocking
      // the program.
      std::string rest;
      char buffer[4096];
      while (size_t got = fread(buffer, 1, sizeof buffer, program.output)) rest.append(buffer, got);
      for (const char* part : {"--transcript", "USBMUXD_SOCKET_ADDRESS", "tarnwick-devicesim(1)",
                               "tarnwick-devicesim/README.md", "Exit status"}) {
        EXPECT_NE(rest.find(part), std::string::npos) << part;
      }
    }
    EXPECT_EQ(wait_exit_code(program.pid), 0) << option;
    fclose(program.output);
  }
}

}  // namespace
}  // namespace devicesim_test
