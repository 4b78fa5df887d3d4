// tarnwick-devicesim [--transcript] SOCKET_PATH DEVICE_FILE... | --help | --version
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "devicesim/devicesim.h"
#include "stdin_commands.h"

namespace {

constexpr int kUsageError = 2;
constexpr char kUsage[] =
    "usage: tarnwick-devicesim [--transcript] SOCKET_PATH DEVICE_FILE...\n"
    "       tarnwick-devicesim --help | --version\n"
    "Commands on standard input, each answered with one line, ok or error <why>:\n"
    "  attach DEVICE_FILE   plug in the device that DEVICE_FILE describes\n"
    "  detach UDID          pull out the attached device with that UDID\n";

struct Options {
  bool show_help = false;
  bool show_version = false;
  bool print_transcript = false;
  std::string socket_path;
  std::vector<std::string> device_files;
};

bool parse_options(int argc, char** argv, Options& options) {
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    std::string argument = argv[i];
    if (argument == "--help" || argument == "--version") {
      if (argc != 2) return false;
      options.show_help = argument == "--help";
      options.show_version = argument == "--version";
      return true;
    }
    if (argument == "--transcript") {
      options.print_transcript = true;
    } else if (argument.rfind("--", 0) == 0) {
      return false;
    } else {
      positional.push_back(argument);
    }
  }
  if (positional.size() < 2) return false;
  options.socket_path = positional.front();
  options.device_files.assign(positional.begin() + 1, positional.end());
  return true;
}

// Blocked before any thread starts, so every thread inherits the mask and sigwait alone sees
// the signals; no handler or global flag is needed.
sigset_t block_stop_signals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  return signals;
}

int run(const Options& options) {
  std::vector<devicesim::DeviceDescription> devices;
  try {
    for (const auto& file : options.device_files) {
      devices.push_back(devicesim::load_device_file(file));
    }
  } catch (const std::runtime_error& error) {
    std::cerr << "tarnwick-devicesim: " << error.what() << '\n';
    return kUsageError;
  }
  size_t device_count = devices.size();
  sigset_t stop_signals = block_stop_signals();
  devicesim::Simulator simulator(options.socket_path, std::move(devices));
  if (options.print_transcript) {
    simulator.set_event_observer([](const devicesim::Event& event) {
      std::printf("%s\n", devicesim::format_event(event).c_str());
      std::fflush(stdout);
    });
  }
  simulator.start();
  std::printf("tarnwick-devicesim: listening on %s with %zu device(s)\n",
              simulator.socket_address().c_str(), device_count);
  std::fflush(stdout);
  int signal_number = 0;
  {
    StdinCommands commands(simulator);
    sigwait(&stop_signals, &signal_number);
  }
  simulator.stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse_options(argc, argv, options)) {
    std::cerr << kUsage;
    return kUsageError;
  }
  if (options.show_help) {
    std::cout << kUsage;
    return 0;
  }
  if (options.show_version) {
    std::cout << "tarnwick-devicesim " DEVICESIM_VERSION "\n";
    return 0;
  }
  try {
    return run(options);
  } catch (const std::exception& error) {
    std::cerr << "tarnwick-devicesim: " << error.what() << '\n';
    return 1;
  }
}
