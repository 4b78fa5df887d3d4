// Lockdown answers always echo Request and never carry a Result key: the client treats any Result
// other than "Success" as -256 and then ignores Error.
#include "lockdown.h"

#include <functional>

#include "lockdown_values.h"
#include "plist_io.h"
#include "plist_service.h"

namespace devicesim {
namespace {

constexpr const char* kLockdownType = "com.apple.mobile.lockdown";

struct Exchange {
  Core& core;
  DeviceState& device;
  plist_t request;
  const std::string& name;
  bool in_session;
};

PlistPtr error_answer(const Exchange& exchange, const std::string& error) {
  DictBuilder answer;
  answer.string("Request", exchange.name);
  // Echoed like a device does; the client ignores them but transcripts read better.
  for (const char* key : {"Domain", "Key", "Service"}) {
    if (auto value = dict_string(exchange.request, key)) answer.string(key, *value);
  }
  return answer.string("Error", error).build();
}

PlistPtr answer_plain(const Exchange& exchange) {
  return DictBuilder().string("Request", exchange.name).build();
}

PlistPtr answer_query_type(const Exchange& exchange) {
  return DictBuilder().string("Request", exchange.name).string("Type", kLockdownType).build();
}

// The device's own key, whatever the device file's domain says: a host pairs with it.
constexpr const char* kPublicKeyKey = "DevicePublicKey";

PlistPtr answer_public_key(const Exchange& exchange) {
  return DictBuilder()
      .string("Request", exchange.name)
      .string("Key", kPublicKeyKey)
      .data("Value", exchange.core.credentials->device_public_key_pem)
      .build();
}

PlistPtr answer_values(const Exchange& exchange) {
  if (exchange.name == "GetValue" && dict_string(exchange.request, "Domain").value_or("").empty() &&
      dict_string(exchange.request, "Key") == std::optional<std::string>(kPublicKeyKey)) {
    return answer_public_key(exchange);
  }
  return answer_value_request(
      {exchange.device, exchange.request, exchange.name, exchange.in_session});
}

PlistPtr answer_start_session(const Exchange& exchange) {
  const std::string& refusal = exchange.device.description.handshake_error;
  if (!refusal.empty()) return error_answer(exchange, refusal);
  const std::string host_id = dict_string(exchange.request, "HostID").value_or("");
  if (auto untrusted = exchange.device.trust->session_refusal(host_id)) {
    return error_answer(exchange, *untrusted);
  }
  exchange.device.trust->start_session(host_id);
  uint64_t session_number = 0;
  {
    std::lock_guard<std::mutex> lock(exchange.device.mutex);
    session_number = ++exchange.device.sessions_started;
  }
  // With TLS on, the tunnel turns into a TLS server right after this answer (serve_lockdown):
  // the client starts its handshake at once and would retry it forever against plain text.
  return DictBuilder()
      .string("Request", exchange.name)
      .string("SessionID", "SIM-SESSION-" + std::to_string(exchange.device.device_id) + "-" +
                               std::to_string(session_number))
      .boolean("EnableSessionSSL", exchange.device.description.session_tls)
      .build();
}

PlistPtr answer_start_service(const Exchange& exchange) {
  std::string service = dict_string(exchange.request, "Service").value_or("");
  const auto& refused = exchange.device.description.refused_services;
  auto refusal = refused.find(service);
  if (refusal != refused.end()) return error_answer(exchange, refusal->second);
  if (service.empty()) return error_answer(exchange, "MissingService");
  if (!exchange.core.services.find(service)) return error_answer(exchange, "InvalidService");
  const auto& port_faults = exchange.device.description.port_faults;
  auto port_fault = port_faults.find(service);
  DictBuilder answer;
  answer.string("Request", exchange.name).string("Service", service);
  if (port_fault == port_faults.end()) {
    answer.uint("Port", open_service_port(exchange.device, service));
  } else if (port_fault->second == PortFault::ConnectionRefused) {
    // A port that no service is behind: usbmuxd refuses its Connect.
    answer.uint("Port", open_service_port(exchange.device, ""));
  }
  return answer
      .boolean("EnableServiceSSL", exchange.device.description.tls_services.count(service) != 0)
      .build();
}

// The pair record a Pair, ValidatePair or Unpair request carries (borrowed), and its HostID.
plist_t request_record(const Exchange& exchange) {
  plist_t record = plist_dict_get_item(exchange.request, "PairRecord");
  return record && plist_get_node_type(record) == PLIST_DICT ? record : nullptr;
}

std::string record_host_id(const Exchange& exchange) {
  return dict_string(request_record(exchange), "HostID").value_or("");
}

PlistPtr answer_validate_pair(const Exchange& exchange) {
  if (!request_record(exchange)) return error_answer(exchange, "MissingPairRecord");
  if (auto refusal = exchange.device.trust->validate_refusal(record_host_id(exchange))) {
    return error_answer(exchange, *refusal);
  }
  return answer_plain(exchange);
}

PlistPtr answer_pair(const Exchange& exchange) {
  plist_t record = request_record(exchange);
  if (!record) return error_answer(exchange, "MissingPairRecord");
  std::string escrow_bag;
  if (auto refusal = exchange.device.trust->pair(record, escrow_bag)) {
    return error_answer(exchange, *refusal);
  }
  return DictBuilder().string("Request", exchange.name).data("EscrowBag", escrow_bag).build();
}

PlistPtr answer_unpair(const Exchange& exchange) {
  if (!request_record(exchange)) return error_answer(exchange, "MissingPairRecord");
  if (auto refusal = exchange.device.trust->unpair(record_host_id(exchange))) {
    return error_answer(exchange, *refusal);
  }
  return answer_plain(exchange);
}

using Handler = PlistPtr (*)(const Exchange&);

struct RequestKind {
  const char* name;
  Handler handler;
  const char* fault_error;  // Error string for FailMode::ErrorAnswer; null = drop the success key
};

constexpr RequestKind kRequestKinds[] = {
    {"QueryType", answer_query_type, nullptr},
    {"GetValue", answer_values, "MissingValue"},
    {"SetValue", answer_values, "SetProhibited"},
    {"RemoveValue", answer_values, "RemoveProhibited"},
    {"StartSession", answer_start_session, "InvalidHostID"},
    {"StopSession", answer_plain, "SessionInactive"},
    {"StartService", answer_start_service, "InvalidService"},
    {"ValidatePair", answer_validate_pair, "InvalidPairRecord"},
    {"Pair", answer_pair, "PairingProhibitedOverThisConnection"},
    {"Unpair", answer_unpair, "InvalidHostID"},
    {"Goodbye", answer_plain, "InvalidRequest"},
};

const RequestKind* find_kind(const std::string& name) {
  for (const RequestKind& kind : kRequestKinds) {
    if (name == kind.name) return &kind;
  }
  return nullptr;
}

PlistPtr faulted_answer(const Exchange& exchange, const RequestKind* kind) {
  // A QueryType without Type fails that step; any Error string there would be ignored anyway.
  if (kind && !kind->fault_error) return answer_plain(exchange);
  return error_answer(exchange, kind ? kind->fault_error : "InvalidRequest");
}

PlistPtr answer(const Exchange& exchange, const RequestKind* kind) {
  if (!kind) return error_answer(exchange, "InvalidRequest");
  return kind->handler(exchange);
}

bool enables_session_tls(plist_t reply) {
  plist_t item = plist_dict_get_item(reply, "EnableSessionSSL");
  uint8_t enabled = 0;
  if (item && plist_get_node_type(item) == PLIST_BOOLEAN) plist_get_bool_val(item, &enabled);
  return enabled != 0;
}

// A session is what the device answered: a StartSession with a SessionID opens it, whatever
// decided that answer, and a StopSession answered without Error closes it.
void follow_session(plist_t reply, bool& in_session) {
  const std::string request = dict_string(reply, "Request").value_or("");
  const bool refused = plist_dict_get_item(reply, "Error") != nullptr;
  if (request == "StartSession" && !refused && plist_dict_get_item(reply, "SessionID")) {
    in_session = true;
  } else if (request == "StopSession" && !refused) {
    in_session = false;
  }
}

}  // namespace

void serve_lockdown(Core& core, SocketTunnel& tunnel) {
  bool in_session = false;
  const auto exchange = [&](const PlistRequest& request) {
    return Exchange{core, tunnel.device_state(), request.message, request.name, in_session};
  };
  PlistRequests lockdown;
  lockdown.answer = [&](const PlistRequest& request) {
    return one_answer(answer(exchange(request), find_kind(request.name)));
  };
  lockdown.error_answer = [&](const PlistRequest& request) {
    return one_answer(faulted_answer(exchange(request), find_kind(request.name)));
  };
  lockdown.after_answer = [&](plist_t reply) {
    follow_session(reply, in_session);
    return !enables_session_tls(reply) || tunnel.start_tls();
  };
  serve_plist_requests(tunnel, lockdown);
}

}  // namespace devicesim
