// SpringBoard services. Requests arrive as binary plists: {command: "getIconPNGData", bundleId}
// is answered with {pngData: <the icon's bytes>}, {command: "getIconState", formatVersion: "2"}
// with the icon state (an array: the dock, then the home screen pages). Icons, the icon state and
// the faults come from the device file's SpringBoard dictionary (simulator/README.md).
#include <memory>

#include "builtin_services.h"
#include "plist_io.h"
#include "plist_service.h"

namespace devicesim {
namespace {

constexpr const char* kDeviceKey = "SpringBoard";

struct HomeScreen {
  std::map<std::string, std::string> icons;  // bundle identifier -> PNG bytes (may be empty)
  PlistPtr icon_state{plist_new_array()};
  bool icon_state_unanswered = false;  // getIconState: the connection is closed instead
};

// Icons: bundle identifier -> PNG file name, or the bytes themselves as data.
void read_icons(const DeviceDescription& device, plist_t icons, const std::string& where,
                HomeScreen& screen) {
  require_type(icons, PLIST_DICT, where, "a dictionary");
  for_each_entry(icons, [&](const std::string& bundle, plist_t icon) {
    const std::string at = where + "." + bundle;
    if (plist_get_node_type(icon) == PLIST_STRING) {
      screen.icons[bundle] = read_data_file(device, string_of(icon, at));
    } else if (plist_get_node_type(icon) == PLIST_DATA) {
      char* bytes = nullptr;
      uint64_t length = 0;
      plist_get_data_val(icon, &bytes, &length);
      screen.icons[bundle] = std::string(bytes ? bytes : "", bytes ? length : 0);
      free(bytes);
    } else {
      throw DeviceFileProblem(at + " must be a PNG file name or data, found " + type_name(icon));
    }
  });
}

std::shared_ptr<HomeScreen> read_home_screen(const DeviceDescription& device, plist_t configured) {
  require_type(configured, PLIST_DICT, kDeviceKey, "a dictionary");
  auto screen = std::make_shared<HomeScreen>();
  for_each_entry(configured, [&](const std::string& key, plist_t value) {
    const std::string at = std::string(kDeviceKey) + "." + key;
    if (key == "Icons") {
      read_icons(device, value, at, *screen);
    } else if (key == "IconState") {
      screen->icon_state = inline_or_file(device, value);
    } else if (key == "IconStateUnanswered") {
      screen->icon_state_unanswered = bool_of(value, at);
    } else {
      throw DeviceFileProblem(std::string(kDeviceKey) + " has unknown key " + key);
    }
  });
  return screen;
}

std::shared_ptr<HomeScreen> load_home_screen(const DeviceDescription& device) {
  return read_service_key(device, kDeviceKey, std::make_shared<HomeScreen>(),
                          [&](plist_t value) { return read_home_screen(device, value); });
}

// What SpringBoard sends for a request it cannot serve; the client finds no pngData in it.
PlistPtr error_answer(const char* error) { return DictBuilder().string("Error", error).build(); }

PlistPtr icon_answer(const HomeScreen& screen, plist_t request) {
  auto icon = screen.icons.find(dict_string(request, "bundleId").value_or(""));
  if (icon == screen.icons.end()) return error_answer("NoSuchApplication");
  return DictBuilder().data("pngData", icon->second).build();
}

PlistAnswers answer(const HomeScreen& screen, const PlistRequest& request) {
  if (request.name == "getIconPNGData") return one_answer(icon_answer(screen, request.message));
  if (request.name != "getIconState") return one_answer(error_answer("UnknownCommand"));
  if (screen.icon_state_unanswered) return {};
  return one_answer(copy_plist(screen.icon_state.get()));
}

class SpringBoardServices : public Service {
 public:
  void serve(Tunnel& tunnel) override {
    auto screen = lasting_state<const HomeScreen>(
        tunnel, "springboard.home_screen", [&] { return load_home_screen(tunnel.device()); });
    PlistRequests springboard;
    springboard.request_key = "command";
    springboard.format = PlistFormat::Binary;
    springboard.answer = [&](const PlistRequest& request) { return answer(*screen, request); };
    springboard.error_answer = [](const PlistRequest&) {
      return one_answer(error_answer("InternalError"));
    };
    serve_plist_requests(tunnel, springboard);
  }
};

}  // namespace

ServiceKind springboard_services() {
  return {[] { return std::make_unique<SpringBoardServices>(); },
          {kDeviceKey},
          [](const DeviceDescription& device) { load_home_screen(device); }};
}

}  // namespace devicesim
