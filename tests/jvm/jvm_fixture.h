// Base of the tests that call the natives through the real Java VM: after each test the VM must
// have printed nothing (no -Xcheck:jni warning) and no exception may be left unexamined.
#pragma once

#include <gtest/gtest.h>

#include "support/jvm.h"

namespace tw_test {

class JvmTest : public ::testing::Test {
 protected:
  void SetUp() override { takeJvmOutput(); }
  void TearDown() override {
    EXPECT_EQ(takeException(env), "") << "an exception was left pending";
    EXPECT_EQ(takeJvmOutput(), "") << "the Java VM reported a problem";
  }

  JNIEnv* env = jvmEnv();
};

}  // namespace tw_test
