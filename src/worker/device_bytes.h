// What the worker receives from the device, counted where the device stack receives it: the
// worker's program defines the C library's receive functions that the stack calls on its sockets
// (libusbmuxd's recv for plain traffic, OpenSSL's socket BIO's read for TLS records) and passes
// each on to the real one. The worker's own socket to its parent, and whatever is no socket, is
// not counted. Part of the worker's program only: in the JNI library these would be the Java
// VM's receive functions.
//
//   startCountingDeviceBytes(sendDeviceBytes);  // the call runs; sendDeviceBytes gets totals
//   const uint64_t unreported = stopCountingDeviceBytes();
#pragma once

#include <cstdint>

namespace tw::worker {

// Called with the running total on the thread that started the count, from inside a receive of
// the device stack: it must not receive from a device itself.
using DeviceBytesReport = void (*)(uint64_t total);

// Counts from zero, and reports the total whenever bytes arrive kDeviceBytesIntervalMs or more
// after the last report (or after the start).
void startCountingDeviceBytes(DeviceBytesReport report);
// Ends the reports: the total when bytes came since the last report, else 0.
uint64_t stopCountingDeviceBytes();

}  // namespace tw::worker
