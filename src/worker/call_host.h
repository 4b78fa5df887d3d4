// The usbmuxd a typed call reaches. A DeviceHost's calls name their host's address on the calling
// thread for the length of the call; the worker the call starts gets that address as its
// USBMUXD_SOCKET_ADDRESS, and its confinement admits that one address. Without one (the
// DeviceBattery natives, Devices' own calls) a call reaches the process's usbmuxd as before.
//
//   setCallHost("lab-host:27015");  // the Java side, before the call
//   Java_DeviceBattery_getDeviceUDIDs(env, type);
//   setCallHost("");                // and after it, in a finally
#pragma once

#include <string>

namespace tw::worker {

// The forms libusbmuxd 2.0 reads from USBMUXD_SOCKET_ADDRESS, and only those, so that an address
// can never fall through to its default socket or to a host of its own choosing: "UNIX:" and an
// absolute path of at most 107 bytes (sun_path), or "host:port" with a port of 1 to 65535 and a
// host that is a DNS name or IPv4 address, or an IPv6 address in brackets ("[::1]:27015").
// No control characters. False with the reason.
bool validUsbmuxdAddress(const std::string& address, std::string* why);

// The TCP port of a "host:port" address, 0 for a UNIX one; the socket path of a UNIX one.
int usbmuxdPort(const std::string& address);
std::string usbmuxdSocketPath(const std::string& address);

// This thread's calls' host, or "" for the process's own usbmuxd.
const std::string& callHost();

// Sets this thread's host for its next calls ("": the process's own); false, and nothing
// changed, for an address validUsbmuxdAddress refuses.
bool setCallHost(const std::string& address);

// This thread's host for the calls within the scope, the one before it given back after.
class CallHostScope {
 public:
  CallHostScope() : previous_(callHost()) {}
  ~CallHostScope() { setCallHost(previous_); }
  CallHostScope(const CallHostScope&) = delete;
  CallHostScope& operator=(const CallHostScope&) = delete;

 private:
  std::string previous_;
};

}  // namespace tw::worker
