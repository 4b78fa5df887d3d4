// The removal walk on a file service that the caller opens (a device session's): deletePath's
// checks, walk, callbacks, lines and results, on a client other than its own.
//
//   const jint removed = deletePathOn(env, listener, jpath, openSessionAfc, &session);
#pragma once

#include <jni.h>

#include "afcwalk/afc_walk.h"

namespace tw {

// The listener's recordDelete is looked up and the path read before open is called.
jint deletePathOn(JNIEnv* env, jobject listener, jstring jpath, AfcOpener open, void* context);

}  // namespace tw
