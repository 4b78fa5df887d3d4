// Devices as they come and go: libusbmuxd's event subscription, with the device list when it
// begins, told to a sink object one event at a time until usbmuxd's connection ends. The Java
// side (org.tarnwick.device.DeviceWatch) keeps the set of attached devices and starts the watch
// again after it ends.
//
//   sink.deviceEvent(kind, udid, connection)   // kind: a WatchEvent; connection: libusbmuxd's
//                                              // connection type (1 USB, 2 network)
#pragma once

#include <jni.h>

namespace tw {

// The kinds of the sink's deviceEvent: Listed for each device of the list the watch starts from,
// then ListEnd (with an empty UDID) once the list is whole; Attached and Detached afterwards.
enum class WatchEvent : jint { Attached = 0, Detached = 1, Listed = 2, ListEnd = 3 };

// Why a watch ended.
inline constexpr jint kWatchEnded = 0;         // usbmuxd's connection ended, or an interrupt
inline constexpr jint kWatchUnreachable = -1;  // no device list: usbmuxd not there (yet)
inline constexpr jint kWatchRefused = -2;      // never as asked: no sink, or an address
                                               // that the in-process mode cannot reach
inline constexpr jint kWatchThrew = -3;        // the sink threw, or the VM could not make a
                                               // string: its exception is pending

// address: usbmuxd's, as USBMUXD_SOCKET_ADDRESS gives it; null for this process's own. The
// watch runs until usbmuxd's connection ends, the sink throws, or the thread is interrupted (in
// the in-process mode; a worker's watch ends when its caller ends the worker).
jint watchDevicesHere(JNIEnv* env, jclass, jstring address, jobject sink);

}  // namespace tw
