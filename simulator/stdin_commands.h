// The program's commands on standard input, one a line, each answered with one line on standard
// output ("ok", or "error <why>"), in order and flushed:
//
//   attach DEVICE_FILE   plugs in the device the file describes
//   detach UDID          pulls out the attached device with that UDID
//
//   StdinCommands commands(simulator);  // reads until standard input ends or the scope ends
#pragma once

#include <mutex>
#include <thread>

#include "devicesim/devicesim.h"

class StdinCommands {
 public:
  explicit StdinCommands(devicesim::Simulator& simulator);
  // No command runs once it returns; the reading thread, which may still wait for input, is left
  // to the process's exit (it holds no lock of the C library while it waits: it reads with read).
  ~StdinCommands();
  StdinCommands(const StdinCommands&) = delete;
  StdinCommands& operator=(const StdinCommands&) = delete;

 private:
  void read_lines();

  devicesim::Simulator& simulator_;
  std::mutex mutex_;  // held by a command while it runs
  bool ended_ = false;
};
