// tarnwick-devicesim [--transcript] [--tcp HOST:PORT] SOCKET_PATH DEVICE_FILE... | --help |
// --version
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
    "usage: tarnwick-devicesim [--transcript] [--tcp HOST:PORT] SOCKET_PATH DEVICE_FILE...\n"
    "       tarnwick-devicesim --help | --version\n"
    "--tcp serves usbmuxd on HOST:PORT as well (an IPv4 address or a bracketed IPv6 one; port 0:\n"
    "a free port, named in the line that says it listens)\n";

constexpr char kHelp[] =
    "\n"
    "A virtual Apple mobile device for libtarnwickdevice and tarnwick: a usbmuxd listening on\n"
    "the Unix socket SOCKET_PATH, serving one virtual device per DEVICE_FILE. Point the device\n"
    "stack at it with USBMUXD_SOCKET_ADDRESS=UNIX:SOCKET_PATH. Runs until SIGINT or SIGTERM.\n"
    "\n"
    "Options:\n"
    "  --transcript  print every connection and request of the clients on standard output\n"
    "  --help        print this help\n"
    "  --version     print the version\n"
    "\n"
    "A device file is a property list: the device's UDID, its lockdown domains, its services'\n"
    "answers and the faults to inject. Its keys are described in tarnwick-devicesim(1) and in\n"
    "/usr/share/doc/tarnwick-devicesim/README.md.gz; samples are in\n"
    "/usr/share/tarnwick-devicesim/devices.\n"
    "\n"
    "Commands on standard input, each answered with one line, ok or error <why>:\n"
    "  attach DEVICE_FILE   plug in the device that DEVICE_FILE describes\n"
    "  detach UDID          pull out the attached device with that UDID\n"
    "\n"
    "Exit status: 0 when stopped by a signal, 1 when the devices could not be served, 2 for a\n"
    "usage mistake or a device file that cannot be read.\n";

struct Options {
  bool show_help = false;
  bool show_version = false;
  bool print_transcript = false;
  std::string tcp_host;  // empty: no --tcp
  uint16_t tcp_port = 0;
  std::string socket_path;
  std::vector<std::string> device_files;
};

// HOST:PORT, split at the last colon; the host is checked when the simulator listens.
bool parse_tcp(const std::string& text, Options& options) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  const std::string digits = text.substr(colon + 1);
  if (digits.empty() || digits.size() > 5 ||
      digits.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  const unsigned long port = std::stoul(digits);
  if (port > 65535) return false;
  options.tcp_host = text.substr(0, colon);
  options.tcp_port = uint16_t(port);
  return true;
}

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
    } else if (argument == "--tcp") {
      if (++i == argc || !options.tcp_host.empty() || !parse_tcp(argv[i], options)) return false;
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
  // Nothing reads the events back in this program: kept, they grew it by some 13 kB a call.
  simulator.keep_transcript(false);
  if (options.print_transcript) {
    simulator.set_event_observer([](const devicesim::Event& event) {
      std::printf("%s\n", devicesim::format_event(event).c_str());
      std::fflush(stdout);
    });
  }
  if (!options.tcp_host.empty()) simulator.listen_tcp(options.tcp_host, options.tcp_port);
  simulator.start();
  const std::string tcp = simulator.tcp_address();
  std::printf("tarnwick-devicesim: listening on %s%s%s with %zu device(s)\n",
              simulator.socket_address().c_str(), tcp.empty() ? "" : " and ", tcp.c_str(),
              device_count);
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
    std::cout << kUsage << kHelp;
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
