// Java strings made from text that the device or the device stack produced.
#pragma once

#include <jni.h>

#include <string>

#include "bridge/handles.h"
#include "bridge/jni_guards.h"

namespace tw {

// NewStringUTF of device text; null when allocation fails (with the VM's exception pending, or
// after a console line when the host's own memory ran out).
//
// NewStringUTF reads modified UTF-8 and walks off the end of malformed sequences, so text from
// outside is checked first: valid text passes unchanged; a four-byte sequence becomes its
// surrogate pair and any malformed byte becomes U+FFFD.
jstring newJavaString(JNIEnv* env, const char* text);

// The characters of a string argument in standard UTF-8, for text that leaves the VM to name
// something outside it: a host path, a device path, a bundle identifier. The VM's modified UTF-8
// writes a character outside the Basic Multilingual Plane as two three-byte surrogates, so
// "\U0001F4F7.png" would name another file than the one the user sees; each such pair becomes its
// four-byte sequence. Text without one is used as the VM gives it, uncopied.
//
//   StandardUtf8 path(env, jpath);
//   if (!requireText(path, "getAppIcon", "outputPath")) return;
//   std::fopen(path.get(), "wb");
class StandardUtf8 {
 public:
  StandardUtf8(JNIEnv* env, jstring text);
  StandardUtf8(const StandardUtf8&) = delete;
  StandardUtf8& operator=(const StandardUtf8&) = delete;

  // Null when the argument was null, the VM could not supply the characters (its exception is
  // then pending) or the host had no memory for the converted copy (a console line says so).
  const char* get() const {
    if (outOfMemory_) return nullptr;
    return converted_ ? converted_.get() : chars_.get();
  }
  explicit operator bool() const { return get() != nullptr; }
  bool absent() const { return chars_.absent(); }

 private:
  UtfChars chars_;
  MallocPtr<char> converted_;
  bool outOfMemory_ = false;
};

// The text StandardUtf8 gives for the VM's characters chars, for a side that has them already.
std::string standardUtf8(const char* chars);

}  // namespace tw
