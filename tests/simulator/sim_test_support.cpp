#include "sim_test_support.h"

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace devicesim_test {

std::string device_file(const std::string& name) {
  return std::string(TW_SIM_DEVICES_DIR) + "/" + name;
}

devicesim::DeviceDescription sample_iphone() {
  return devicesim::load_device_file(device_file("sample-iphone.plist"));
}

devicesim::DeviceDescription sample_ipad() {
  return devicesim::load_device_file(device_file("sample-ipad.plist"));
}

namespace {

class EchoService : public devicesim::Service {
 public:
  void serve(devicesim::Tunnel& tunnel) override {
    while (devicesim::PlistPtr message = devicesim::read_framed_plist(tunnel)) {
      plist_t command = plist_dict_get_item(message.get(), "Command");
      char* name = nullptr;
      if (command) plist_get_string_val(command, &name);
      std::string request = name ? name : "";
      free(name);
      auto fault = tunnel.begin_request(request, devicesim::describe_fields(message.get()));
      if (fault == devicesim::FailMode::CloseConnection) return;
      if (!devicesim::write_framed_plist(tunnel, message.get())) return;
    }
  }
};

}  // namespace

devicesim::ServiceFactory echo_service() {
  return [] { return std::make_unique<EchoService>(); };
}

devicesim::Simulator& SimulatorTest::start(std::vector<devicesim::DeviceDescription> devices) {
  // The device stack writes TLS records with write() on the raw socket, so a device that closes
  // a TLS tunnel raises SIGPIPE in the client; the Java VM that hosts the library ignores it.
  signal(SIGPIPE, SIG_IGN);
  simulator_ = std::make_unique<devicesim::Simulator>(socket_path(), std::move(devices));
  simulator_->register_service(kEchoService, echo_service());
  simulator_->start();
  setenv("USBMUXD_SOCKET_ADDRESS", simulator_->socket_address().c_str(), 1);
  return *simulator_;
}

void SimulatorTest::TearDown() {
  if (simulator_) expect_all_closed();
  simulator_.reset();
}

void SimulatorTest::expect_all_closed() {
  ASSERT_TRUE(simulator_->wait_until_idle(kIdleLimit)) << describe(simulator_->transcript());
  std::set<int> open;
  for (const auto& event : simulator_->transcript()) {
    if (event.kind == devicesim::Event::Kind::Opened) open.insert(event.connection);
    if (event.kind == devicesim::Event::Kind::Closed) open.erase(event.connection);
  }
  EXPECT_TRUE(open.empty()) << describe(simulator_->transcript());
}

std::vector<devicesim::Event> requests(const std::vector<devicesim::Event>& events,
                                       const std::string& service) {
  std::vector<devicesim::Event> found;
  for (const auto& event : events) {
    if (event.kind == devicesim::Event::Kind::Request && event.service == service) {
      found.push_back(event);
    }
  }
  return found;
}

std::vector<std::string> request_names(const std::vector<devicesim::Event>& events,
                                       const std::string& service) {
  std::vector<std::string> names;
  for (const auto& event : requests(events, service)) names.push_back(event.request);
  return names;
}

std::string describe(const std::vector<devicesim::Event>& events) {
  std::ostringstream text;
  text << "transcript:\n";
  for (const auto& event : events) text << "  " << devicesim::format_event(event) << '\n';
  return text.str();
}

void write_host_file(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

}  // namespace devicesim_test
