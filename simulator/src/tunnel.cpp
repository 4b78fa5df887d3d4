#include "tunnel.h"

#include "socket_io.h"

namespace devicesim {

bool SocketTunnel::read_exact(void* buffer, size_t length) {
  return read_exact_fd(connection_.fd, buffer, length);
}

size_t SocketTunnel::read_some(void* buffer, size_t length) {
  return read_some_fd(connection_.fd, buffer, length);
}

bool SocketTunnel::write_all(const void* data, size_t length) {
  return write_all_fd(connection_.fd, data, length);
}

std::optional<FailMode> SocketTunnel::begin_request(const std::string& request,
                                                    std::map<std::string, std::string> fields) {
  core_.transcript.record(request_event(connection_, request, std::move(fields)));
  return core_.faults.count_request(device_.description.udid);
}

std::shared_ptr<void> SocketTunnel::lasting(const std::string& key,
                                            const std::function<std::shared_ptr<void>()>& make) {
  return lasting_object(device_, key, make);
}

}  // namespace devicesim
