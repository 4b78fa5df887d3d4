#include "support/jvm.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace tw_test {
namespace {

std::mutex& outputMutex() {
  static std::mutex mutex;
  return mutex;
}

std::string& vmOutput() {
  static std::string output;
  return output;
}

jint JNICALL collectVmOutput(FILE*, const char* format, va_list args) {
  char line[4096];
  const int length = std::vsnprintf(line, sizeof line, format, args);
  std::lock_guard<std::mutex> lock(outputMutex());
  vmOutput().append(line);
  return length;
}

bool& checkJni() {
  static bool check = true;
  return check;
}

JavaVM* startJvm() {
  std::string classPath = "-Djava.class.path=" TW_TARNWICK_JAR ":" TW_DD_PLIST_JAR ":" TW_TEST_JAR;
  std::string libraryPath = "-Djava.library.path=" TW_LIBRARY_DIR;
  std::vector<JavaVMOption> options = {
      {classPath.data(), nullptr},
      {libraryPath.data(), nullptr},
      {const_cast<char*>("vfprintf"), reinterpret_cast<void*>(collectVmOutput)},
  };
  if (checkJni()) options.push_back({const_cast<char*>("-Xcheck:jni"), nullptr});
  JavaVMInitArgs args{};
  args.version = JNI_VERSION_10;
  args.nOptions = jint(options.size());
  args.options = options.data();
  args.ignoreUnrecognized = JNI_FALSE;
  JavaVM* vm = nullptr;
  JNIEnv* env = nullptr;
  if (JNI_CreateJavaVM(&vm, reinterpret_cast<void**>(&env), &args) != JNI_OK) {
    throw std::runtime_error("cannot start the Java VM");
  }
  return vm;
}

// A static method of DeviceBattery, looked up for one call. After the call the VM requires an
// exception check before any other JNI call; the test reads the exception with takeException().
struct StaticMethod {
  StaticMethod(JNIEnv* env, const char* name, const char* signature)
      : env(env), type(env->FindClass("DeviceBattery")) {
    if (!type) throw std::runtime_error("DeviceBattery is not on the class path");
    method = env->GetStaticMethodID(type, name, signature);
    if (!method) throw std::runtime_error(std::string("DeviceBattery lacks ") + name);
  }
  ~StaticMethod() {
    env->ExceptionCheck();
    env->DeleteLocalRef(type);
  }
  JNIEnv* env;
  jclass type;
  jmethodID method = nullptr;
};

}  // namespace

JavaVM* jvm() {
  static JavaVM* vm = startJvm();
  return vm;
}

JNIEnv* jvmEnv() {
  JNIEnv* env = nullptr;
  if (jvm()->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_10) == JNI_OK) return env;
  jvm()->AttachCurrentThread(reinterpret_cast<void**>(&env), nullptr);
  return env;
}

void startJvmWithoutChecks() { checkJni() = false; }

void detachFromJvm() { jvm()->DetachCurrentThread(); }

std::string takeJvmOutput() {
  std::lock_guard<std::mutex> lock(outputMutex());
  std::string output;
  output.swap(vmOutput());
  return output;
}

jobject callStatic(JNIEnv* env, const char* name, const char* signature, ...) {
  StaticMethod call(env, name, signature);
  va_list args;
  va_start(args, signature);
  jobject result = env->CallStaticObjectMethodV(call.type, call.method, args);
  va_end(args);
  return result;
}

std::vector<std::string> toStrings(JNIEnv* env, jobject stringArray) {
  std::vector<std::string> result;
  auto array = static_cast<jobjectArray>(stringArray);
  const jsize length = env->GetArrayLength(array);
  for (jsize i = 0; i < length; ++i) {
    auto element = static_cast<jstring>(env->GetObjectArrayElement(array, i));
    const char* chars = env->GetStringUTFChars(element, nullptr);
    result.emplace_back(chars);
    env->ReleaseStringUTFChars(element, chars);
    env->DeleteLocalRef(element);
  }
  return result;
}

std::vector<unsigned char> toBytes(JNIEnv* env, jobject byteArray) {
  auto array = static_cast<jbyteArray>(byteArray);
  std::vector<unsigned char> bytes(size_t(env->GetArrayLength(array)));
  env->GetByteArrayRegion(array, 0, jsize(bytes.size()), reinterpret_cast<jbyte*>(bytes.data()));
  return bytes;
}

void callStaticVoid(JNIEnv* env, const char* name, const char* signature, ...) {
  StaticMethod call(env, name, signature);
  va_list args;
  va_start(args, signature);
  env->CallStaticVoidMethodV(call.type, call.method, args);
  va_end(args);
}

jstring javaString(JNIEnv* env, const char* text) { return env->NewStringUTF(text); }

std::string toText(JNIEnv* env, jobject string) {
  const auto text = static_cast<jstring>(string);
  const char* chars = env->GetStringUTFChars(text, nullptr);
  std::string copy(chars ? chars : "");
  if (chars) env->ReleaseStringUTFChars(text, chars);
  return copy;
}

jstring javaStringOfUtf16(JNIEnv* env, const std::u16string& text) {
  return env->NewString(reinterpret_cast<const jchar*>(text.data()), jsize(text.size()));
}

int runTarnwick(JNIEnv* env, const std::vector<std::string>& arguments) {
  jclass tarnwick = env->FindClass("Tarnwick");
  jmethodID runMethod = env->GetStaticMethodID(tarnwick, "run", "([Ljava/lang/String;)I");
  jclass stringClass = env->FindClass("java/lang/String");
  jobjectArray jarguments = env->NewObjectArray(jsize(arguments.size()), stringClass, nullptr);
  for (size_t i = 0; i < arguments.size(); ++i) {
    jstring argument = javaString(env, arguments[i].c_str());
    env->SetObjectArrayElement(jarguments, jsize(i), argument);
    env->DeleteLocalRef(argument);
  }
  const jint code = env->CallStaticIntMethod(tarnwick, runMethod, jarguments);
  if (env->ExceptionCheck()) ADD_FAILURE() << "Tarnwick.run threw " << takeException(env);
  for (jobject ref : {jobject(jarguments), jobject(stringClass), jobject(tarnwick)}) {
    env->DeleteLocalRef(ref);
  }
  return code;
}

std::string takeException(JNIEnv* env) {
  jthrowable thrown = env->ExceptionOccurred();
  if (!thrown) return "";
  env->ExceptionClear();
  jclass type = env->GetObjectClass(thrown);
  jclass classClass = env->FindClass("java/lang/Class");
  jmethodID getName = env->GetMethodID(classClass, "getName", "()Ljava/lang/String;");
  auto name = static_cast<jstring>(env->CallObjectMethod(type, getName));
  env->ExceptionCheck();  // Class.getName does not throw
  const char* chars = env->GetStringUTFChars(name, nullptr);
  std::string result(chars);
  env->ReleaseStringUTFChars(name, chars);
  env->DeleteLocalRef(name);
  env->DeleteLocalRef(classClass);
  env->DeleteLocalRef(type);
  env->DeleteLocalRef(thrown);
  return result;
}

}  // namespace tw_test
