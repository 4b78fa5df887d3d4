#include "worker/call_host.h"

#include <arpa/inet.h>
#include <sys/un.h>

#include <cstdlib>
#include <cstring>
#include <utility>

namespace tw::worker {
namespace {

thread_local std::string host;

constexpr char kUnixPrefix[] = "UNIX:";
constexpr size_t kUnixPrefixLength = sizeof kUnixPrefix - 1;
constexpr size_t kMostPathBytes = sizeof(sockaddr_un::sun_path) - 1;
constexpr size_t kMostNameBytes = 253;
constexpr size_t kMostLabelBytes = 63;

bool fail(std::string* why, const std::string& reason) {
  *why = reason;
  return false;
}

// C0, DEL, and the C1 controls as UTF-8 writes them (0xc2 0x80 to 0xc2 0x9f).
bool hasControlCharacter(const std::string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = text[i];
    if (c < 0x20 || c == 0x7f) return true;
    if (c == 0xc2 && i + 1 < text.size() && (unsigned char)text[i + 1] <= 0x9f) return true;
  }
  return false;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLetterOrDigit(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// A DNS name of letters, digits and inner hyphens (an IPv4 address is one too).
bool validName(const std::string& name) {
  if (name.empty() || name.size() > kMostNameBytes) return false;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('.', start);
    if (end == std::string::npos) end = name.size();
    const std::string label = name.substr(start, end - start);
    if (label.empty() || label.size() > kMostLabelBytes || label.front() == '-' ||
        label.back() == '-') {
      return false;
    }
    for (const char c : label) {
      if (!isLetterOrDigit(c) && c != '-') return false;
    }
    start = end + 1;
  }
  return true;
}

bool validIpv6(const std::string& text) {
  in6_addr parsed{};
  return inet_pton(AF_INET6, text.c_str(), &parsed) == 1;
}

// 1 to 65535 in decimal digits alone: libusbmuxd takes strtol's reading, which would also take a
// sign or spaces.
int portOf(const std::string& digits) {
  if (digits.empty() || digits.size() > 5) return 0;
  int port = 0;
  for (const char c : digits) {
    if (!isDigit(c)) return 0;
    port = port * 10 + (c - '0');
  }
  return port <= 65535 ? port : 0;
}

bool validTcpAddress(const std::string& address, std::string* why) {
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) {
    return fail(why, "it is neither UNIX:/path nor host:port");
  }
  if (portOf(address.substr(colon + 1)) == 0) {
    return fail(why, "its port is not a number from 1 to 65535");
  }
  const std::string hostPart = address.substr(0, colon);
  if (!hostPart.empty() && hostPart.front() == '[') {
    if (hostPart.size() < 3 || hostPart.back() != ']' ||
        !validIpv6(hostPart.substr(1, hostPart.size() - 2))) {
      return fail(why, "its host in brackets is not an IPv6 address");
    }
    return true;
  }
  if (hostPart.find(':') != std::string::npos) {
    return fail(why, "an IPv6 address needs brackets, as in [::1]:27015");
  }
  if (!validName(hostPart)) {
    return fail(why, "its host is not a host name or an IPv4 address");
  }
  return true;
}

}  // namespace

bool validUsbmuxdAddress(const std::string& address, std::string* why) {
  if (address.empty()) return fail(why, "it is empty");
  if (hasControlCharacter(address)) return fail(why, "it holds a control character");
  if (address.compare(0, kUnixPrefixLength, kUnixPrefix) != 0) {
    return validTcpAddress(address, why);
  }
  const std::string path = address.substr(kUnixPrefixLength);
  if (path.empty() || path.front() != '/') return fail(why, "its socket path is not absolute");
  if (path.size() > kMostPathBytes) {
    return fail(why, "its socket path is longer than " + std::to_string(kMostPathBytes) + " bytes");
  }
  return true;
}

int usbmuxdPort(const std::string& address) {
  if (address.compare(0, kUnixPrefixLength, kUnixPrefix) == 0) return 0;
  const size_t colon = address.rfind(':');
  return colon == std::string::npos ? 0 : portOf(address.substr(colon + 1));
}

std::string usbmuxdSocketPath(const std::string& address) {
  if (address.compare(0, kUnixPrefixLength, kUnixPrefix) != 0) return "";
  return address.substr(kUnixPrefixLength);
}

const std::string& callHost() { return host; }

bool setCallHost(const std::string& address) {
  std::string why;
  if (!address.empty() && !validUsbmuxdAddress(address, &why)) return false;
  host = address;
  return true;
}

}  // namespace tw::worker
