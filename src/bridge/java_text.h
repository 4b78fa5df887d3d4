// Java strings made from text that the device or the device stack produced.
#pragma once

#include <jni.h>

#include <string>

namespace tw {

// NewStringUTF reads modified UTF-8 and walks off the end of malformed sequences, so text
// from outside is checked first: valid text passes unchanged; a four-byte sequence becomes
// its surrogate pair and any malformed byte becomes U+FFFD.
bool isModifiedUtf8(const char* text);
std::string toModifiedUtf8(const char* text);

// NewStringUTF of device text; null with the VM's exception pending when allocation fails.
jstring newJavaString(JNIEnv* env, const char* text);

}  // namespace tw
