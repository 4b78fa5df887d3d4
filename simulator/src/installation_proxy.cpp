// The installation proxy. Browse is answered in pages as a device sends them: messages with
// Status "BrowsingApplications" carrying CurrentList, CurrentIndex, CurrentAmount and Total, then
// {Status: "Complete"}; each application with only the attributes the client asked for in
// ReturnAttributes, and only those of the ApplicationType asked for. The applications, the page
// size and the faults come from the device file's InstallationProxy dictionary
// (simulator/README.md).
//
// The transcript records the client options key by key ("ClientOptions.ReturnAttributes" holds
// the attribute names in order, joined by commas), so tests can check exactly what was asked.
#include <algorithm>
#include <memory>
#include <stdexcept>
#include <vector>

#include "devicesim/devicesim.h"
#include "plist_io.h"

namespace devicesim {
namespace {

constexpr const char* kDeviceKey = "InstallationProxy";
// Small enough that the sample device's applications arrive in more than one page.
constexpr uint64_t kDefaultPageSize = 4;

struct Inventory {
  PlistPtr applications{plist_new_array()};
  uint64_t page_size = kDefaultPageSize;
  std::string browse_error;     // non-empty: Browse is answered with this Error
  bool page_not_array = false;  // pages carry CurrentList as a dictionary
};

std::runtime_error problem(const std::string& what) {
  return std::runtime_error(std::string(kDeviceKey) + "." + what);
}

// An array of application dictionaries, or a browse page holding them in CurrentList.
PlistPtr applications_of(const DeviceDescription& device, plist_t value) {
  PlistPtr loaded = inline_or_file(device, value);
  if (plist_get_node_type(loaded.get()) == PLIST_DICT) {
    plist_t list = plist_dict_get_item(loaded.get(), "CurrentList");
    loaded = copy_plist(list);
  }
  if (plist_get_node_type(loaded.get()) != PLIST_ARRAY) {
    throw problem("Applications must be an array, or a browse page with a CurrentList array");
  }
  return loaded;
}

std::shared_ptr<Inventory> load_inventory(const DeviceDescription& device) {
  auto inventory = std::make_shared<Inventory>();
  auto configured = device.extensions.find(kDeviceKey);
  if (configured == device.extensions.end()) return inventory;
  if (plist_get_node_type(configured->second.get()) != PLIST_DICT) {
    throw std::runtime_error(std::string(kDeviceKey) + " must be a dictionary");
  }
  for_each_entry(configured->second.get(), [&](const std::string& key, plist_t value) {
    const plist_type type = plist_get_node_type(value);
    if (key == "Applications") {
      inventory->applications = applications_of(device, value);
    } else if (key == "PageSize" && type == PLIST_UINT) {
      plist_get_uint_val(value, &inventory->page_size);
      if (inventory->page_size == 0) throw problem("PageSize must be at least 1");
    } else if (key == "BrowseError" && type == PLIST_STRING) {
      inventory->browse_error = dict_string(configured->second.get(), "BrowseError").value_or("");
    } else if (key == "PageNotArray" && type == PLIST_BOOLEAN) {
      uint8_t set = 0;
      plist_get_bool_val(value, &set);
      inventory->page_not_array = set != 0;
    } else {
      // A misspelt setting would silently serve the default, so it is an error.
      throw problem(key + " is unknown or of the wrong type");
    }
  });
  return inventory;
}

std::string joined_strings(plist_t array) {
  std::string joined;
  for (uint32_t i = 0; i < plist_array_get_size(array); ++i) {
    plist_t item = plist_array_get_item(array, i);
    char* raw = nullptr;
    if (plist_get_node_type(item) == PLIST_STRING) plist_get_string_val(item, &raw);
    joined += (i ? "," : "") + std::string(raw ? raw : type_name(item));
    free(raw);
  }
  return joined;
}

std::map<std::string, std::string> browse_fields(plist_t request) {
  std::map<std::string, std::string> fields = describe_fields(request);
  plist_t options = plist_dict_get_item(request, "ClientOptions");
  if (plist_get_node_type(options) != PLIST_DICT) return fields;
  for (const auto& [key, value] : describe_fields(options)) fields["ClientOptions." + key] = value;
  for_each_entry(options, [&](const std::string& key, plist_t value) {
    if (plist_get_node_type(value) == PLIST_ARRAY) {
      fields["ClientOptions." + key] = joined_strings(value);
    }
  });
  return fields;
}

bool of_requested_type(plist_t application, plist_t options) {
  const std::string wanted = dict_string(options, "ApplicationType").value_or("Any");
  return wanted == "Any" || dict_string(application, "ApplicationType") == wanted;
}

PlistPtr with_requested_attributes(plist_t application, plist_t options) {
  plist_t attributes = options ? plist_dict_get_item(options, "ReturnAttributes") : nullptr;
  if (plist_get_node_type(attributes) != PLIST_ARRAY) return copy_plist(application);
  PlistPtr returned(plist_new_dict());
  for (uint32_t i = 0; i < plist_array_get_size(attributes); ++i) {
    char* name = nullptr;
    plist_t attribute = plist_array_get_item(attributes, i);
    if (plist_get_node_type(attribute) == PLIST_STRING) plist_get_string_val(attribute, &name);
    plist_t value = name ? plist_dict_get_item(application, name) : nullptr;
    if (value) plist_dict_set_item(returned.get(), name, plist_copy(value));
    free(name);
  }
  return returned;
}

PlistPtr page_list(const std::vector<PlistPtr>& items, size_t begin, size_t end, bool as_array) {
  PlistPtr list(as_array ? plist_new_array() : plist_new_dict());
  for (size_t i = begin; i < end; ++i) {
    plist_t copy = plist_copy(items[i].get());
    if (as_array) {
      plist_array_append_item(list.get(), copy);
    } else {
      plist_dict_set_item(list.get(), std::to_string(i).c_str(), copy);
    }
  }
  return list;
}

bool answer_browse(Tunnel& tunnel, const Inventory& inventory, plist_t options) {
  if (!inventory.browse_error.empty()) {
    PlistPtr error = DictBuilder()
                         .string("Error", inventory.browse_error)
                         .string("ErrorDescription", "The device could not browse applications")
                         .build();
    return write_framed_plist(tunnel, error.get());
  }
  std::vector<PlistPtr> items;
  plist_t applications = inventory.applications.get();
  for (uint32_t i = 0; i < plist_array_get_size(applications); ++i) {
    plist_t application = plist_array_get_item(applications, i);
    if (of_requested_type(application, options)) {
      items.push_back(with_requested_attributes(application, options));
    }
  }
  for (size_t index = 0; index < items.size(); index += inventory.page_size) {
    const size_t end = std::min<size_t>(items.size(), index + inventory.page_size);
    PlistPtr page =
        DictBuilder()
            .uint("CurrentAmount", end - index)
            .uint("CurrentIndex", index)
            .node("CurrentList", page_list(items, index, end, !inventory.page_not_array))
            .string("Status", "BrowsingApplications")
            .uint("Total", items.size())
            .build();
    if (!write_framed_plist(tunnel, page.get())) return false;
  }
  return write_framed_plist(tunnel, DictBuilder().string("Status", "Complete").build().get());
}

bool answer_error(Tunnel& tunnel, const char* error) {
  PlistPtr answer = DictBuilder().string("Error", error).build();
  return write_framed_plist(tunnel, answer.get());
}

class InstallationProxy : public Service {
 public:
  void serve(Tunnel& tunnel) override {
    auto inventory = lasting_state<const Inventory>(
        tunnel, "installation_proxy.inventory", [&] { return load_inventory(tunnel.device()); });
    while (PlistPtr request = read_framed_plist(tunnel)) {
      const std::string command = dict_string(request.get(), "Command").value_or("");
      auto fault = tunnel.begin_request(command, browse_fields(request.get()));
      if (fault == FailMode::CloseConnection) return;
      bool written = false;
      if (fault) {
        written = answer_error(tunnel, "APIInternalError");
      } else if (command == "Browse") {
        written =
            answer_browse(tunnel, *inventory, plist_dict_get_item(request.get(), "ClientOptions"));
      } else {
        written = answer_error(tunnel, "UnknownCommand");
      }
      if (!written) return;
    }
  }
};

}  // namespace

void register_installation_proxy(Simulator& simulator) {
  simulator.register_service(
      "com.apple.mobile.installation_proxy",
      [](const DeviceDescription&) { return std::make_unique<InstallationProxy>(); }, {kDeviceKey});
}

}  // namespace devicesim
