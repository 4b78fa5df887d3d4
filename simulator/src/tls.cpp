#include "tls.h"

#include <openssl/err.h>

#include <algorithm>
#include <climits>

#include "socket_io.h"

namespace devicesim {

// The socket under the TLS records. Writes go out with MSG_NOSIGNAL (OpenSSL's own socket BIO
// would raise SIGPIPE when the client has gone) and over the device's link, records and handshake
// alike, as they cross the cable; spoiled, when set, is the DER of a certificate that is made
// unreadable wherever it passes in the clear.
struct TlsSession::Wire {
  TunnelSocket* socket = nullptr;
  std::string spoiled;
};

namespace {

constexpr size_t kRecordHeader = 5;

TlsSession::Wire& wire_of(BIO* bio) { return *static_cast<TlsSession::Wire*>(BIO_get_data(bio)); }

int wire_write(BIO* bio, const char* data, int length) {
  BIO_clear_retry_flags(bio);
  TlsSession::Wire& wire = wire_of(bio);
  std::string bytes(data, static_cast<size_t>(length));
  if (!wire.spoiled.empty()) {
    // A certificate's DER starts with a SEQUENCE tag; any other tag makes it unparsable.
    for (size_t at = bytes.find(wire.spoiled); at != std::string::npos;
         at = bytes.find(wire.spoiled, at + 1)) {
      bytes[at] = '\x31';
    }
  }
  return wire.socket->write_all(bytes.data(), bytes.size()) ? length : -1;
}

int wire_read(BIO* bio, char* buffer, int length) {
  BIO_clear_retry_flags(bio);
  return static_cast<int>(wire_of(bio).socket->read_some(buffer, static_cast<size_t>(length)));
}

long wire_control(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

BIO_METHOD* make_wire_method() {
  BIO_METHOD* method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "devicesim wire");
  if (!method) return nullptr;
  BIO_meth_set_write(method, wire_write);
  BIO_meth_set_read(method, wire_read);
  BIO_meth_set_ctrl(method, wire_control);
  return method;
}

std::string der_of(X509* certificate) {
  unsigned char* der = nullptr;
  const int length = i2d_X509(certificate, &der);
  if (length <= 0) return {};
  std::string bytes(reinterpret_cast<char*>(der), static_cast<size_t>(length));
  OPENSSL_free(der);
  return bytes;
}

std::string last_error(const char* fallback) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// Reads the client's first record (its ClientHello) so the close lands mid-handshake.
void read_first_record(TunnelSocket& socket) {
  unsigned char header[kRecordHeader];
  if (!socket.read_exact(header, sizeof header)) return;
  std::string body(static_cast<size_t>(header[3]) << 8 | header[4], '\0');
  socket.read_exact(body.data(), body.size());
}

SSL_CTX* make_context(const Pairing& pairing, EVP_PKEY* device_key, TlsFault fault) {
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  if (!context) return nullptr;
  // Old clients offer TLS 1.0 only, which OpenSSL allows at security level 0 alone.
  SSL_CTX_set_security_level(context, 0);
  SSL_CTX_set_min_proto_version(context, TLS1_VERSION);
  // The spoiled certificate must travel in the clear, which it does up to TLS 1.2.
  if (fault == TlsFault::UnusableCertificate) {
    SSL_CTX_set_max_proto_version(context, TLS1_2_VERSION);
  }
  // A device resumes no sessions; tickets would only cost time.
  SSL_CTX_set_num_tickets(context, 0);
  // The client's certificate is the host's self-signed root: accepted here, compared afterwards.
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                     [](int, X509_STORE_CTX*) { return 1; });
  if (SSL_CTX_use_certificate(context, pairing.device_certificate.get()) != 1 ||
      SSL_CTX_use_PrivateKey(context, device_key) != 1) {
    SSL_CTX_free(context);
    return nullptr;
  }
  return context;
}

}  // namespace

std::unique_ptr<TlsSession> TlsSession::accept(TunnelSocket& socket, const Pairing& pairing,
                                               EVP_PKEY* device_key, TlsFault fault,
                                               std::string& outcome) {
  if (fault == TlsFault::CloseMidHandshake) {
    read_first_record(socket);
    outcome = "closed mid-handshake";
    return nullptr;
  }
  if (fault == TlsFault::SilentMidHandshake) {
    read_first_record(socket);
    // As a stalled request: open, whatever the client sends dropped, until it closes or we stop.
    drain_until_closed(socket.fd());
    outcome = "silent mid-handshake";
    return nullptr;
  }
  std::unique_ptr<TlsSession> session(new TlsSession());
  session->wire_ = std::make_unique<Wire>();
  session->wire_->socket = &socket;
  if (fault == TlsFault::UnusableCertificate) {
    session->wire_->spoiled = der_of(pairing.device_certificate.get());
  }
  session->method_.reset(make_wire_method());
  session->context_.reset(make_context(pairing, device_key, fault));
  if (session->method_ && session->context_) session->ssl_.reset(SSL_new(session->context_.get()));
  BIO* bio = session->ssl_ ? BIO_new(session->method_.get()) : nullptr;
  if (!bio) {
    outcome = last_error("cannot set up TLS");
    return nullptr;
  }
  BIO_set_data(bio, session->wire_.get());
  BIO_set_init(bio, 1);
  SSL* ssl = session->ssl_.get();
  SSL_set_bio(ssl, bio, bio);  // the SSL owns the BIO from here
  if (SSL_accept(ssl) != 1) {
    outcome = last_error("handshake ended by the client");
    return nullptr;
  }
  X509* presented = SSL_get0_peer_certificate(ssl);
  if (!presented || X509_cmp(presented, pairing.root_certificate.get()) != 0) {
    outcome = "client certificate is not the pair record's root";
    return nullptr;
  }
  outcome = SSL_get_version(ssl);
  return session;
}

TlsSession::~TlsSession() { ERR_clear_error(); }

size_t TlsSession::read_some(void* buffer, size_t length) {
  const int got = SSL_read(ssl_.get(), buffer, static_cast<int>(std::min<size_t>(length, INT_MAX)));
  if (got > 0) return static_cast<size_t>(got);
  ERR_clear_error();
  return 0;
}

bool TlsSession::write_all(const void* data, size_t length) {
  const auto* bytes = static_cast<const char*>(data);
  while (length > 0) {
    const int chunk = static_cast<int>(std::min<size_t>(length, INT_MAX));
    const int sent = SSL_write(ssl_.get(), bytes, chunk);
    if (sent <= 0) {
      ERR_clear_error();
      return false;
    }
    bytes += sent;
    length -= static_cast<size_t>(sent);
  }
  return true;
}

bool TlsSession::ended_by_client() const {
  return (SSL_get_shutdown(ssl_.get()) & SSL_RECEIVED_SHUTDOWN) != 0;
}

}  // namespace devicesim
