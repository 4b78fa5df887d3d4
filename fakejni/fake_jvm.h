// A JNIEnv without a JVM, so that the natives can run under the sanitizers. It implements the JNI
// functions the natives use, keeps a ledger of every acquisition and reference, can fail the k-th
// allocation or lookup the way a VM does, and traps (prints the function and aborts) on any other
// JNI function.
//
//   fakejni::FakeJvm jvm;
//   jbyteArray info = jvm.invoke(Java_DeviceBattery_getDeviceInfo, jvm.newString(kSampleUdid));
//   EXPECT_TRUE(jvm.clean());  // released, deleted, no JNI misuse, failure when it threw
//   EXPECT_FALSE(jvm.bytes(info).empty());
#pragma once

#include <gtest/gtest.h>
#include <jni.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace fakejni {

// Exceptions the fake VM raises itself.
inline constexpr char kOutOfMemoryError[] = "java/lang/OutOfMemoryError";
inline constexpr char kNoSuchMethodError[] = "java/lang/NoSuchMethodError";
inline constexpr char kNoClassDefFoundError[] = "java/lang/NoClassDefFoundError";
inline constexpr char kIndexOutOfBounds[] = "java/lang/ArrayIndexOutOfBoundsException";
inline constexpr char kArrayStoreException[] = "java/lang/ArrayStoreException";
inline constexpr char kRuntimeException[] = "java/lang/RuntimeException";

// JNI guarantees this many local references to a native without EnsureLocalCapacity.
inline constexpr int kGuaranteedLocalRefs = 16;

// One argument of a recorded callback: the JNI type letter of its parameter, and its value.
struct Argument {
  char type = 'V';  // 'Z' 'B' 'C' 'S' 'I' 'J' 'F' 'D', or 'L' / '[' for references
  int64_t integer = 0;
  double real = 0;
  bool isNull = false;  // a null reference
  std::string text;     // a string argument's modified UTF-8 bytes
};

struct CallRecord {
  std::string method;
  std::string signature;
  std::vector<Argument> args;
};

using CallbackBody = std::function<void(const CallRecord&)>;

// Which of the JNI allocations and lookups (the fallible calls) fails.
struct FaultPlan {
  int failAt = 0;  // 1-based index of the fallible call to fail; 0 = none
};

class FakeJvm {
 public:
  FakeJvm();
  ~FakeJvm();
  FakeJvm(const FakeJvm&) = delete;
  FakeJvm& operator=(const FakeJvm&) = delete;

  JNIEnv* env();

  // Arguments a Java caller would pass. They are references of the caller's frame: the ledger
  // does not count them as the native's.
  jstring newString(const std::string& modifiedUtf8);
  jclass classArgument(const std::string& name);  // e.g. the DeviceBattery class of a static native
  jbyteArray newByteArrayArgument(const std::vector<uint8_t>& bytes);

  // A class for FindClass or listeners; methods are reached through GetMethodID.
  void defineClass(const std::string& name);
  void defineMethod(const std::string& className, const std::string& method,
                    const std::string& signature, CallbackBody body);
  jobject newObjectArgument(const std::string& className);
  // Every call of the object's methods, in order.
  std::vector<CallRecord> callsOf(jobject object) const;

  // Runs a native with the env (and the DeviceBattery class for JNI natives) prepended, as one
  // native frame that clean() then judges.
  template <typename Result, typename... Params, typename... Args>
  Result invoke(Result (*native)(JNIEnv*, jclass, Params...), Args... args) {
    beginFrame();
    if constexpr (std::is_void_v<Result>) {
      native(env(), classArgument("DeviceBattery"), static_cast<Params>(args)...);
      endFrame();
    } else {
      Result result = native(env(), classArgument("DeviceBattery"), static_cast<Params>(args)...);
      endFrame(result);
      return result;
    }
  }
  // For code that takes the env first but is no native, such as the bridge helpers.
  template <typename Function, typename... Args>
  auto invokeWithEnv(Function function, Args... args) {
    beginFrame();
    if constexpr (std::is_void_v<decltype(function(env(), args...))>) {
      function(env(), args...);
      endFrame();
    } else {
      auto result = function(env(), args...);
      endFrame(result);
      return result;
    }
  }

