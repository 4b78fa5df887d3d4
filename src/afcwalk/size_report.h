// The report walk with the files reported too, for org.tarnwick.device's mediaDirectorySizes:
// beside its twin's recordSize of every directory, recordFile(path, size) of every path that is
// not a directory, with the own size the walk read for it, before its directory's recordSize.
// The twin getMediaDirectorySizes runs the same walk with files off and looks up no recordFile,
// so its callbacks, lines and instructions stay its own.
#pragma once

#include <jni.h>

#include "afcwalk/afc_walk.h"

namespace tw {

// The shape of a native (a JNIEnv, an unused class, object arguments), so that it runs in a worker
// of its own from the worker's table, as the natives do.
void mediaSizesWithFiles(JNIEnv* env, jclass, jstring judid, jobject listener);

// The same walk and callbacks on the file service that open gives (a device session's), opened
// only once the listener has its methods.
void mediaSizesWithFilesOn(JNIEnv* env, jobject listener, AfcOpener open, void* context);

}  // namespace tw
