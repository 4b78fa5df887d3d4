// The copy-and-remove walk of the crash report copy service: diagnostic archives are copied into
// a host directory tree and removed from the device once their whole copy is safe on the host.
//
//   int copied = afc_client_copy_and_remove_crash_reports(afc.get(), kDiagnosticFolder,
//                                                         outputDirectory, 0, env, listener,
//                                                         methods[0], methods[1]);
#pragma once

#include <jni.h>
#include <libimobiledevice/afc.h>

namespace tw {

// 1 when lstat succeeds on the host path (a dangling symbolic link exists), else 0.
int file_exists(const char* path);

// Mirrors device_directory into host_directory depth-first and returns the number of files copied
// whole, never negative. Once a callback returns with an exception pending the walk stops at
// once: the partly copied host file is unlinked, no further request or callback is made, and the
// exception is still pending when it returns.
int afc_client_copy_and_remove_crash_reports(afc_client_t afc, const char* device_directory,
                                             const char* host_directory, int depth, JNIEnv* env,
                                             jobject listener, jmethodID message_method,
                                             jmethodID percent_method);

}  // namespace tw
