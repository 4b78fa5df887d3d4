// Base of the tests that call the natives through the real Java VM: after each test the VM must
// have printed nothing (no -Xcheck:jni warning) and no exception may be left unexamined. Each test
// makes its local references in a frame of its own, of the capacity a fresh thread has, so that
// tests run one after another in one VM judge each as alone (a reference kept by one test is not
// counted against the next).
#pragma once

#include <gtest/gtest.h>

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

}  // namespace tw_test
