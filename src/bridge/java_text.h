// Java strings made from text that the device or the device stack produced.
#pragma once

#include <jni.h>

namespace tw {

// NewStringUTF of device text; null when allocation fails (with the VM's exception pending, or
// after a console line when the host's own memory ran out).
//
// NewStringUTF reads modified UTF-8 and walks off the end of malformed sequences, so text from
// outside is checked first: valid text passes unchanged; a four-byte sequence becomes its
// surrogate pair and any malformed byte becomes U+FFFD.
jstring newJavaString(JNIEnv* env, const char* text);

}  // namespace tw
