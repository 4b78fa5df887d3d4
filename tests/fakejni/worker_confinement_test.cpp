// The worker's confinement, seen from a worker that tries what a subverted one would (the
// confinement probe): each attempt refused where the kernel offers the layer that refuses it, and
// with Landlock held to Debian 12's ABI 2, what seccomp covers then. Also the library's own worker
// run only from a file no one else can write, and usbmuxd still reached over TCP.
#include <DeviceBattery.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <seccomp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fake_jvm.h"
#include "support/stdout_capture.h"
#include "support/temp_directory.h"
#include "support/virtual_device.h"
#include "worker/confinement.h"
#include "worker/process.h"
#include "worker_probe.h"

namespace fakejni {
namespace {

using Lines = std::vector<std::string>;

// A listening socket of the test's that no worker may reach: at a path, or abstract (name "").
class Listener {
 public:
  Listener(const std::string& name, bool abstract) : fd_(socket(AF_UNIX, SOCK_STREAM, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + (abstract ? 1 : 0), name.data(), name.size());
    const auto length = socklen_t(offsetof(sockaddr_un, sun_path) + name.size() + abstract);
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0 && listen(fd_, 4) == 0;
  }
  ~Listener() { close(fd_); }
  bool bound() const { return bound_; }

 private:
  int fd_;
  bool bound_ = false;
};

// A TCP listener of the test's on the loopback address, on a port the kernel chooses.
class TcpListener {
 public:
  TcpListener() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0 && listen(fd_, 4) == 0 &&
             getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    port_ = ntohs(address.sin_port);
  }
  ~TcpListener() { close(fd_); }
  bool bound() const { return bound_; }
  int port() const { return port_; }

