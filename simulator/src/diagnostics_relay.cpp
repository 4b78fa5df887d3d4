// The diagnostics relay, under both of its names (older systems call it
// "com.apple.iosdiagnostics.relay"; the protocol is the same). Each request, {Request: "GasGauge"},
// is answered with what the device file's DiagnosticsRelay dictionary holds for that request: a
// whole answer as a device sends it, {Status: "Success", Diagnostics: {GasGauge: {...}}}, inline
// or as a data file. So the relay's own faults (a failure status, a success without diagnostics)
// are answers in the device file too.
#include <memory>

#include "builtin_services.h"
#include "plist_io.h"
#include "plist_service.h"

namespace devicesim {
namespace {

constexpr const char* kDeviceKey = "DiagnosticsRelay";

struct RelayAnswers {
  std::map<std::string, PlistPtr> by_request;
};

std::shared_ptr<RelayAnswers> read_answers(const DeviceDescription& device, plist_t configured) {
  require_type(configured, PLIST_DICT, kDeviceKey, "a dictionary of answers");
  auto answers = std::make_shared<RelayAnswers>();
  for_each_entry(configured, [&](const std::string& request, plist_t answer) {
    answers->by_request[request] = inline_or_file(device, answer);
  });
  return answers;
}

std::shared_ptr<RelayAnswers> load_answers(const DeviceDescription& device) {
  return read_service_key(device, kDeviceKey, std::make_shared<RelayAnswers>(),
                          [&](plist_t value) { return read_answers(device, value); });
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
    PlistRequests relay;
    relay.answer = [&](const PlistRequest& request) {
      return one_answer(answer_for(*answers, request.name));
    };
    relay.error_answer = [](const PlistRequest&) { return one_answer(status_answer("Failure")); };
    serve_plist_requests(tunnel, relay);
  }
};

}  // namespace

ServiceKind diagnostics_relay() {
  return {[] { return std::make_unique<DiagnosticsRelay>(); },
          {kDeviceKey},
          [](const DeviceDescription& device) { load_answers(device); }};
}

}  // namespace devicesim
