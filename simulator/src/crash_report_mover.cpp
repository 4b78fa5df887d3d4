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
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>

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

std::optional<Ping> ping_named(const std::string& name) {
  if (name == "Send") return Ping::Send;
  if (name == "Never") return Ping::Never;
  if (name == "Close") return Ping::Close;
  if (name == "Other") return Ping::Other;
  return std::nullopt;
}

// Throws std::runtime_error for a value the device file should not hold.
MoverBehaviour behaviour_of(const DeviceDescription& device) {
  MoverBehaviour behaviour;
  auto found = device.extensions.find(kMoverKey);
  if (found == device.extensions.end()) return behaviour;
  plist_t settings = found->second.get();
  if (auto name = dict_string(settings, "Ping")) {
    auto ping = ping_named(*name);
    if (!ping) {
      const std::string& file = device.source_file.empty() ? device.udid : device.source_file;
      throw std::runtime_error("device file " + file + ": " + kMoverKey + ".Ping: unknown value " +
                               *name);
    }
    behaviour.ping = *ping;
  }
  if (auto other = dict_string(settings, "OtherBytes")) behaviour.other = *other;
  behaviour.delay_ms = dict_uint(settings, "DelayMs").value_or(0);
  plist_t split = plist_dict_get_item(settings, "Split");
  uint8_t split_value = 0;
  if (split && plist_get_node_type(split) == PLIST_BOOLEAN) plist_get_bool_val(split, &split_value);
  behaviour.split = split_value != 0;
  return behaviour;
}

void wait_for_close(Tunnel& tunnel) {
  char ignored[64];
  while (tunnel.read_some(ignored, sizeof ignored) > 0) {
  }
}

class CrashReportMover : public Service {
 public:
  void serve(Tunnel& tunnel) override {
    MoverBehaviour behaviour;
    try {
      behaviour = behaviour_of(tunnel.device());
    } catch (const std::exception& problem) {
      std::fprintf(stderr, "devicesim: %s\n", problem.what());
      return;
    }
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

void register_crash_report_mover(Simulator& simulator) {
  simulator.register_service(
      kCrashReportMoverService,
      [](const DeviceDescription&) { return std::make_unique<CrashReportMover>(); }, {kMoverKey},
      [](const DeviceDescription& device) { behaviour_of(device); });
}

}  // namespace devicesim
