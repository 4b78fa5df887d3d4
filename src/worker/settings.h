// The two settings of the worker isolation. A system property, read once when the VM loads the
// library, wins; otherwise the environment variable, read at every call; otherwise the default.
//
//   tarnwick.isolation=off          TARNWICK_ISOLATION=off           in-process mode
//   tarnwick.deadline.seconds=N     TARNWICK_DEADLINE_SECONDS=N      default 30
#pragma once

#include <jni.h>

namespace tw::worker {

bool isolationOff();
// Seconds a call may go without the device sending anything; a positive whole number.
int deadlineSeconds();

// Inside the worker every native runs where it is.
void markInsideWorker();
bool insideWorker();

// The system properties, from JNI_OnLoad.
void readSystemProperties(JNIEnv* env);

}  // namespace tw::worker