 private:
  int fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool bound_ = false;
  int port_ = 0;
};

// The probe's report: each attempt's outcome, "allowed" or "refused <errno>". usbmuxdAddress as
// startWorker's: the host of the call the probe stands for.
std::map<std::string, std::string> probeReport(const std::string& usbmuxdAddress = {}) {
  tw::worker::Worker worker;
  std::string error;
  std::map<std::string, std::string> outcomes;
  if (!tw::worker::startWorker(TW_CONFINEMENT_PROBE, &worker, &error, "--serve",
                               tw::worker::WorkerConfinement::Full, {}, usbmuxdAddress)) {
    ADD_FAILURE() << "the probe did not start: " << error;
    return outcomes;
  }
  std::string text;
  char buffer[4096];
  fcntl(worker.socket, F_SETFL, 0);  // the calling side's end waits with a deadline; this one reads
  for (ssize_t got; (got = read(worker.socket, buffer, sizeof buffer)) > 0;)
    text.append(buffer, size_t(got));
  int status = -1;
  EXPECT_TRUE(tw::worker::reapWithin(&worker, 5000, &status));
  EXPECT_EQ(status, 0) << "the probe ended on its own";
  tw::worker::killAndReap(&worker);
  std::istringstream lines(text);
  for (std::string attempt, outcome; lines >> attempt && std::getline(lines, outcome);) {
    outcomes[attempt] = outcome.substr(1);
  }
  return outcomes;
}

// The layer that refuses an attempt at a Landlock ABI (0: none), with seccomp or without; "" when
// none does. Attempts the worker must still make succeed are refused by none.
std::string refusingLayer(const std::string& attempt, int abi, bool seccomp) {
  const std::string byLandlock = "Landlock", bySeccomp = seccomp ? "seccomp" : "";
  static const char* const kFilesystem[] = {"read-outside",   "list-outside",     "read-parent-mem",
                                            "write-existing", "create-in-folder", "create-in-tmp",
                                            "make-folder",    "remove-file"};
  for (const char* name : kFilesystem) {
    if (attempt == name) return abi >= 1 ? byLandlock : "";
  }
  if (attempt == "truncate-file") return abi >= 3 ? byLandlock : abi >= 1 ? bySeccomp : "";
  if (attempt == "ptrace-parent" || attempt == "process-vm-readv-parent") {
    return abi >= 1 ? byLandlock : bySeccomp;
  }
  if (attempt == "signal-parent" || attempt == "signal-parent-thread") {
    return abi >= 6 ? byLandlock : bySeccomp;
  }
  if (attempt == "connect-abstract-socket") return abi >= 6 ? byLandlock : "";
  if (attempt == "connect-other-socket") return abi >= 9 ? byLandlock : "";
  if (attempt == "inherited-descriptor" || attempt == "environment") return "the library";
  return "";
}

bool mustSucceed(const std::string& attempt) {
  return attempt == "signal-itself" || attempt == "read-system-library" ||
         attempt == "read-own-maps";
}

struct LayerCase {
  std::string name;
  std::optional<std::string> abiLimit;  // TARNWICK_LANDLOCK_ABI_LIMIT
  int abiNeeded;                        // the running kernel's ABI this case needs
};

void PrintTo(const LayerCase& layers, std::ostream* out) { *out << layers.name; }

class WorkerConfinement : public testing::TestWithParam<LayerCase> {};

TEST_P(WorkerConfinement, RefusesWhatASubvertedWorkerTries) {
  const LayerCase& layers = GetParam();
  Setting limit("TARNWICK_LANDLOCK_ABI_LIMIT", layers.abiLimit);
  const int abi = tw::worker::landlockAbiInForce();
  if (abi < layers.abiNeeded)
    GTEST_SKIP() << "the kernel offers no Landlock ABI " << layers.abiNeeded;
  const bool seccomp = tw::worker::confinementLayers().find("seccomp") != std::string::npos;
  tw_test::TempDirectory outside("tw-confinement-");
  const std::string secret = outside.path() + "/secret";
  std::ofstream(secret) << "not for the worker\n";
  const std::string socketPath = outside.path() + "/other.socket";
  const std::string abstractName = "tw-confinement-" + std::to_string(getpid());
  Listener pathSocket(socketPath, false), abstractSocket(abstractName, true);
  ASSERT_TRUE(pathSocket.bound() && abstractSocket.bound());
  // Left open across the exec by anyone who forgot O_CLOEXEC, as the VM does with some of its own.
  const int leaked = open(secret.c_str(), O_RDONLY);
  Setting probe("TARNWICK_WORKER", std::string(TW_CONFINEMENT_PROBE));
  Setting secretSetting("TW_PROBE_SECRET", secret), folder("TW_PROBE_FOLDER", outside.path());
  Setting socketSetting("TW_PROBE_SOCKET", socketPath), abstract("TW_PROBE_ABSTRACT", abstractName);
  Setting notForTheWorker("PROBE_NOT_FOR_THE_WORKER", std::string("1"));

  const std::map<std::string, std::string> outcomes = probeReport();
  close(leaked);
  ASSERT_EQ(outcomes.size(), 20u) << "every attempt reported";
  std::vector<std::string> uncovered;
  for (const auto& [attempt, outcome] : outcomes) {
    const std::string layer = refusingLayer(attempt, abi, seccomp);
    if (mustSucceed(attempt)) {
      EXPECT_EQ(outcome, "allowed") << attempt << " must still work";
    } else if (layer.empty()) {
      uncovered.push_back(attempt);
    } else {
      EXPECT_EQ(outcome.rfind("refused", 0), 0u) << attempt << " is for " << layer << " to refuse";
    }
  }
  EXPECT_EQ(tw_test::fileContent(secret), std::optional<std::string>("not for the worker\n"));
  EXPECT_FALSE(std::filesystem::exists(outside.path() + "/made"));
  if (!uncovered.empty() && !layers.abiLimit) {
    std::string names;
    for (const std::string& attempt : uncovered) names += " " + attempt;
    GTEST_SKIP() << "no layer of this kernel refuses" << names
                 << " (Landlock ABI 6 scopes signals and abstract sockets, ABI 9 UNIX sockets)";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Layers, WorkerConfinement,
    testing::Values(LayerCase{"AsTheKernelOffers", std::nullopt, 1},
                    // Debian 12's own kernel: no scoping, no truncation right; seccomp stands in.
                    LayerCase{"LandlockAbi2", std::string("2"), 2}),
    [](const auto& info) { return info.param.name; });

// A worker for one host reaches that host's usbmuxd and nothing else: not the process's own
// usbmuxd (another socket here), no other path-named socket (ABI 9), no other TCP port and no TCP
// listening (ABI 4). Landlock tells ports apart, not hosts.
TEST(WorkerConfinement, AdmitsOnlyItsHostsAddress) {
  tw_test::TempDirectory folder("tw-hosts-");
  const std::string hostSocket = folder.path() + "/host.socket";
  const std::string processSocket = folder.path() + "/process.socket";
  Listener hostPath(hostSocket, false), processPath(processSocket, false);
  TcpListener hostPort, otherPort;
  ASSERT_TRUE(hostPath.bound() && processPath.bound() && hostPort.bound() && otherPort.bound());
  Setting probe("TARNWICK_WORKER", std::string(TW_CONFINEMENT_PROBE));
  Setting processes("USBMUXD_SOCKET_ADDRESS", "UNIX:" + processSocket);
  Setting other("TW_PROBE_SOCKET", processSocket);
  Setting otherTcp("TW_PROBE_TCP_PORT", std::to_string(otherPort.port()));
  const int abi = tw::worker::landlockAbiInForce();
  for (const std::string& host :
       {"UNIX:" + hostSocket, "127.0.0.1:" + std::to_string(hostPort.port())}) {
    SCOPED_TRACE(host);
    std::map<std::string, std::string> outcomes = probeReport(host);
    EXPECT_EQ(outcomes["connect-usbmuxd"], "allowed");
    for (const auto& [attempt, abiNeeded] : {std::pair<std::string, int>{"connect-other-tcp", 4},
                                             {"listen-tcp", 4},
                                             {"connect-other-socket", 9}}) {
      if (abi < abiNeeded) continue;
      EXPECT_EQ(outcomes[attempt].rfind("refused", 0), 0u) << attempt << ": " << outcomes[attempt];
    }
  }
  if (abi < 9)
    GTEST_SKIP() << "the kernel offers no Landlock ABI 9; checked what ABI " << abi << " refuses";
}

TEST(WorkerConfinement, LayersNameTheLandlockAbiInForceAndWhatSeccompCovers) {
  const int running = tw::worker::landlockAbiInForce();
  if (running < 6) GTEST_SKIP() << "the kernel offers no Landlock ABI 6";
  const struct {
    const char* limit;
    std::string layers;
  } cases[] = {
      {"2", "no_new_privs, landlock ABI 2, seccomp (terminal input, signals, truncation)"},
      {"5", "no_new_privs, landlock ABI 5, seccomp (terminal input, signals)"},
      {"6", "no_new_privs, landlock ABI 6 (signals scoped), seccomp (terminal input)"},
  };
  for (const auto& [limit, layers] : cases) {
    Setting setting("TARNWICK_LANDLOCK_ABI_LIMIT", std::string(limit));
    EXPECT_EQ(tw::worker::confinementLayers(), layers) << limit;
  }
  Setting ignored("TARNWICK_LANDLOCK_ABI_LIMIT", std::string("0"));
  EXPECT_NE(tw::worker::confinementLayers().find("landlock ABI"), std::string::npos)
      << "no limit lifts Landlock altogether";
}

// A rule whose system call an architecture lacks would leave that architecture's workers with no
// filter, and so with no worker at all; qemu-user, where the cross test runs the arm64 worker,
// offers no seccomp to check it there.
TEST(WorkerConfinement, FiltersBuildForEachArchitectureTheJarCarries) {
  EXPECT_TRUE(tw::worker::workerFiltersBuildFor(SCMP_ARCH_X86_64));
  EXPECT_TRUE(tw::worker::workerFiltersBuildFor(SCMP_ARCH_AARCH64));
}

TEST(OwnWorkerFile, RunFromItsCheckedDescriptorOnlyWhenNoOneElseCanWriteIt) {
  tw_test::VirtualDevices devices({tw_test::sampleDevice()});
  OwnWorkerCopy own;
  Setting standIn("TARNWICK_WORKER", std::nullopt);
  ASSERT_EQ(tw::worker::workerProgram(), own.path());
  const struct {
    const char* name;
    mode_t mode;
    uid_t owner;
    std::string refusal;  // "" when it runs
  } cases[] = {
      // Refused first: once a check has passed, the process keeps running the file it checked.
      {"group-writable", 0775, geteuid(), "it is writable by its group or others"},
      {"writable by all", 0757, geteuid(), "it is writable by its group or others"},
      {"another user's", 0755, 65534, "it is owned by another user (uid 65534)"},
      {"root's", 0755, 0, ""},
      {"its owner's alone", 0755, geteuid(), ""},
  };
  for (const auto& [name, mode, owner, refusal] : cases) {
    SCOPED_TRACE(name);
    if (owner != geteuid() && geteuid() != 0) {
      std::printf("[   NOTE   ] %s: only root can give the copy away\n", name);
      continue;
    }
    ASSERT_EQ(chown(own.path().c_str(), owner, gid_t(-1)), 0);
    ASSERT_EQ(chmod(own.path().c_str(), mode), 0);
    FakeJvm jvm;
    jbyteArray info;
    Lines lines;
    {
      tw_test::StdoutCapture capture;
      info = jvm.invoke(Java_DeviceBattery_getDeviceInfo, jvm.newString(tw_test::kSampleUdid));
      lines = capture.lines();
    }
    EXPECT_TRUE(jvm.clean());
    if (refusal.empty()) {
      EXPECT_NE(info, nullptr);
      EXPECT_EQ(lines, Lines{});
    } else {
      EXPECT_EQ(info, nullptr);
      EXPECT_EQ(lines, Lines{"ERROR: getDeviceInfo failed: cannot start its worker " + own.path() +
                             ": " + refusal});
    }
  }
  // Opened and checked once: a file put in its place later (a program another user planted, say)
  // is never run, as the path is not looked up again at every call.
  const std::string planted = own.path() + ".planted";
  std::ofstream(planted) << "#!/bin/sh\nexit 3\n";
  ASSERT_EQ(chmod(planted.c_str(), 0777), 0);
  ASSERT_EQ(rename(planted.c_str(), own.path().c_str()), 0);
  FakeJvm jvm;
  tw_test::StdoutCapture capture;
  EXPECT_NE(jvm.invoke(Java_DeviceBattery_getDeviceInfo, jvm.newString(tw_test::kSampleUdid)),
            nullptr)
      << "the planted file ran";
  EXPECT_EQ(capture.lines(), Lines{});
  EXPECT_TRUE(jvm.clean());
}

// Forwards one TCP connection at a time to the virtual device's UNIX socket, as a usbmuxd
// reached over the network would be: the worker may connect to that one port.
class TcpForwarder {
 public:
  explicit TcpForwarder(std::string unixSocket) : target_(std::move(unixSocket)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(listener_, reinterpret_cast<sockaddr*>(&address), length);
    listen(listener_, 8);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~TcpForwarder() {
    stop_ = true;
    thread_.join();
    close(listener_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  void serve() {
    while (!stop_) {
      pollfd waiting{listener_, POLLIN, 0};
      if (poll(&waiting, 1, 50) <= 0) continue;
      const int client = accept(listener_, nullptr, nullptr);
      if (client >= 0) std::thread(relay, client, target_).detach();
    }
  }
  static void relay(int client, const std::string& target) {
    const int device = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", target.c_str());
    if (connect(device, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      pollfd ends[2] = {{client, POLLIN, 0}, {device, POLLIN, 0}};
      char buffer[65536];
      for (bool open = true; open && poll(ends, 2, -1) > 0;) {
        for (int i = 0; i < 2 && open; ++i) {
          if (!ends[i].revents) continue;
          const ssize_t got = read(ends[i].fd, buffer, sizeof buffer);
          open = got > 0 && write(ends[1 - i].fd, buffer, size_t(got)) == got;
        }
      }
    }
    close(device);
    close(client);
  }

  std::string target_;
  int listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(WorkerConfinement, ReachesUsbmuxdOverTcp) {
  tw_test::VirtualDevices devices({tw_test::sampleDevice()});
  const std::string unixAddress = std::getenv("USBMUXD_SOCKET_ADDRESS");
  ASSERT_EQ(unixAddress.rfind("UNIX:", 0), 0u);
  TcpForwarder forwarder(unixAddress.substr(5));
  Setting tcp("USBMUXD_SOCKET_ADDRESS", forwarder.address());
  FakeJvm jvm;
  tw_test::StdoutCapture capture;
  jbyteArray info =
      jvm.invoke(Java_DeviceBattery_getDeviceInfo, jvm.newString(tw_test::kSampleUdid));
  EXPECT_NE(info, nullptr) << capture.text();
  EXPECT_TRUE(jvm.clean());
}

}  // namespace
}  // namespace fakejni
