// The device's name for the typed API's Device.name(), read without a lockdown session, so that
// asking a device its name never starts a pairing: lockdownd_client_new_with_handshake pairs by
// itself when the host has no pair record for the device, and a device answers DeviceName to a
// client that holds no session.
//
//   jstring name = deviceNameOf(env, type, judid);  // null: the device did not say
#pragma once

#include <jni.h>

namespace tw {

// The shape of a native, so that it runs in a worker of its own from the worker's table. Null
// with a failure noted when the device cannot be reached or lockdown refuses the client; null
// without one when the device gives no DeviceName string.
jstring deviceNameOf(JNIEnv* env, jclass, jstring judid);

}  // namespace tw
