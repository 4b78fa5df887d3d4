// The one Java VM of a test process (the invocation API allows one), started with -Xcheck:jni
// on first use and kept for the process. Everything the VM prints passes through a hook, so a
// test can fail on any JNI warning:
//
//   JNIEnv* env = jvmEnv();
//   jobject udids = callStatic(env, "getDeviceUDIDs", "()[Ljava/lang/String;");
//   EXPECT_EQ(jvmOutput(), "");
#pragma once

#include <jni.h>

#include <string>
#include <vector>

namespace tw_test {

JavaVM* jvm();
// Before the VM starts: leave out -Xcheck:jni, for benchmarks that time the plain VM.
void startJvmWithoutChecks();
// The calling thread's environment; the thread is attached to the VM if it is not yet.
JNIEnv* jvmEnv();
// Detaches the calling thread (for threads the test started).
void detachFromJvm();

// What the VM printed since the last call (warnings of -Xcheck:jni among it), then forgets it.
std::string takeJvmOutput();

// Calls a static method of DeviceBattery and returns its object result as a local reference.
jobject callStatic(JNIEnv* env, const char* name, const char* signature, ...);

// The same for a void method.
void callStaticVoid(JNIEnv* env, const char* name, const char* signature, ...);

// The tarnwick program run in this VM: Tarnwick.run, whose result main hands on as the exit code.
// An exception escaping it fails the test.
int runTarnwick(JNIEnv* env, const std::vector<std::string>& arguments);

// Java value helpers.
std::vector<std::string> toStrings(JNIEnv* env, jobject stringArray);
std::vector<unsigned char> toBytes(JNIEnv* env, jobject byteArray);
jstring javaString(JNIEnv* env, const char* text);
// The modified UTF-8 characters of a Java string.
std::string toText(JNIEnv* env, jobject string);
// A Java string of UTF-16 units, as Java code holds text outside the Basic Multilingual Plane.
jstring javaStringOfUtf16(JNIEnv* env, const std::u16string& text);
// The class name of the pending exception (clearing it), or "" when none is pending.
std::string takeException(JNIEnv* env);

}  // namespace tw_test
