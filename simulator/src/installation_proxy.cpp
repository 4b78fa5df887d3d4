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
#include <vector>

#include "builtin_services.h"
#include "plist_io.h"
#include "plist_service.h"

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

// An array of application dictionaries, or a browse page holding them in CurrentList.
PlistPtr applications_of(const DeviceDescription& device, plist_t value, const std::string& where) {
  PlistPtr loaded = inline_or_file(device, value);
  if (plist_get_node_type(loaded.get()) == PLIST_DICT) {
    plist_t list = plist_dict_get_item(loaded.get(), "CurrentList");
    loaded = copy_plist(list);
  }
  if (plist_get_node_type(loaded.get()) != PLIST_ARRAY) {
    throw DeviceFileProblem(where + " must be an array, or a browse page with a CurrentList array");
  }
  return loaded;
}

std::shared_ptr<Inventory> read_inventory(const DeviceDescription& device, plist_t configured) {
  require_type(configured, PLIST_DICT, kDeviceKey, "a dictionary");
  auto inventory = std::make_shared<Inventory>();
  for_each_entry(configured, [&](const std::string& key, plist_t value) {
    const std::string at = std::string(kDeviceKey) + "." + key;
    if (key == "Applications") {
      inventory->applications = applications_of(device, value, at);
    } else if (key == "PageSize") {
      inventory->page_size = uint_of(value, at);
      if (inventory->page_size == 0) throw DeviceFileProblem(at + " must be at least 1");
    } else if (key == "BrowseError") {
      inventory->browse_error = string_of(value, at);
    } else if (key == "PageNotArray") {
      inventory->page_not_array = bool_of(value, at);
    } else {
      // A misspelt setting would silently serve the default, so it is an error.
      throw DeviceFileProblem(std::string(kDeviceKey) + " has unknown key " + key);
    }
  });
  return inventory;
}

std::shared_ptr<Inventory> load_inventory(const DeviceDescription& device) {
  return read_service_key(device, kDeviceKey, std::make_shared<Inventory>(),
                          [&](plist_t value) { return read_inventory(device, value); });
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

PlistAnswers answer_browse(const Inventory& inventory, plist_t options) {
  if (!inventory.browse_error.empty()) {
    return one_answer(DictBuilder()
                          .string("Error", inventory.browse_error)
                          .string("ErrorDescription", "The device could not browse applications")
                          .build());
  }
  std::vector<PlistPtr> items;
  plist_t applications = inventory.applications.get();
  for (uint32_t i = 0; i < plist_array_get_size(applications); ++i) {
    plist_t application = plist_array_get_item(applications, i);
    if (of_requested_type(application, options)) {
      items.push_back(with_requested_attributes(application, options));
    }
  }
  PlistAnswers pages;
  for (size_t index = 0; index < items.size(); index += inventory.page_size) {
    const size_t end = std::min<size_t>(items.size(), index + inventory.page_size);
    pages.push_back(
        DictBuilder()
            .uint("CurrentAmount", end - index)
            .uint("CurrentIndex", index)
            .node("CurrentList", page_list(items, index, end, !inventory.page_not_array))
            .string("Status", "BrowsingApplications")
            .uint("Total", items.size())
            .build());
  }
  pages.push_back(DictBuilder().string("Status", "Complete").build());
  return pages;
}

PlistAnswers error_answer(const char* error) {
  return one_answer(DictBuilder().string("Error", error).build());
}

class InstallationProxy : public Service {
 public:
  void serve(Tunnel& tunnel) override {
    auto inventory = lasting_state<const Inventory>(
        tunnel, "installation_proxy.inventory", [&] { return load_inventory(tunnel.device()); });
    PlistRequests proxy;
    proxy.request_key = "Command";
    proxy.fields = browse_fields;
    proxy.answer = [&](const PlistRequest& request) {
      if (request.name != "Browse") return error_answer("UnknownCommand");
      return answer_browse(*inventory, plist_dict_get_item(request.message, "ClientOptions"));
    };
    proxy.error_answer = [](const PlistRequest&) { return error_answer("APIInternalError"); };
    serve_plist_requests(tunnel, proxy);
  }
};

}  // namespace

ServiceKind installation_proxy() {
  return {[] { return std::make_unique<InstallationProxy>(); },
          {kDeviceKey},
          [](const DeviceDescription& device) { load_inventory(device); }};
}

}  // namespace devicesim
