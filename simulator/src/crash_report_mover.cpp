// The crash report mover ("com.apple.crashreportmover"): on connection it moves the pending
// archives into the copy service's tree, then says "ping" plus a NUL in one write, and waits for
// the client to close. The client sends nothing.
//
// Device-file key CrashReportMover (all optional):
//   Ping         "Send" (default), "Never" (silent until the client closes), "Close" (closes at
//                once, before moving anything) or "Other" (sends OtherBytes instead)
//   OtherBytes   string, default "pong"
//   DelayMs      integer: milliseconds the move takes, before the answer
//   Split        boolean: "pi" and "ng\0" in two writes
// A FailRequest fault on its one request ("MoveCrashReports") closes at once (CloseConnection)
// or answers other bytes (ErrorAnswer).
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "builtin_services.h"
#include "crash_reports.h"
#include "plist_io.h"

namespace devicesim {
namespace {

constexpr char kMoverKey[] = "CrashReportMover";
constexpr char kPing[] = "ping";  // sent with its NUL

enum class Ping { Send, Never, Close, Other };

struct MoverBehaviour {
  Ping ping = Ping::Send;
  std::string other = "pong";
  uint64_t delay_ms = 0;
  bool split = false;
};

Ping ping_of(plist_t node, const std::string& where) {
  const std::string name = string_of(node, where);
  if (name == "Send") return Ping::Send;
  if (name == "Never") return Ping::Never;
  if (name == "Close") return Ping::Close;
  if (name == "Other") return Ping::Other;
  throw DeviceFileProblem(where + ": unknown value " + name);
}

MoverBehaviour read_behaviour(plist_t settings) {
  require_type(settings, PLIST_DICT, kMoverKey, "a dictionary");
  MoverBehaviour behaviour;
  for_each_entry(settings, [&](const std::string& name, plist_t value) {
    const std::string at = std::string(kMoverKey) + "." + name;
    if (name == "Ping") {
      behaviour.ping = ping_of(value, at);
    } else if (name == "OtherBytes") {
      behaviour.other = string_of(value, at);
    } else if (name == "DelayMs") {
      behaviour.delay_ms = uint_of(value, at);
    } else if (name == "Split") {
      behaviour.split = bool_of(value, at);
    } else {
      throw DeviceFileProblem(std::string(kMoverKey) + " has unknown key " + name);
    }
  });
  return behaviour;
}

// Throws std::runtime_error naming the device file for a value it should not hold.
MoverBehaviour behaviour_of(const DeviceDescription& device) {
  return read_service_key(device, kMoverKey, MoverBehaviour{}, read_behaviour);
}

void wait_for_close(Tunnel& tunnel) {
  char ignored[64];
  while (tunnel.read_some(ignored, sizeof ignored) > 0) {
  }
}

class CrashReportMover : public Service {
 public:
  void serve(Tunnel& tunnel) override {
    // Checked at start(), so it reads.
    const MoverBehaviour behaviour = behaviour_of(tunnel.device());
    const std::optional<FailMode> fault = tunnel.begin_request("MoveCrashReports", {});
    if (fault == FailMode::CloseConnection || behaviour.ping == Ping::Close) return;
    move_pending_crash_reports(tunnel);
    if (behaviour.delay_ms)
      std::this_thread::sleep_for(std::chrono::milliseconds(behaviour.delay_ms));
    if (fault == FailMode::ErrorAnswer || behaviour.ping == Ping::Other) {
      tunnel.write_all(behaviour.other.data(), behaviour.other.size());
    } else if (behaviour.ping == Ping::Send && behaviour.split) {
      // Apart in time, so that the client's receives see them apart.
      if (tunnel.write_all(kPing, 2)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        tunnel.write_all(kPing + 2, sizeof kPing - 2);
      }
    } else if (behaviour.ping == Ping::Send) {
      tunnel.write_all(kPing, sizeof kPing);
    }
    // A write to a client that has gone is no failure: it may close before or after the ping.
    wait_for_close(tunnel);
  }
};

}  // namespace

ServiceKind crash_report_mover() {
  return {[] { return std::make_unique<CrashReportMover>(); },
          {kMoverKey},
          [](const DeviceDescription& device) { behaviour_of(device); }};
}

}  // namespace devicesim
