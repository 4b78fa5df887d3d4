// The diagnostics relay, under both of its names (older systems call it
// "com.apple.iosdiagnostics.relay"; the protocol is the same). Each request, {Request: "GasGauge"},
// is answered with what the device file's DiagnosticsRelay dictionary holds for that request: a
// whole answer as a device sends it, {Status: "Success", Diagnostics: {GasGauge: {...}}}, inline
// or as a data file. So the relay's own faults (a failure status, a success without diagnostics)
// are answers in the device file too. An IORegistry request without such an answer is answered
// from the device file's IORegistry entries, matched on EntryName, EntryClass and CurrentPlane:
// {Status: "Success", Diagnostics: {IORegistry: <the entry's properties, or {} for none>}}.
// "All" gathers the GasGauge, NAND and WiFi parts into one Diagnostics dictionary; NAND and WiFi
// report working parts unless the device file answers them itself.
#include <algorithm>
#include <memory>
#include <vector>

#include "builtin_services.h"
#include "plist_io.h"
#include "plist_service.h"

namespace devicesim {
namespace {

constexpr const char* kDeviceKey = "DiagnosticsRelay";
constexpr const char* kRegistryKey = "IORegistry";

// An entry of the device's IORegistry, as IORegistry requests find it.
struct RegistryEntry {
  std::string name;
  std::vector<std::string> classes;  // its class, then the classes it derives from
  std::vector<std::string> planes;
  PlistPtr properties;
};

struct RelayAnswers {
  std::map<std::string, PlistPtr> by_request;
  std::vector<RegistryEntry> registry;
};

std::map<std::string, PlistPtr> read_by_request(const DeviceDescription& device,
                                                plist_t configured) {
  require_type(configured, PLIST_DICT, kDeviceKey, "a dictionary of answers");
  std::map<std::string, PlistPtr> answers;
  for_each_entry(configured, [&](const std::string& request, plist_t answer) {
    answers[request] = inline_or_file(device, answer);
  });
  return answers;
}

void require_set(bool set, const std::string& where, const char* key) {
  if (!set) throw DeviceFileProblem(where + " needs " + key);
}

RegistryEntry entry_of(const DeviceDescription& device, plist_t node, const std::string& where) {
  require_type(node, PLIST_DICT, where, "a dictionary");
  RegistryEntry entry;
  for_each_entry(node, [&](const std::string& key, plist_t value) {
    const std::string at = where + "." + key;
    if (key == "Name") {
      entry.name = string_of(value, at);
    } else if (key == "Classes") {
      entry.classes = strings_of(value, at);
    } else if (key == "Planes") {
      entry.planes = strings_of(value, at);
    } else if (key == "Properties") {
      entry.properties = inline_or_file(device, value);
      require_type(entry.properties.get(), PLIST_DICT, at, "a dictionary or a file holding one");
    } else {
      throw DeviceFileProblem(where + " has unknown key " + key);
    }
  });
  require_set(!entry.name.empty(), where, "a Name");
  require_set(!entry.classes.empty(), where, "Classes");
  require_set(entry.properties != nullptr, where, "Properties");
  if (entry.planes.empty()) entry.planes = {"IOService"};
  return entry;
}

std::vector<RegistryEntry> read_registry(const DeviceDescription& device, plist_t configured) {
  require_type(configured, PLIST_ARRAY, kRegistryKey, "an array of entries");
  std::vector<RegistryEntry> registry;
  for (uint32_t i = 0; i < plist_array_get_size(configured); ++i) {
    registry.push_back(entry_of(device, plist_array_get_item(configured, i),
                                std::string(kRegistryKey) + "[" + std::to_string(i) + "]"));
  }
  return registry;
}

std::shared_ptr<RelayAnswers> load_answers(const DeviceDescription& device) {
  auto answers = std::make_shared<RelayAnswers>();
  answers->by_request =
      read_service_key(device, kDeviceKey, std::map<std::string, PlistPtr>{},
                       [&](plist_t value) { return read_by_request(device, value); });
  answers->registry = read_service_key(device, kRegistryKey, std::vector<RegistryEntry>{},
                                       [&](plist_t value) { return read_registry(device, value); });
  return answers;
}

PlistPtr status_answer(const char* status) {
  return DictBuilder().string("Status", status).build();
}

bool listed(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Every criterion the request gives must hold; an empty one counts as not given, as the client
// sends it. IOKit matches a class by conformance, so an entry answers to each class it derives
// from. A request that names neither an entry nor a class asks for a whole plane, which devices
// answer with an empty registry.
bool matches(const RegistryEntry& entry, plist_t request) {
  const std::string name = dict_string(request, "EntryName").value_or("");
  const std::string class_name = dict_string(request, "EntryClass").value_or("");
  const std::string plane = dict_string(request, "CurrentPlane").value_or("");
  if (name.empty() && class_name.empty()) return false;
  return (name.empty() || entry.name == name) &&
         (class_name.empty() || listed(entry.classes, class_name)) &&
         (plane.empty() || listed(entry.planes, plane));
}

// The first entry that matches; none is a success with an empty registry, as devices answer.
PlistPtr registry_answer(const RelayAnswers& answers, plist_t request) {
  PlistPtr properties(plist_new_dict());
  for (const RegistryEntry& entry : answers.registry) {
    if (!matches(entry, request)) continue;
    properties = copy_plist(entry.properties.get());
    break;
  }
  return DictBuilder()
      .node("Diagnostics", DictBuilder().node("IORegistry", std::move(properties)).build())
      .string("Status", "Success")
      .build();
}

// What a device reports of its flash and its Wi-Fi when the device file says nothing of them:
// the part's own Status, as the gas gauge's part carries one.
PlistPtr working_part(const std::string& name) {
  return DictBuilder()
      .node("Diagnostics",
            DictBuilder()
                .node(name.c_str(), DictBuilder().string("Status", "Success").build())
                .build())
      .string("Status", "Success")
      .build();
}

bool is_working_by_default(const std::string& name) { return name == "NAND" || name == "WiFi"; }

// A whole answer of the device file comes first, so that it can fault any request.
PlistPtr part_answer(const RelayAnswers& answers, const std::string& name) {
  auto found = answers.by_request.find(name);
  if (found != answers.by_request.end()) return copy_plist(found->second.get());
  if (is_working_by_default(name)) return working_part(name);
  return nullptr;
}

bool succeeded(plist_t answer) { return dict_string(answer, "Status") == "Success"; }

// "All" is every part's diagnostics in one dictionary, as devices answer it. A part that the
// device file fails fails the whole answer the same way; a part the device lacks is left out.
PlistPtr all_answer(const RelayAnswers& answers) {
  PlistPtr diagnostics(plist_new_dict());
  for (const char* name : {"GasGauge", "NAND", "WiFi"}) {
    PlistPtr part = part_answer(answers, name);
    if (!part) continue;
    if (!succeeded(part.get())) return part;
    plist_t inner = plist_dict_get_item(part.get(), "Diagnostics");
    plist_t values = inner ? plist_dict_get_item(inner, name) : nullptr;
    if (values) plist_dict_set_item(diagnostics.get(), name, plist_copy(values));
  }
  return DictBuilder()
      .node("Diagnostics", std::move(diagnostics))
      .string("Status", "Success")
      .build();
}

PlistPtr answer_for(const RelayAnswers& answers, const PlistRequest& request) {
  if (PlistPtr configured = part_answer(answers, request.name)) return configured;
  if (request.name == "All") return all_answer(answers);
  if (request.name == "IORegistry") return registry_answer(answers, request.message);
  if (request.name == "Goodbye") return status_answer("Success");
  return status_answer("UnknownRequest");
}

class DiagnosticsRelay : public Service {
 public:
  void serve(Tunnel& tunnel) override {
    auto answers = lasting_state<const RelayAnswers>(tunnel, "diagnostics_relay.answers",
                                                     [&] { return load_answers(tunnel.device()); });
    PlistRequests relay;
    relay.answer = [&](const PlistRequest& request) {
      return one_answer(answer_for(*answers, request));
    };
    relay.error_answer = [](const PlistRequest&) { return one_answer(status_answer("Failure")); };
    serve_plist_requests(tunnel, relay);
  }
};

}  // namespace

ServiceKind diagnostics_relay() {
  return {[] { return std::make_unique<DiagnosticsRelay>(); },
          {kDeviceKey, kRegistryKey},
          [](const DeviceDescription& device) { load_answers(device); }};
}

}  // namespace devicesim
