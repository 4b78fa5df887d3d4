// Scoped JNI acquisitions. The characters of a string argument are released, and a local
// reference deleted, when the guard leaves scope; both are legal with an exception pending.
//
//   UtfChars udid(env, judid);
//   if (!udid) return nullptr;   // null argument, or the VM could not supply the characters
//   idevice_new(&raw, udid.get());
#pragma once

#include <jni.h>

namespace tw {

class UtfChars {
 public:
  UtfChars(JNIEnv* env, jstring text)
      : env_(env), text_(text), chars_(text ? env->GetStringUTFChars(text, nullptr) : nullptr) {}
  ~UtfChars() {
    if (chars_) env_->ReleaseStringUTFChars(text_, chars_);
  }
  UtfChars(const UtfChars&) = delete;
  UtfChars& operator=(const UtfChars&) = delete;

  const char* get() const { return chars_; }
  explicit operator bool() const { return chars_ != nullptr; }
  // Null argument from the caller, as opposed to characters the VM could not supply.
  bool absent() const { return text_ == nullptr; }

 private:
  JNIEnv* env_;
  jstring text_;
  const char* chars_;
};

template <typename Ref>
class LocalRef {
 public:
  LocalRef(JNIEnv* env, Ref ref) : env_(env), ref_(ref) {}
  ~LocalRef() {
    if (ref_) env_->DeleteLocalRef(ref_);
  }
  LocalRef(const LocalRef&) = delete;
  LocalRef& operator=(const LocalRef&) = delete;

  Ref get() const { return ref_; }
  explicit operator bool() const { return ref_ != nullptr; }
  // Hands the reference to the caller, for a result returned to Java.
  Ref release() {
    Ref ref = ref_;
    ref_ = nullptr;
    return ref;
  }

 private:
  JNIEnv* env_;
  Ref ref_;
};

}  // namespace tw
