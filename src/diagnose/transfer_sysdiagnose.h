// The typed API's diagnostic transfers: transferSysDiagnose's checks, host folder, services,
// walk, callbacks, lines and results, with each archive's events (diagnose/copy_and_remove.h) as
// well, whose methods the listener must have. transferWithEvents opens its own connection;
// transferSysDiagnoseOn works on a device and lockdown session that the caller holds (a device
// session's), whose lockdown client stays open.
//
//   const jint copied = transferSysDiagnoseOn(env, joutputDirectory, listener, device, lockdown);
#pragma once

#include <jni.h>

#include "bridge/handles.h"

namespace tw {

// The shape of a native, so that it runs in a worker of its own from the worker's table.
jint transferWithEvents(JNIEnv* env, jclass, jstring judid, jbyteArray joutputDirectory,
                        jobject jlistener);

jint transferSysDiagnoseOn(JNIEnv* env, jbyteArray joutputDirectory, jobject jlistener,
                           idevice_t device, lockdownd_client_t lockdown);

}  // namespace tw
