#include "support/device_process.h"

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/virtual_device.h"

extern char** environ;

namespace tw_test {
namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The sample device's file under another UDID. Its data names ("../data/...") still resolve to
// the sample data folder from anywhere.
std::string writeDeviceFile(const std::string& directory, const std::string& udid) {
  std::string text = readFile(TW_SIM_DEVICES_DIR "/sample-iphone.plist");
  const size_t at = text.find(kSampleUdid);
  if (at == std::string::npos) throw std::runtime_error("sample device file without its UDID");
  text.replace(at, std::string(kSampleUdid).size(), udid);
  const std::string path = directory + "/" + udid + ".plist";
  std::ofstream(path) << text;
  return path;
}

}  // namespace

DeviceProcess::DeviceProcess(const std::vector<std::string>& udids) {
  const std::string socket = directory_.path() + "/usbmuxd";
  std::vector<std::string> arguments = {TW_SIM_PROGRAM, "--transcript", socket};
  for (const std::string& udid : udids)
    arguments.push_back(writeDeviceFile(directory_.path(), udid));
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  int output[2];
  if (pipe(output) != 0) throw std::runtime_error("cannot make a pipe for the device");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, output[0]);
  posix_spawn_file_actions_addclose(&actions, output[1]);
  const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(output[1]);
  transcript_ = output[0];
  if (spawned != 0) throw std::runtime_error("cannot start " + arguments[0]);
  reader_ = std::thread(&DeviceProcess::readTranscript, this);
  std::unique_lock<std::mutex> lock(mutex_);
  if (!changed_.wait_for(lock, std::chrono::seconds(20), [this] { return listening_ || ended_; }) ||
      !listening_) {
    lock.unlock();
    stop();
    throw std::runtime_error("the virtual device did not start");
  }
  setenv("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + socket).c_str(), 1);
}

DeviceProcess::~DeviceProcess() { stop(); }

void DeviceProcess::stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  if (reader_.joinable()) reader_.join();  // the program's end closes the pipe
  if (transcript_ >= 0) close(transcript_);
  transcript_ = -1;
}

void DeviceProcess::readTranscript() {
  std::string pending;
  char buffer[4096];
  for (ssize_t got; (got = read(transcript_, buffer, sizeof buffer)) != 0;) {
    if (got < 0) {
      if (errno == EINTR) continue;
      break;
    }
    pending.append(buffer, static_cast<size_t>(got));
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
      std::istringstream line(pending.substr(0, end));
      pending.erase(0, end + 1);
      std::string connection, kind;
      line >> connection >> kind;
      if (connection == "tarnwick-devicesim:") listening_ = true;
      if (kind == "opened") open_.insert(connection);
      if (kind == "closed") open_.erase(connection);
    }
    changed_.notify_all();
  }
  std::lock_guard<std::mutex> lock(mutex_);
  ended_ = true;
  changed_.notify_all();
}

::testing::AssertionResult DeviceProcess::allClosed() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (changed_.wait_for(lock, std::chrono::seconds(2),
                        [this] { return open_.empty() || ended_; }) &&
      open_.empty()) {
    return ::testing::AssertionSuccess();
  }
  if (ended_) return ::testing::AssertionFailure() << "the virtual device ended";
  return ::testing::AssertionFailure()
         << open_.size() << " connection(s) still open after the call";
}

}  // namespace tw_test
