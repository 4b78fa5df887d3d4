// State shared by all connections of one Simulator.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "devicesim/devicesim.h"
#include "fault_table.h"
#include "link.h"
#include "pair_record.h"
#include "transcript.h"
#include "trust.h"

namespace devicesim {

constexpr uint16_t kLockdownPort = 62078;

struct DeviceState {
  DeviceDescription description;  // read-only once the Simulator is built
  uint32_t device_id = 0;
  std::unique_ptr<DeviceLink> link;  // null: the description has none
  std::unique_ptr<DeviceTrust> trust;

  std::mutex mutex;  // guards what follows
  std::map<uint16_t, std::string> service_ports;
  uint16_t next_port = 49152;
  uint64_t sessions_started = 0;
  std::map<std::string, std::shared_ptr<void>> lasting;  // Tunnel::lasting()
  std::map<int, int> tunnels;  // open tunnels: connection id -> socket, until recorded closed
  std::condition_variable tunnel_closed;
  bool unplugged = false;  // detached: its tunnels are shut, and no new one opens
};

using DevicePtr = std::shared_ptr<DeviceState>;

class ServiceRegistry {
 public:
  void add(std::string name, ServiceFactory factory, std::vector<std::string> device_keys,
           std::function<void(const DeviceDescription&)> check_device);
  std::optional<ServiceFactory> find(const std::string& name) const;
  bool claims(const std::string& device_key) const;
  void check(const DeviceDescription& device) const;  // every service's check_device

 private:
  mutable std::mutex mutex_;
  std::map<std::string, ServiceFactory> factories_;
  std::set<std::string> claimed_keys_;
  std::vector<std::function<void(const DeviceDescription&)>> device_checks_;
};

struct Core {
  // The attached devices, in usbmuxd's order. A connection that serves a device holds its own
  // reference, so a detached device lives until its last tunnel has closed. Read through
  // attached_devices() once the Simulator has started.
  std::vector<DevicePtr> devices;
  // Guards devices, listeners and used_device_ids; held while an Attached or Detached message
  // goes out, so that every listener sees the changes in one order. Recursive: a Listen answer
  // goes out under it, and the answer's mangling reads the devices (mangle_usbmuxd_answer).
  std::recursive_mutex devices_mutex;
  std::map<int, int> listeners;        // Listen connections: connection id -> socket
  std::set<uint32_t> used_device_ids;  // every DeviceID of the run: none is given out twice
  Transcript transcript;
  FaultTable faults;
  ServiceRegistry services;
  std::shared_ptr<const PairCredentials> credentials = pair_credentials();
};

std::vector<DevicePtr> attached_devices(Core& core);
DevicePtr find_device_by_id(Core& core, uint32_t device_id);
// PairRecordID is the UDID after the client's rewriting (a dash after 8 of 24 characters).
DevicePtr find_device_by_pair_record_id(Core& core, const std::string& pair_record_id);
uint16_t open_service_port(DeviceState& device, const std::string& service);
std::shared_ptr<void> lasting_object(DeviceState& device, const std::string& key,
                                     const std::function<std::shared_ptr<void>()>& make);
// Throws std::runtime_error naming the device file and the first key no service claims.
void check_claimed_keys(const Core& core, const DeviceState& device);
// Throws std::runtime_error naming the device whose Link (built in code) cannot be served.
void check_link(const DeviceState& device);
std::optional<std::string> service_on_port(DeviceState& device, uint16_t port);

// One accepted client socket; the front end fills in udid and service once it becomes a tunnel.
struct Connection {
  Connection(int id, int fd) : id(id), fd(fd) {}
  int id;
  int fd;
  std::string udid;
  std::string service = "usbmuxd";
  bool tls = false;  // the tunnel runs TLS now
  DevicePtr device;  // the tunnel's device, kept while it is served, detached or not
};

// Tunnels of a device, so that a Connect is recorded after the closes the client made before it
// (see wait_for_closed_tunnels). A tunnel leaves only once its close is recorded.
// False when the device was detached meanwhile: the tunnel is not served.
bool add_tunnel(DeviceState& device, const Connection& connection);
void remove_tunnel(Core& core, const Connection& connection);
// Waits (briefly) until every tunnel of the device whose client has hung up is recorded closed:
// the client closed it before making this Connect, and the transcript keeps that order even
// when the tunnel's thread notices the close late (a TLS session ends with two more reads).
void wait_for_closed_tunnels(DeviceState& device);

Event request_event(const Connection& connection, std::string request,
                    std::map<std::string, std::string> fields);

}  // namespace devicesim
