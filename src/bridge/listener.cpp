#include "bridge/listener.h"

#include "bridge/java_text.h"
#include "bridge/jni_guards.h"

namespace tw {

bool lookupListenerMethods(JNIEnv* env, jobject listener,
                           std::initializer_list<CallbackMethod> methods, jmethodID* ids) {
  LocalRef<jclass> type(env, env->GetObjectClass(listener));
  if (!type) return false;
  for (const CallbackMethod& method : methods) {
    *ids = env->GetMethodID(type.get(), method.name, method.signature);
    if (!*ids) return false;
    ++ids;
  }
  return true;
}

bool callWithText(JNIEnv* env, jobject listener, jmethodID method, const char* text) {
  LocalRef<jstring> jtext(env, newJavaString(env, text));
  if (!jtext) return false;
  env->CallVoidMethod(listener, method, jtext.get());
  return !env->ExceptionCheck();
}

bool callWithTextAndSize(JNIEnv* env, jobject listener, jmethodID method, const char* text,
                         int64_t size) {
  LocalRef<jstring> jtext(env, newJavaString(env, text));
  if (!jtext) return false;
  env->CallVoidMethod(listener, method, jtext.get(), static_cast<jlong>(size));
  return !env->ExceptionCheck();
}

bool callWithTextAndSizes(JNIEnv* env, jobject listener, jmethodID method, const char* text,
                          int64_t first, int64_t second) {
  LocalRef<jstring> jtext(env, newJavaString(env, text));
  if (!jtext) return false;
  env->CallVoidMethod(listener, method, jtext.get(), static_cast<jlong>(first),
                      static_cast<jlong>(second));
  return !env->ExceptionCheck();
}

bool callWithTexts(JNIEnv* env, jobject listener, jmethodID method, const char* text,
                   const char* second) {
  LocalRef<jstring> jtext(env, newJavaString(env, text));
  if (!jtext) return false;
  LocalRef<jstring> jsecond(env, newJavaString(env, second));
  if (!jsecond) return false;
  env->CallVoidMethod(listener, method, jtext.get(), jsecond.get());
  return !env->ExceptionCheck();
}

bool callWithTextsAndSize(JNIEnv* env, jobject listener, jmethodID method, const char* text,
                          const char* second, int64_t size) {
  LocalRef<jstring> jtext(env, newJavaString(env, text));
  if (!jtext) return false;
  LocalRef<jstring> jsecond(env, newJavaString(env, second));
  if (!jsecond) return false;
  env->CallVoidMethod(listener, method, jtext.get(), jsecond.get(), static_cast<jlong>(size));
  return !env->ExceptionCheck();
}

bool callWithDouble(JNIEnv* env, jobject listener, jmethodID method, double value) {
  env->CallVoidMethod(listener, method, static_cast<jdouble>(value));
  return !env->ExceptionCheck();
}

}  // namespace tw
