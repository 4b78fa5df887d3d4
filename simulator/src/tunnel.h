// The Tunnel a service sees, backed by the accepted socket.
#pragma once

#include "core.h"

namespace devicesim {

class SocketTunnel : public Tunnel {
 public:
  SocketTunnel(Core& core, DeviceState& device, Connection& connection)
      : core_(core), device_(device), connection_(connection) {}

  const DeviceDescription& device() const override { return device_.description; }
  const std::string& service() const override { return connection_.service; }
  int connection() const override { return connection_.id; }
  bool read_exact(void* buffer, size_t length) override;
  size_t read_some(void* buffer, size_t length) override;
  bool write_all(const void* data, size_t length) override;
  std::optional<FailMode> begin_request(const std::string& request,
                                        std::map<std::string, std::string> fields) override;
  std::shared_ptr<void> lasting(const std::string& key,
                                const std::function<std::shared_ptr<void>()>& make) override;

  DeviceState& device_state() { return device_; }

 private:
  Core& core_;
  DeviceState& device_;
  Connection& connection_;
};

}  // namespace devicesim
