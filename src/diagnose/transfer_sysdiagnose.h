// The diagnostic transfer on a device and lockdown session that the caller holds (a device
// session's): transferSysDiagnose's checks, host folder, services, walk, callbacks, lines and
// results, without opening a connection of its own. The session's lockdown client stays open.
//
//   const jint copied = transferSysDiagnoseOn(env, joutputDirectory, listener, device, lockdown);
#pragma once

#include <jni.h>

#include "bridge/handles.h"

namespace tw {

jint transferSysDiagnoseOn(JNIEnv* env, jbyteArray joutputDirectory, jobject jlistener,
                           idevice_t device, lockdownd_client_t lockdown);

}  // namespace tw
