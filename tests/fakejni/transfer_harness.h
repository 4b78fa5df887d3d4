// transferSysDiagnose through the fake JNIEnv: a progress listener that records its calls, one
// call, and the native's case for the sweeps that run every native.
//
//   FakeJvm jvm;
//   jobject listener = progressListener(jvm);
//   EXPECT_EQ(runTransfer(jvm, kSampleUdid, output.path(), listener), 3);
//   EXPECT_EQ(listenerEvents(jvm, listener)[0], "percent 0");
#pragma once

#include <jni.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fake_jvm.h"
#include "native_harness.h"

namespace fakejni {

// A listener with progressCallbackMessage and progressCallbackPercent; the throwOnCall-th of its
// calls (1-based, 0 = none) returns with a RuntimeException pending.
jobject progressListener(FakeJvm& jvm, int throwOnCall = 0);
// Its calls in order: "message <text>" and "percent <value as %g>".
std::vector<std::string> listenerEvents(FakeJvm& jvm, jobject listener);

// The output directory is passed as its bytes.
jint runTransfer(FakeJvm& jvm, const std::string& udid, const std::string& outputDirectory,
                 jobject listener);

// For tables of null results: a failure code as null, success as a non-null stand-in.
inline jobject nullOnFailure(jint code) {
  return code < 0 ? nullptr : reinterpret_cast<jobject>(uintptr_t(1));
}

// A copy of the sample iPhone's three finished archives into a fresh directory: failed unless
// all three were copied; the value is the result and the host tree.
Outcome sampleTransfer(FakeJvm& jvm, const std::string& udid);
NativeCase transferSysDiagnoseCase();

}  // namespace fakejni
