// The device connection chain shared by the natives: a device handle for the UDID, then a
// lockdown client with the native's client label. Each step prints its shared message on failure
// and yields an empty handle; the caller returns its own failure result.
//
//   DevicePtr device = openDevice(udid.get());
//   if (!device) return nullptr;
//   LockdownPtr lockdown = openLockdown(device.get(), kInfoLabel);
#pragma once

#include "bridge/handles.h"

namespace tw {

// Client labels, each tied to the natives that name themselves with it.
inline constexpr const char kDiagnosticsLabel[] = "idevicediagnostics";
inline constexpr const char kInfoLabel[] = "ideviceinfo";
inline constexpr const char kCrashReportLabel[] = "idevicecrashreport";
inline constexpr const char kAfcLabel[] = "tvy";
inline constexpr const char kSpringBoardLabel[] = "Tarnwick Vantry";
inline constexpr const char kTrustLabel[] = "tarnwick";

// Prints "No device found with udid %s, is it plugged in?" when the device is not attached.
DevicePtr openDevice(const char* udid);

// Prints "ERROR: Could not connect to lockdownd, error code %d" when the handshake is refused.
LockdownPtr openLockdown(idevice_t device, const char* label);

// The client alone, with no handshake (so no session, and never a Pair of its own). Prints "ERROR:
// Could not connect to lockdownd, error code %d" when the device's lockdown cannot be reached.
LockdownPtr openLockdownWithoutHandshake(idevice_t device, const char* label);

// A lockdown refusal as the call's failure: the request's (service null) or a service's start.
// A broken connection to the device (LOCKDOWN_E_MUX_ERROR) is a device that went away.
void noteLockdownFailure(const char* step, lockdownd_error_t code, const char* service = nullptr,
                         const char* domain = nullptr);

}  // namespace tw
