// The fake VM's object model, shared by the ledger (fake_jvm.cpp) and the function table
// (jni_functions.cpp). Objects live as long as the FakeJvm: there is no garbage collector, so a
// stale reference still names its object and the ledger can say what it was.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fake_jvm.h"

namespace fakejni {

struct FakeJvm::Method {
  Class* owner = nullptr;
  std::string name;
  std::string signature;
  CallbackBody body;
};

struct FakeJvm::Class {
  std::string name;
  std::map<std::pair<std::string, std::string>, std::unique_ptr<Method>> methods;
  Object* instance = nullptr;  // the java.lang.Class object that stands for it
};

struct FakeJvm::Object {
  Class* type = nullptr;
  std::string text;              // String: modified UTF-8; Throwable: message
  Class* described = nullptr;    // Class objects: the class they stand for
  Class* elementType = nullptr;  // object arrays
  std::vector<Object*> elements;
  std::vector<jbyte> bytes;
  bool isByteArray = false;
  bool isObjectArray = false;
  std::vector<CallRecord> calls;
};

struct FakeJvm::Reference {
  Object* object = nullptr;
  bool live = true;
  bool argument = false;  // made by the harness for the caller's frame
  int frame = 0;
  std::string creator;  // the JNI function that made it
};

// The env the natives see, with its owner beside it so that a JNIEnv* leads back to the FakeJvm.
struct EnvBlock {
  JNIEnv_ env;
  FakeJvm* owner;
};

struct FakeJvm::State {
  JNINativeInterface_ table{};
  EnvBlock block{};
  std::deque<std::unique_ptr<Object>> objects;
  std::map<std::string, std::unique_ptr<Class>> classes;
  std::set<const Method*> methods;
  std::vector<Reference> refs;
  std::map<const char*, Object*> chars;  // UTF chars handed out and not yet released
  int frame = 0;
  // Kept as references come and go, since a walk makes one for every path: counting them at
  // each new one would make a call over a big tree quadratic in its paths.
  size_t liveFrameRefs = 0;
  bool capacityExceeded = false;
  std::thread::id thread = std::this_thread::get_id();
};

// Fills every slot with a trap, then the implemented functions (jni_functions.cpp, jni_traps.cpp).
void fillWithTraps(JNINativeInterface_& table);
void fillImplemented(JNINativeInterface_& table);
// The name of a function table slot as jni.h declares it; null past the end.
const char* jniSlotName(size_t slot);

// Parameter type descriptors of a method descriptor, e.g. "(Ljava/lang/String;J)V" gives
// {"Ljava/lang/String;", "J"}; the return type in returnType. False when it is malformed.
bool parseSignature(const std::string& signature, std::vector<std::string>& params,
                    std::string& returnType);

}  // namespace fakejni
