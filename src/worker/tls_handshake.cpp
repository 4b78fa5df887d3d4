// The device stack's TLS handshake without its sleeps. libimobiledevice 1.3.0 runs the handshake
// (idevice_connection_enable_ssl, for every lockdown session and every service that asks for TLS)
// on the device's non-blocking socket, and sleeps 100 ms whenever OpenSSL wants to read: that is
// every flight the device has not sent yet when it asks, so a TLS 1.3 handshake waits 100 ms and a
// TLS 1.0 one 200 ms for answers that come within a millisecond (seen with strace as
// clock_nanosleep in the worker; the same call without TLS takes under 1 ms).
// The worker defines SSL_do_handshake, which the stack's call binds to (the dynamic linker takes
// the program's unversioned definition for the stack's import of OpenSSL's versioned one, as with
// the receive functions of device_bytes.cpp), and waits on the handshake's socket itself, so the
// stack's loop only ever sees a handshake that is done or has failed. Part of the worker's program
// only: the in-process mode keeps the stack as it is.
//
// Every wait is bounded: a device that stays silent hands the stack its own loop back after
// kLongestWaitMs, and the calling side's deadline ends the worker as before, since no device byte
// arrives. The TLS versions, records and results are OpenSSL's own; only the waiting differs.
#include <dlfcn.h>
#include <openssl/ssl.h>
#include <poll.h>

#include <cerrno>

namespace {

constexpr int kLongestWaitMs = 1000;

using Handshake = int (*)(SSL*);

Handshake realHandshake() {
  static const auto real = reinterpret_cast<Handshake>(dlsym(RTLD_NEXT, "SSL_do_handshake"));
  return real;
}

// What a handshake that has not finished waits for; false when it failed, or its transport is
// not a descriptor (nothing to wait on: the stack's loop keeps it).
bool wantedEvent(SSL* ssl, int result, pollfd* wanted) {
  switch (SSL_get_error(ssl, result)) {
    case SSL_ERROR_WANT_READ:
      *wanted = {SSL_get_rfd(ssl), POLLIN, 0};
      break;
    case SSL_ERROR_WANT_WRITE:
      *wanted = {SSL_get_wfd(ssl), POLLOUT, 0};
      break;
    default:
      return false;
  }
  return wanted->fd >= 0;
}

// True when the socket is ready, or closed or broken (the handshake's next step tells which),
// or a signal came; false when nothing came for kLongestWaitMs.
bool becameReady(pollfd wanted) {
  const int ready = poll(&wanted, 1, kLongestWaitMs);
  return ready > 0 || (ready < 0 && errno == EINTR);
}

}  // namespace

// Default visibility: the worker is built with hidden symbols, and a hidden definition would bind
// nothing but the worker's own calls.
extern "C" __attribute__((visibility("default"))) int SSL_do_handshake(SSL* ssl) {
  const Handshake handshake = realHandshake();
  int result = handshake(ssl);
  pollfd wanted{};
  while (result <= 0 && wantedEvent(ssl, result, &wanted) && becameReady(wanted)) {
    result = handshake(ssl);
  }
  return result;
}
