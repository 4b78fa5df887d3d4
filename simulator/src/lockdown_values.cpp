// Before StartSession a device answers GetValue only for what a host needs to tell which device
// it is and to pair with it; everything else waits for a session, and so do SetValue and
// RemoveValue. Of the values, a client may change only the few that devices let a host set.
#include "lockdown_values.h"

#include <chrono>
#include <memory>
#include <optional>

#include "plist_io.h"

namespace devicesim {
namespace {

// The default domain's values a device gives without a session: the version is read by every
// handshake before its session, DevicePublicKey and WiFiAddress by pairing, the rest identify
// the device to a host that has not paired with it.
constexpr const char* kPublicKeys[] = {"DeviceName",     "ProductType",     "ProductVersion",
                                       "UniqueDeviceID", "DevicePublicKey", "WiFiAddress"};

struct Writable {
  const char* domain;  // "" for the default domain
  const char* key;
  plist_type type;
  bool removable;  // a device always has a name
};

constexpr Writable kWritable[] = {
    {"", "DeviceName", PLIST_STRING, false},
    {"com.apple.international", "Language", PLIST_STRING, true},
    {"com.apple.international", "Locale", PLIST_STRING, true},
    {"com.apple.mobile.wireless_lockdown", "EnableWifiConnections", PLIST_BOOLEAN, true},
};

// What clients changed: the whole domain, copied from the device file at its first change.
struct ChangedDomains {
  std::mutex mutex;
  std::map<std::string, PlistPtr> domains;
};

std::shared_ptr<ChangedDomains> changed_domains(DeviceState& device) {
  return std::static_pointer_cast<ChangedDomains>(
      lasting_object(device, "lockdown.values", [] { return std::make_shared<ChangedDomains>(); }));
}

bool is_public(const std::string& key) {
  for (const char* name : kPublicKeys) {
    if (key == name) return true;
  }
  return false;
}

const Writable* find_writable(const std::string& domain, const std::string& key) {
  for (const Writable& writable : kWritable) {
    if (domain == writable.domain && key == writable.key) return &writable;
  }
  return nullptr;
}

plist_t described_domain(const DeviceDescription& description, const std::string& domain) {
  if (domain.empty()) return description.default_domain.get();
  auto found = description.domains.find(domain);
  return found == description.domains.end() ? nullptr : found->second.get();
}

// A copy of the domain as it stands now (null: the device has no such domain).
PlistPtr current_domain(DeviceState& device, const std::string& domain) {
  auto changed = changed_domains(device);
  std::lock_guard<std::mutex> lock(changed->mutex);
  auto found = changed->domains.find(domain);
  if (found != changed->domains.end()) return copy_plist(found->second.get());
  return copy_plist(described_domain(device.description, domain));
}

// Runs change on the domain's own changed copy, under its lock.
template <typename Change>
void change_domain(DeviceState& device, const std::string& domain, Change change) {
  auto changed = changed_domains(device);
  std::lock_guard<std::mutex> lock(changed->mutex);
  PlistPtr& values = changed->domains[domain];
  if (!values) values = copy_plist(described_domain(device.description, domain));
  if (!values) values.reset(plist_new_dict());
  change(values.get());
}

// The default domain's clock follows the host's, so that the device's time agrees with the dates of
// what it serves (the domain's own value is from whenever the sample was taken).
constexpr const char* kClockKey = "TimeIntervalSince1970";

PlistPtr device_clock(const DeviceDescription& device) {
  const std::chrono::duration<double> now = std::chrono::system_clock::now().time_since_epoch();
  return PlistPtr(plist_new_real(now.count() + device.clock_offset));
}

void follow_clock(const DeviceDescription& device, plist_t values) {
  if (plist_dict_get_item(values, kClockKey)) {
    plist_dict_set_item(values, kClockKey, device_clock(device).release());
  }
}

// The public values the domain has, for a whole-domain GetValue before the session.
PlistPtr public_values(plist_t values) {
  PlistPtr shown(plist_new_dict());
  for (const char* key : kPublicKeys) {
    if (plist_t item = plist_dict_get_item(values, key)) {
      plist_dict_set_item(shown.get(), key, plist_copy(item));
    }
  }
  return shown;
}

DictBuilder echoed_answer(const ValueExchange& exchange, const std::optional<std::string>& key) {
  DictBuilder answer;
  answer.string("Request", exchange.name);
  if (auto domain = dict_string(exchange.request, "Domain")) answer.string("Domain", *domain);
  if (key) answer.string("Key", *key);
  return answer;
}

PlistPtr answer_get(const ValueExchange& exchange) {
  // An empty Domain is treated like none: both mean the default domain.
  const std::string domain = dict_string(exchange.request, "Domain").value_or("");
  const auto& refused = exchange.device.description.refused_domains;
  if (auto refusal = refused.find(domain); refusal != refused.end()) {
    return value_error_answer(exchange, refusal->second);
  }
  const auto key = dict_string(exchange.request, "Key");
  if (!exchange.in_session && (!domain.empty() || (key && !is_public(*key)))) {
    return value_error_answer(exchange, "GetProhibited");
  }
  PlistPtr values = current_domain(exchange.device, domain);
  if (!values && domain.empty()) values.reset(plist_new_dict());
  if (domain.empty()) follow_clock(exchange.device.description, values.get());
  PlistPtr value;
  if (key) {
    plist_t item = values ? plist_dict_get_item(values.get(), key->c_str()) : nullptr;
    if (!item) return value_error_answer(exchange, "MissingValue");
    value.reset(plist_copy(item));
  } else {
    // A domain the device lacks answers without Value: the client reports success with NULL.
    value = exchange.in_session ? std::move(values) : public_values(values.get());
  }
  return echoed_answer(exchange, key).node("Value", std::move(value)).build();
}

// The writable entry the request names, or the Error string that refuses it.
struct Target {
  std::string domain;
  std::string key;
  const Writable* writable = nullptr;
  const char* refusal = nullptr;
};

Target target_of(const ValueExchange& exchange, const char* prohibited) {
  Target target;
  target.domain = dict_string(exchange.request, "Domain").value_or("");
  const auto key = dict_string(exchange.request, "Key");
  target.key = key.value_or("");
  if (!exchange.in_session) {
    target.refusal = "SessionInactive";
  } else if (!key) {
    target.refusal = "MissingKey";
  } else if (!(target.writable = find_writable(target.domain, target.key))) {
    target.refusal = prohibited;
  }
  return target;
}

PlistPtr answer_set(const ValueExchange& exchange) {
  const Target target = target_of(exchange, "SetProhibited");
  if (target.refusal) return value_error_answer(exchange, target.refusal);
  plist_t value = plist_dict_get_item(exchange.request, "Value");
  if (!value) return value_error_answer(exchange, "MissingValue");
  if (plist_get_node_type(value) != target.writable->type) {
    return value_error_answer(exchange, "SetProhibited");
  }
  change_domain(exchange.device, target.domain, [&](plist_t values) {
    plist_dict_set_item(values, target.key.c_str(), plist_copy(value));
  });
  return echoed_answer(exchange, target.key).build();
}

PlistPtr answer_remove(const ValueExchange& exchange) {
  const Target target = target_of(exchange, "RemoveProhibited");
  if (target.refusal) return value_error_answer(exchange, target.refusal);
  if (!target.writable->removable) return value_error_answer(exchange, "RemoveProhibited");
  change_domain(exchange.device, target.domain,
                [&](plist_t values) { plist_dict_remove_item(values, target.key.c_str()); });
  return echoed_answer(exchange, target.key).build();
}

}  // namespace

PlistPtr value_error_answer(const ValueExchange& exchange, const std::string& error) {
  return echoed_answer(exchange, dict_string(exchange.request, "Key"))
      .string("Error", error)
      .build();
}

PlistPtr answer_value_request(const ValueExchange& exchange) {
  if (exchange.name == "SetValue") return answer_set(exchange);
  if (exchange.name == "RemoveValue") return answer_remove(exchange);
  return answer_get(exchange);
}

}  // namespace devicesim
