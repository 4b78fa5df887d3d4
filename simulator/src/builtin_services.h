// The services every Simulator offers, each in a file of its own, and named in one table
// (builtin_services.cpp).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "devicesim/devicesim.h"

namespace devicesim {

// A service apart from the names it is started by: what Simulator::register_service takes.
struct ServiceKind {
  ServiceFactory factory;
  std::vector<std::string> device_keys;  // the top-level device-file keys it reads
  // Throws std::runtime_error, naming the device file, for keys it cannot serve, so that start()
  // refuses the file rather than the first connection failing.
  std::function<void(const DeviceDescription&)> check_device;
};

ServiceKind diagnostics_relay();
ServiceKind installation_proxy();
ServiceKind springboard_services();
ServiceKind crash_report_mover();
// The AFC file protocol over the tree of device_key (afc_server.cpp).
ServiceKind afc_service(const std::string& device_key);

}  // namespace devicesim
