// The Tunnel a service sees, backed by the accepted socket, in plain text or inside TLS: services
// read and write the same way either way.
#pragma once

#include <memory>

#include "core.h"
#include "link.h"
#include "tls.h"

namespace devicesim {

class SocketTunnel : public Tunnel {
 public:
  SocketTunnel(Core& core, DeviceState& device, Connection& connection)
      : core_(core),
        device_(device),
        connection_(connection),
        socket_(connection.fd, device.link.get()) {}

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
  // Records an event of this connection that is no request (an answer the device mangled).
  void record(Event event);
  // Runs the device's side of the TLS handshake and records how it ended. From then on reads
  // and writes go through TLS until the client leaves it. False: the tunnel is to be closed.
  bool start_tls();

 private:
  Core& core_;
  DeviceState& device_;
  Connection& connection_;
  TunnelSocket socket_;
  std::unique_ptr<TlsSession> tls_;
};

}  // namespace devicesim
