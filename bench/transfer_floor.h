// The floor of transferSysDiagnose: what any safe transfer of the diagnostic archives must do,
// with nothing around it. The native's JNI calls (the UDID, the directory's bytes, the listener's
// two methods, its messages and a percentage every 50 chunks, to a listener that does nothing),
// its host checks of the output directory, its console flushes, and its device requests in their
// order: lockdown, the mover's "ping" waited for as the native waits (TLS on when the mover's
// descriptor asks for it, the letters in as many pieces as they come, about a second an
// attempt), the copy service, then per archive its information, 64 KiB reads written to a
// temporary file beside the archive's name, the copy synced, renamed and its folder synced, and the
// device's copy removed. It copies the archives of one
// folder level, as the benchmarks' devices hold them, and leaves out the library's own work:
// the checks of names and paths, the messages of failures.
//
//   jint copied = bareTransfer(env, udid, directoryBytes, listener);  // as the native's result
#pragma once

#include <jni.h>

namespace tw_bench {

// The number of archives copied, or a negative result when the transfer did not run.
jint bareTransfer(JNIEnv* env, jstring udid, jbyteArray outputDirectory, jobject listener);

}  // namespace tw_bench
