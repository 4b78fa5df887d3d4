// Child processes of tw_bench: the virtual device, and the callgrind run of the instruction figure.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "support/temp_directory.h"

namespace tw_bench {

// Runs a program (looked up on PATH); its standard output goes to a pipe read with readLine(), or
// to the file outputPath, and its standard error to the file errorPath ("" = inherited). Its
// standard input is a pipe that stays open while this object lives, so that a child waiting for
// the end of its input stops when the parent goes, however the parent goes.
class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string>& command, const std::string& outputPath = "",
                        const std::string& errorPath = "");
  ~ChildProcess();  // closes the child's input and waits for it
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // One line of the child's output without its newline; false at end of output.
  bool readLine(std::string& line);
  // Closes the child's input, waits, and returns its exit status (-1 when it did not exit).
  int wait();

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  int status_ = -1;
  std::string buffered_;
};

// The virtual device of one benchmark, in a process of its own: this program started again
// as `tw_bench --serve NAME SOCKET`. USBMUXD_SOCKET_ADDRESS points at it while it lives.
class DeviceServer {
 public:
  explicit DeviceServer(const std::string& benchmark);
  ~DeviceServer();
  pid_t pid() const { return process_->pid(); }

 private:
  tw_test::TempDirectory directory_;
  std::unique_ptr<ChildProcess> process_;
};

// The server side: serves the benchmark's devices on the socket until standard input ends.
int serveDevices(const std::string& benchmark, const std::string& socketPath);

// CPU seconds (user and system, all threads) that a process has used so far.
double processCpuSeconds(pid_t pid);

std::string thisExecutable();

}  // namespace tw_bench
