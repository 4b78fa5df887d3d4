#include "bridge/failure.h"

#include <cstdlib>
#include <utility>

namespace tw {
namespace {

thread_local FailureRecord noted;

std::string textOf(const char* text) { return text ? std::string(text) : std::string(); }

}  // namespace

void noteFailure(FailureKind kind, const char* step, int64_t code, const char* service,
                 const char* path) {
  noted = FailureRecord{kind, code, textOf(step), textOf(service), textOf(path), {}};
}

void noteUsbmuxdUnreachable(const char* step, int64_t code) {
  noted = FailureRecord{FailureKind::Usbmuxd, code, textOf(step), {}, {}, usbmuxdAddress()};
}

void replaceFailure(FailureRecord record) { noted = std::move(record); }

const FailureRecord& currentFailure() { return noted; }

FailureRecord takeFailure() { return std::exchange(noted, FailureRecord{}); }

void clearFailure() { noted = FailureRecord{}; }

// libusbmuxd 2.0 reads the variable at each connection and otherwise uses its UNIX socket.
std::string usbmuxdAddress() {
  const char* chosen = std::getenv("USBMUXD_SOCKET_ADDRESS");
  return chosen && *chosen ? std::string(chosen) : std::string("UNIX:/var/run/usbmuxd");
}

}  // namespace tw
