// The diagnostics relay, under both of its names (older systems call it
// "com.apple.iosdiagnostics.relay"; the protocol is the same). Each request, {Request: "GasGauge"},
// is answered with what the device file's DiagnosticsRelay dictionary holds for that request: a
// whole answer as a device sends it, {Status: "Success", Diagnostics: {GasGauge: {...}}}, inline
// or as a data file. So the relay's own faults (a failure status, a success without diagnostics)
// are answers in the device file too.
#include <memory>
#include <stdexcept>

#include "devicesim/devicesim.h"
#include "plist_io.h"

namespace devicesim {
namespace {

constexpr const char* kDeviceKey = "DiagnosticsRelay";

struct RelayAnswers {
  std::map<std::string, PlistPtr> by_request;
};

std::shared_ptr<RelayAnswers> load_answers(const DeviceDescription& device) {
  auto answers = std::make_shared<RelayAnswers>();
  auto configured = device.extensions.find(kDeviceKey);
  if (configured == device.extensions.end()) return answers;
  if (plist_get_node_type(configured->second.get()) != PLIST_DICT) {
    throw std::runtime_error(std::string(kDeviceKey) + " must be a dictionary of answers");
  }
  for_each_entry(configured->second.get(), [&](const std::string& request, plist_t answer) {
    answers->by_request[request] = inline_or_file(device, answer);
  });
  return answers;
}

PlistPtr status_answer(const char* status) {
  return DictBuilder().string("Status", status).build();
}

PlistPtr answer_for(const RelayAnswers& answers, const std::string& request) {
  auto found = answers.by_request.find(request);
  if (found != answers.by_request.end()) return copy_plist(found->second.get());
  if (request == "Goodbye") return status_answer("Success");
  return status_answer("UnknownRequest");
}

class DiagnosticsRelay : public Service {
 public:
  void serve(Tunnel& tunnel) override {
    auto answers = lasting_state<const RelayAnswers>(tunnel, "diagnostics_relay.answers",
                                                     [&] { return load_answers(tunnel.device()); });
    while (PlistPtr request = read_framed_plist(tunnel)) {
      const std::string name = dict_string(request.get(), "Request").value_or("");
      auto fault = tunnel.begin_request(name, describe_fields(request.get()));
      if (fault == FailMode::CloseConnection) return;
      PlistPtr answer = fault ? status_answer("Failure") : answer_for(*answers, name);
      if (!write_framed_plist(tunnel, answer.get())) return;
    }
  }
};

}  // namespace

void register_diagnostics_relay(Simulator& simulator) {
  const ServiceFactory factory = [](const DeviceDescription&) {
    return std::make_unique<DiagnosticsRelay>();
  };
  simulator.register_service("com.apple.mobile.diagnostics_relay", factory, {kDeviceKey});
  simulator.register_service("com.apple.iosdiagnostics.relay", factory, {kDeviceKey});
}

}  // namespace devicesim
