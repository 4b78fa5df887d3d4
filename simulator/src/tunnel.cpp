#include "tunnel.h"

#include "socket_io.h"

namespace devicesim {

bool SocketTunnel::read_exact(void* buffer, size_t length) {
  auto* bytes = static_cast<char*>(buffer);
  size_t done = 0;
  while (done < length) {
    const size_t got = read_some(bytes + done, length - done);
    if (got == 0) return false;
    done += got;
  }
  return true;
}

size_t SocketTunnel::read_some(void* buffer, size_t length) {
  if (tls_) {
    const size_t got = tls_->read_some(buffer, length);
    if (got > 0 || !tls_->ended_by_client()) return got;
    // The client left TLS (it does after StopSession) and goes on in plain text. No close_notify
    // goes back: the client has stopped reading TLS and would take it for plain bytes.
    tls_.reset();
    connection_.tls = false;
  }
  return socket_.read_some(buffer, length);
}

bool SocketTunnel::write_all(const void* data, size_t length) {
  if (tls_) return tls_->write_all(data, length);
  return socket_.write_all(data, length);
}

bool SocketTunnel::start_tls() {
  std::string outcome = "the device has no pairing to run TLS with";
  // The session's pairing: the one whose StartSession came last (the one just answered, for the
  // lockdown tunnel).
  std::shared_ptr<const Pairing> pairing = device_.trust->session_pairing();
  if (pairing) {
    tls_ = TlsSession::accept(socket_, *pairing, core_.credentials->device.key.get(),
                              device_.description.tls_fault, outcome);
  }
  Event event = request_event(connection_, "", {{tls_ ? "Version" : "Error", outcome}});
  event.kind = Event::Kind::Tls;
  core_.transcript.record(std::move(event));
  connection_.tls = tls_ != nullptr;
  return tls_ != nullptr;
}

std::optional<FailMode> SocketTunnel::begin_request(const std::string& request,
                                                    std::map<std::string, std::string> fields) {
  core_.transcript.record(request_event(connection_, request, std::move(fields)));
  bool stall = false;
  std::optional<FailMode> fault = core_.faults.count_request(device_.description.udid, &stall);
  if (!stall) return fault;
  drain_until_closed(connection_.fd);
  return FailMode::CloseConnection;
}

void SocketTunnel::record(Event event) {
  event.connection = connection_.id;
  event.udid = connection_.udid;
  event.service = connection_.service;
  event.tls = connection_.tls;
  core_.transcript.record(std::move(event));
}

std::shared_ptr<void> SocketTunnel::lasting(const std::string& key,
                                            const std::function<std::shared_ptr<void>()>& make) {
  return lasting_object(device_, key, make);
}

}  // namespace devicesim
