#include "core.h"

#include <poll.h>

#include <chrono>
#include <stdexcept>

#include "plist_io.h"

namespace devicesim {

void ServiceRegistry::add(std::string name, ServiceFactory factory,
                          std::vector<std::string> device_keys,
                          std::function<void(const DeviceDescription&)> check_device) {
  std::lock_guard<std::mutex> lock(mutex_);
  factories_[std::move(name)] = std::move(factory);
  claimed_keys_.insert(device_keys.begin(), device_keys.end());
  if (check_device) device_checks_.push_back(std::move(check_device));
}

void ServiceRegistry::check(const DeviceDescription& device) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& check_device : device_checks_) check_device(device);
}

bool ServiceRegistry::claims(const std::string& device_key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return claimed_keys_.count(device_key) != 0;
}

std::optional<ServiceFactory> ServiceRegistry::find(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = factories_.find(name);
  if (found == factories_.end()) return std::nullopt;
  return found->second;
}

std::vector<DevicePtr> attached_devices(Core& core) {
  std::lock_guard<std::recursive_mutex> lock(core.devices_mutex);
  return core.devices;
}

DevicePtr find_device_by_id(Core& core, uint32_t device_id) {
  for (auto& device : attached_devices(core)) {
    if (device->device_id == device_id) return device;
  }
  return nullptr;
}

namespace {

std::string udid_as_client_sees_it(const std::string& udid) {
  if (udid.size() == 24) return udid.substr(0, 8) + "-" + udid.substr(8);
  return udid;
}

}  // namespace

DevicePtr find_device_by_pair_record_id(Core& core, const std::string& pair_record_id) {
  for (auto& device : attached_devices(core)) {
    const std::string& udid = device->description.udid;
    if (pair_record_id == udid || pair_record_id == udid_as_client_sees_it(udid)) {
      return device;
    }
  }
  return nullptr;
}

uint16_t open_service_port(DeviceState& device, const std::string& service) {
  std::lock_guard<std::mutex> lock(device.mutex);
  uint16_t port = device.next_port;
  // Wraps within the dynamic range; a port stays valid for the Simulator's lifetime.
  device.next_port = port == 65535 ? 49152 : static_cast<uint16_t>(port + 1);
  device.service_ports[port] = service;
  return port;
}

std::optional<std::string> service_on_port(DeviceState& device, uint16_t port) {
  std::lock_guard<std::mutex> lock(device.mutex);
  auto found = device.service_ports.find(port);
  if (found == device.service_ports.end()) return std::nullopt;
  return found->second;
}

std::shared_ptr<void> lasting_object(DeviceState& device, const std::string& key,
                                     const std::function<std::shared_ptr<void>()>& make) {
  std::lock_guard<std::mutex> lock(device.mutex);
  std::shared_ptr<void>& object = device.lasting[key];
  if (!object) object = make();
  return object;
}

void check_claimed_keys(const Core& core, const DeviceState& device) {
  for (const auto& [key, value] : device.description.extensions) {
    if (core.services.claims(key)) continue;
    const std::string& file = device.description.source_file;
    // A misspelt key would silently serve nothing, so it is an error, like unknown faults.
    throw std::runtime_error("device file " + (file.empty() ? device.description.udid : file) +
                             ": unknown key " + key);
  }
  core.services.check(device.description);
}

void check_link(const DeviceState& device) {
  const std::optional<Link>& link = device.description.link;
  if (link && !latency_in_range(link->latency)) {
    throw device_file_error(device.description,
                            "Link latency must lie between 0 and an hour, found " +
                                std::to_string(link->latency.count()) + " microseconds");
  }
}

bool add_tunnel(DeviceState& device, const Connection& connection) {
  std::lock_guard<std::mutex> lock(device.mutex);
  if (device.unplugged) return false;
  device.tunnels[connection.id] = connection.fd;
  return true;
}

void remove_tunnel(Core&, const Connection& connection) {
  if (!connection.device) return;
  DeviceState& device = *connection.device;
  std::lock_guard<std::mutex> lock(device.mutex);
  if (device.tunnels.erase(connection.id)) device.tunnel_closed.notify_all();
}

void wait_for_closed_tunnels(DeviceState& device) {
  // Polled under the lock: a listed socket is still open (it leaves the list before it closes).
  const auto none_hung_up = [&device] {
    for (const auto& [id, fd] : device.tunnels) {
      pollfd watched{fd, POLLRDHUP, 0};
      if (poll(&watched, 1, 0) > 0 && (watched.revents & (POLLRDHUP | POLLHUP))) return false;
    }
    return true;
  };
  std::unique_lock<std::mutex> lock(device.mutex);
  device.tunnel_closed.wait_for(lock, std::chrono::seconds(1), none_hung_up);
}

Event request_event(const Connection& connection, std::string request,
                    std::map<std::string, std::string> fields) {
  Event event;
  event.kind = Event::Kind::Request;
  event.connection = connection.id;
  event.udid = connection.udid;
  event.service = connection.service;
  event.request = std::move(request);
  event.fields = std::move(fields);
  event.tls = connection.tls;
  return event;
}

}  // namespace devicesim
