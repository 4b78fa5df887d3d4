// The device's side of TLS on a tunnel: the server, with the device certificate of one pairing and
// the device's key, asking the client for that pairing's root certificate.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>

#include "devicesim/devicesim.h"
#include "link.h"
#include "pair_record.h"
#include "trust.h"

namespace devicesim {

struct SslCtxFree {
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
struct BioMethodFree {
  void operator()(BIO_METHOD* method) const { BIO_meth_free(method); }
};

class TlsSession {
 public:
  struct Wire;
  // Runs the server handshake on the socket, which carries the records from then on. Null when it
  // failed or the fault ended it (the tunnel is then closed); outcome is the protocol version, or
  // what went wrong.
  static std::unique_ptr<TlsSession> accept(TunnelSocket& socket, const Pairing& pairing,
                                            EVP_PKEY* device_key, TlsFault fault,
                                            std::string& outcome);
  ~TlsSession();
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  // 0 at end of stream; ended_by_client() then tells whether the client left TLS with a
  // close_notify (as it does after StopSession), after which the stream goes on in plain text.
  size_t read_some(void* buffer, size_t length);
  bool write_all(const void* data, size_t length);
  bool ended_by_client() const;

 private:
  TlsSession() = default;
  // Declared in this order so the SSL (which holds the BIO) goes before its method and wire.
  std::unique_ptr<Wire> wire_;
  std::unique_ptr<BIO_METHOD, BioMethodFree> method_;
  std::unique_ptr<SSL_CTX, SslCtxFree> context_;
  std::unique_ptr<SSL, SslFree> ssl_;
};

}  // namespace devicesim
