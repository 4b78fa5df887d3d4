// SpringBoard services. Requests arrive as binary plists: {command: "getIconPNGData", bundleId}
// is answered with {pngData: <the icon's bytes>}, {command: "getIconState", formatVersion: "2"}
// with the icon state (an array: the dock, then the home screen pages). Icons, the icon state and
// the faults come from the device file's SpringBoard dictionary (simulator/README.md).
#include <memory>
#include <stdexcept>

#include "devicesim/devicesim.h"
#include "plist_io.h"

namespace devicesim {
namespace {

constexpr const char* kDeviceKey = "SpringBoard";

struct HomeScreen {
  std::map<std::string, std::string> icons;  // bundle identifier -> PNG bytes (may be empty)
  PlistPtr icon_state{plist_new_array()};
  bool icon_state_unanswered = false;  // getIconState: the connection is closed instead
};

std::runtime_error problem(const std::string& what) {
  return std::runtime_error(std::string(kDeviceKey) + "." + what);
}

std::string text_of(plist_t node) {
  char* raw = nullptr;
  plist_get_string_val(node, &raw);
  std::string text(raw ? raw : "");
  free(raw);
  return text;
}

// Icons: bundle identifier -> PNG file name, or the bytes themselves as data.
void read_icons(const DeviceDescription& device, plist_t icons, HomeScreen& screen) {
  if (plist_get_node_type(icons) != PLIST_DICT) throw problem("Icons must be a dictionary");
  for_each_entry(icons, [&](const std::string& bundle, plist_t icon) {
    if (plist_get_node_type(icon) == PLIST_STRING) {
      screen.icons[bundle] = read_data_file(device, text_of(icon));
    } else if (plist_get_node_type(icon) == PLIST_DATA) {
      char* bytes = nullptr;
      uint64_t length = 0;
      plist_get_data_val(icon, &bytes, &length);
      screen.icons[bundle] = std::string(bytes ? bytes : "", bytes ? length : 0);
      free(bytes);
    } else {
      throw problem("Icons." + bundle + " must be a PNG file name or data");
    }
  });
}

std::shared_ptr<HomeScreen> load_home_screen(const DeviceDescription& device) {
  auto screen = std::make_shared<HomeScreen>();
  auto configured = device.extensions.find(kDeviceKey);
  if (configured == device.extensions.end()) return screen;
  if (plist_get_node_type(configured->second.get()) != PLIST_DICT) {
    throw std::runtime_error(std::string(kDeviceKey) + " must be a dictionary");
  }
  for_each_entry(configured->second.get(), [&](const std::string& key, plist_t value) {
    if (key == "Icons") {
      read_icons(device, value, *screen);
    } else if (key == "IconState") {
      screen->icon_state = inline_or_file(device, value);
    } else if (key == "IconStateUnanswered" && plist_get_node_type(value) == PLIST_BOOLEAN) {
      uint8_t set = 0;
      plist_get_bool_val(value, &set);
      screen->icon_state_unanswered = set != 0;
    } else {
      throw problem(key + " is unknown or of the wrong type");
    }
  });
  return screen;
}

// What SpringBoard sends for a request it cannot serve; the client finds no pngData in it.
PlistPtr error_answer(const char* error) { return DictBuilder().string("Error", error).build(); }

PlistPtr icon_answer(const HomeScreen& screen, plist_t request) {
  auto icon = screen.icons.find(dict_string(request, "bundleId").value_or(""));
  if (icon == screen.icons.end()) return error_answer("NoSuchApplication");
  return DictBuilder().data("pngData", icon->second).build();
}

class SpringBoardServices : public Service {
 public:
  void serve(Tunnel& tunnel) override {
    auto screen = lasting_state<const HomeScreen>(
        tunnel, "springboard.home_screen", [&] { return load_home_screen(tunnel.device()); });
    while (PlistPtr request = read_framed_plist(tunnel)) {
      const std::string command = dict_string(request.get(), "command").value_or("");
      auto fault = tunnel.begin_request(command, describe_fields(request.get()));
      if (fault == FailMode::CloseConnection) return;
      PlistPtr answer;
      if (fault) {
        answer = error_answer("InternalError");
      } else if (command == "getIconPNGData") {
        answer = icon_answer(*screen, request.get());
      } else if (command == "getIconState") {
        if (screen->icon_state_unanswered) return;
        answer = copy_plist(screen->icon_state.get());
      } else {
        answer = error_answer("UnknownCommand");
      }
      if (!write_framed_plist(tunnel, answer.get(), PlistFormat::Binary)) return;
    }
  }
};

}  // namespace

void register_springboard_services(Simulator& simulator) {
  simulator.register_service(
      "com.apple.springboardservices",
      [](const DeviceDescription&) { return std::make_unique<SpringBoardServices>(); },
      {kDeviceKey});
}

}  // namespace devicesim