  // The ledger over every frame since construction (a sweep uses one FakeJvm per run): every UTF
  // chars released once on their string, every local reference the frame made deleted or returned,
  // no JNI call but the permitted ones with an exception pending, no stale or foreign reference,
  // every array access in bounds, no more than the guaranteed local references at once, and a null
  // or negative result when an exception is left pending.
  ::testing::AssertionResult clean() const;
  std::vector<std::string> violations() const { return violations_; }

  // What the results hold (reading them is no JNI call of the native).
  std::string stringValue(jobject string) const;
  std::vector<std::optional<std::string>> stringArray(jobject array) const;
  std::vector<uint8_t> bytes(jobject array) const;

  // Exceptions, seen from the Java caller.
  bool exceptionPending() const { return pending_ != nullptr; }
  std::string pendingExceptionClass() const;
  std::string pendingExceptionMessage() const;
  void clearException() { pending_ = nullptr; }
  void throwNew(const std::string& className, const std::string& message);

  // Fault injection on FindClass, GetMethodID, GetObjectClass, NewStringUTF, NewObjectArray,
  // NewByteArray and GetStringUTFChars, counted over the object's lifetime: the failAt-th returns
  // null and leaves NoSuchMethodError (GetMethodID) or OutOfMemoryError pending.
  void setFault(FaultPlan plan) { fault_ = plan; }
  int fallibleCalls() const { return fallibleCalls_; }
  // The exception class the planned fault left pending; empty while it has not fired.
  const std::string& injectedException() const { return injected_; }

  // Implementation interface of the function table (jni_functions.cpp).
  struct Object;
  struct Class;
  struct Method;
  static FakeJvm& of(JNIEnv* env);
  // Every JNI function starts here: it checks the thread and the pending-exception rule.
  void enter(const char* function, bool permittedWhilePending = false);
  void violation(const std::string& what);
  // Counts a fallible call; true when the plan fails this one, with its exception left pending.
  bool injectFault(const char* exceptionClass, const char* function);
  jobject newLocal(Object* object, const char* creator);
  Object* deref(jobject ref, const char* function);  // null for null or unusable references
  void deleteLocal(jobject ref);
  Object* newObject(Class* type);
  Object* newStringObject(const std::string& modifiedUtf8);
  Class* findClass(const std::string& name);
  Object* classObject(Class* type);
  const Method* findMethod(const Class* type, const std::string& name,
                           const std::string& signature) const;
  const Method* methodFromId(jmethodID id) const;
  void raise(const std::string& className, const std::string& message);
  Object* pendingThrowable() const { return pending_; }
  void recordCall(Object* receiver, const Method& method, std::vector<Argument> args);
  const char* acquireChars(Object* string);
  void releaseChars(Object* string, const char* chars);

 private:
  struct Reference;
  struct State;

  void beginFrame();
  void endFrame();
  template <typename Result>
  void endFrame(Result result) {
    if constexpr (std::is_pointer_v<Result>) {
      endFrameWithReference(result);
    } else if constexpr (std::is_same_v<Result, bool>) {
      endFrameWithOutcome(result);
    } else {
      endFrameWithOutcome(result >= 0);  // negative codes are the failures
    }
  }
  void endFrameWithReference(jobject result);
  void endFrameWithOutcome(bool succeeded);
  // Whether the reference is one of the live references that the current frame made itself.
  bool countsInFrame(const Reference& entry) const;
  void markArgument(Reference& entry);

  std::unique_ptr<State> state_;
  std::vector<std::string> violations_;
  Object* pending_ = nullptr;
  FaultPlan fault_;
  int fallibleCalls_ = 0;
  std::string injected_;
  bool inFrame_ = false;
};

// A listener object built by name and signature, e.g.
//   jobject listener = ListenerBuilder(jvm, "SizeListener")
//                          .method("recordSize", "(Ljava/lang/String;J)V")
//                          .throwOnCall(3)
//                          .build();
class ListenerBuilder {
 public:
  ListenerBuilder(FakeJvm& jvm, std::string className);
  ListenerBuilder& method(std::string name, std::string signature, CallbackBody body = {});
  // The n-th call to any of the listener's methods (1-based) returns with an exception pending.
  ListenerBuilder& throwOnCall(int n, std::string exceptionClass = kRuntimeException);
  jobject build();

 private:
  FakeJvm& jvm_;
  std::string className_;
  struct Pending {
    std::string name, signature;
    CallbackBody body;
  };
  std::vector<Pending> methods_;
  int throwOn_ = 0;
  std::string exceptionClass_;
};

}  // namespace fakejni
