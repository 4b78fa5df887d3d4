// Base of the tests that call the natives through the real Java VM: after each test the VM must
// have printed nothing (no -Xcheck:jni warning) and no exception may be left unexamined. Each test
// makes its local references in a frame of its own, of the capacity a fresh thread has, so that
// tests run one after another in one VM judge each as alone (a reference kept by one test is not
// counted against the next).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/jvm.h"

namespace tw_test {

class JvmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    takeJvmOutput();
    framed_ = env->PushLocalFrame(kFreshThreadCapacity) == 0;
  }
  void TearDown() override {
    EXPECT_EQ(takeException(env), "") << "an exception was left pending";
    if (framed_) env->PopLocalFrame(nullptr);
    EXPECT_EQ(takeJvmOutput(), "") << "the Java VM reported a problem";
  }

  JNIEnv* env = jvmEnv();

 private:
  static constexpr jint kFreshThreadCapacity = 32;
  bool framed_ = false;
};

// className.name(signature) with String arguments, static: its String result ("" for a void
// method), or "threw <exception>". The tests' Java probes speak through such methods.
inline std::string callProbe(JNIEnv* env, const char* className, const char* name,
                             const char* signature, const std::vector<std::string>& args = {}) {
  jclass type = env->FindClass(className);
  if (!type) return "threw " + takeException(env);
  jmethodID method = env->GetStaticMethodID(type, name, signature);
  if (!method) return "threw " + takeException(env);
  std::vector<jvalue> values;
  for (const std::string& arg : args) {
    jvalue value;
    value.l = javaString(env, arg.c_str());
    values.push_back(value);
  }
  jstring result = nullptr;
  if (std::string(signature).back() == 'V') {
    env->CallStaticVoidMethodA(type, method, values.data());
  } else {
    result = static_cast<jstring>(env->CallStaticObjectMethodA(type, method, values.data()));
  }
  std::string text = env->ExceptionCheck() ? "threw " + takeException(env) : "";
  if (result) text = toText(env, result);
  for (jvalue& value : values) env->DeleteLocalRef(value.l);
  env->DeleteLocalRef(result);
  env->DeleteLocalRef(type);
  return text;
}

}  // namespace tw_test
