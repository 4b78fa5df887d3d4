// The JNI functions the natives may use. Each checks its arguments the way a checking VM would and
// records what it finds in the ledger; the fallible ones consult the fault plan first.
#include <cstdarg>
#include <cstring>

#include "fake_jvm_internal.h"
#include "modified_utf8.h"

namespace fakejni {
namespace {

using Object = FakeJvm::Object;

FakeJvm& jvmOf(JNIEnv* env) { return FakeJvm::of(env); }

// ----- strings

jstring NewStringUTF(JNIEnv* env, const char* bytes) {
  FakeJvm& jvm = jvmOf(env);
  jvm.enter("NewStringUTF");
  if (!bytes) {
    jvm.violation("NewStringUTF: null characters");
    return nullptr;
  }
  if (const auto bad = firstMalformedByte(bytes)) {
    jvm.violation("NewStringUTF: malformed modified UTF-8 at byte " + std::to_string(*bad) +
                  " of \"" + escapeBytes(bytes) + "\"");
  }
  if (jvm.injectFault(kOutOfMemoryError, "NewStringUTF")) return nullptr;
  return static_cast<jstring>(jvm.newLocal(jvm.newStringObject(bytes), "NewStringUTF"));
}

Object* stringArgument(FakeJvm& jvm, jstring string, const char* function) {
  Object* object = jvm.deref(string, function);
  if (!object) {
    if (!string) jvm.violation(std::string(function) + ": null string");
    return nullptr;
  }
  if (object->type->name != "java/lang/String") {
    jvm.violation(std::string(function) + ": a " + object->type->name + " is no string");
    return nullptr;
  }
  return object;
}

const char* GetStringUTFChars(JNIEnv* env, jstring string, jboolean* isCopy) {
  FakeJvm& jvm = jvmOf(env);
  jvm.enter("GetStringUTFChars");
  Object* object = stringArgument(jvm, string, "GetStringUTFChars");
  if (!object) return nullptr;
  if (jvm.injectFault(kOutOfMemoryError, "GetStringUTFChars")) return nullptr;
  if (isCopy) *isCopy = JNI_TRUE;
  return jvm.acquireChars(object);
}

void ReleaseStringUTFChars(JNIEnv* env, jstring string, const char* chars) {
  FakeJvm& jvm = jvmOf(env);
  jvm.enter("ReleaseStringUTFChars", true);
  jvm.releaseChars(stringArgument(jvm, string, "ReleaseStringUTFChars"), chars);
}

jsize GetStringUTFLength(JNIEnv* env, jstring string) {
  FakeJvm& jvm = jvmOf(env);
  jvm.enter("GetStringUTFLength");
  Object* object = stringArgument(jvm, string, "GetStringUTFLength");
  return object ? static_cast<jsize>(object->text.size()) : 0;
}

// ----- classes and methods

jclass FindClass(JNIEnv* env, const char* name) {
  FakeJvm& jvm = jvmOf(env);
  jvm.enter("FindClass");
  if (jvm.injectFault(kOutOfMemoryError, "FindClass")) return nullptr;
  FakeJvm::Class* type = name ? jvm.findClass(name) : nullptr;
  if (!type) {
    jvm.raise(kNoClassDefFoundError, name ? name : "(null)");
    return nullptr;
  }
  return static_cast<jclass>(jvm.newLocal(jvm.classObject(type), "FindClass"));
}

jclass GetObjectClass(JNIEnv* env, jobject object) {
  FakeJvm& jvm = jvmOf(env);
  jvm.enter("GetObjectClass");
  Object* target = jvm.deref(object, "GetObjectClass");
  if (!target) {
    if (!object) jvm.violation("GetObjectClass: null object");
    return nullptr;
  }
  if (jvm.injectFault(kOutOfMemoryError, "GetObjectClass")) return nullptr;
  return static_cast<jclass>(jvm.newLocal(jvm.classObject(target->type), "GetObjectClass"));
}

FakeJvm::Class* classArgument(FakeJvm& jvm, jclass type, const char* function) {
  Object* object = jvm.deref(type, function);
  if (!object || !object->described) {
    jvm.violation(std::string(function) + ": not a class");
    return nullptr;
  }
  return object->described;
}

jmethodID GetMethodID(JNIEnv* env, jclass type, const char* name, const char* signature) {
  FakeJvm& jvm = jvmOf(env);
  jvm.enter("GetMethodID");
  FakeJvm::Class* owner = classArgument(jvm, type, "GetMethodID");
  if (!owner || !name || !signature) return nullptr;
  if (jvm.injectFault(kNoSuchMethodError, "GetMethodID")) return nullptr;
  const FakeJvm::Method* method = jvm.findMethod(owner, name, signature);
  if (!method) {
    jvm.raise(kNoSuchMethodError, std::string(name) + signature);
    return nullptr;
  }
  return reinterpret_cast<jmethodID>(const_cast<FakeJvm::Method*>(method));
}

// ----- calls

Argument referenceArgument(FakeJvm& jvm, const std::string& type, jobject ref) {
  Argument argument;
  argument.type = type[0];
  Object* object = jvm.deref(ref, "CallVoidMethod");
  argument.isNull = !ref;
  if (!object) return argument;
  if (type == "Ljava/lang/String;") {
    if (object->type->name != "java/lang/String") {
      jvm.violation("CallVoidMethod: a " + object->type->name + " passed for a String parameter");
    }
    argument.text = object->text;
  } else if (type == "[B" && !object->isByteArray) {
    jvm.violation("CallVoidMethod: a " + object->type->name + " passed for a byte[] parameter");
  }
  return argument;
}

template <typename Next>
std::vector<Argument> decodeArguments(FakeJvm& jvm, const std::vector<std::string>& params,
                                      Next next) {
  std::vector<Argument> args;
  for (const std::string& type : params) {
    const jvalue value = next(type[0]);
    if (type[0] == 'L' || type[0] == '[') {
      args.push_back(referenceArgument(jvm, type, value.l));
      continue;
    }
    Argument argument;
    argument.type = type[0];
    switch (type[0]) {
      case 'Z':
        argument.integer = value.z;
        break;
      case 'B':
        argument.integer = value.b;
        break;
      case 'C':
        argument.integer = value.c;
        break;
      case 'S':
        argument.integer = value.s;
        break;
      case 'I':
        argument.integer = value.i;
        break;
      case 'J':
        argument.integer = value.j;
        break;
      case 'F':
        argument.real = value.f;
        break;
      default:
        argument.real = value.d;
        break;
    }
    args.push_back(argument);
  }
  return args;
}

// The receiver and method of a Call...Method, checked; null when the call cannot be made.
const FakeJvm::Method* callTarget(FakeJvm& jvm, jobject receiver, jmethodID id, Object*& target,
                                  std::vector<std::string>& params) {
  target = jvm.deref(receiver, "CallVoidMethod");
  const FakeJvm::Method* method = jvm.methodFromId(id);
  std::string returnType;
  if (!target) {
    jvm.violation("CallVoidMethod: null receiver");
  } else if (!method) {
    jvm.violation("CallVoidMethod: not a method ID of GetMethodID");
  } else if (method->owner != target->type) {
    jvm.violation("CallVoidMethod: method of " + method->owner->name + " called on a " +
                  target->type->name);
  } else if (!parseSignature(method->signature, params, returnType) || returnType != "V") {
    jvm.violation("CallVoidMethod: " + method->name + method->signature + " is no void method");
  } else {
    return method;
  }
  return nullptr;
}

void CallVoidMethodV(JNIEnv* env, jobject receiver, jmethodID id, va_list args) {
  FakeJvm& jvm = jvmOf(env);
  jvm.enter("CallVoidMethod");
  Object* target = nullptr;
  std::vector<std::string> params;
  const FakeJvm::Method* method = callTarget(jvm, receiver, id, target, params);
  if (!method) return;
  // Variadic arguments arrive promoted: small integers as int, float as double.
  auto next = [&](char type) {
    jvalue value{};
    switch (type) {
      case 'J':
        value.j = va_arg(args, jlong);
        break;
      case 'F':
        value.f = static_cast<jfloat>(va_arg(args, double));
        break;
      case 'D':
        value.d = va_arg(args, double);
        break;
      case 'L':
      case '[':
        value.l = va_arg(args, jobject);
        break;
      default:
        value.j = va_arg(args, int);
        break;
    }
    return value;
  };
  jvm.recordCall(target, *method, decodeArguments(jvm, params, next));
}

void CallVoidMethod(JNIEnv* env, jobject receiver, jmethodID id, ...) {
  va_list args;
  va_start(args, id);
  CallVoidMethodV(env, receiver, id, args);
  va_end(args);
}

void CallVoidMethodA(JNIEnv* env, jobject receiver, jmethodID id, const jvalue* args) {
  FakeJvm& jvm = jvmOf(env);
  jvm.enter("CallVoidMethod");
  Object* target = nullptr;
  std::vector<std::string> params;
  const FakeJvm::Method* method = callTarget(jvm, receiver, id, target, params);
  if (!method) return;
  size_t at = 0;
  auto next = [&](char) { return args[at++]; };
  jvm.recordCall(target, *method, decodeArguments(jvm, params, next));
}

// ----- arrays

bool isAssignable(const Object* value, const FakeJvm::Class* elementType) {
  return !value || elementType->name == "java/lang/Object" || value->type == elementType;
}

jobjectArray NewObjectArray(JNIEnv* env, jsize length, jclass elementClass, jobject initial) {
  FakeJvm& jvm = jvmOf(env);
  jvm.enter("NewObjectArray");
  FakeJvm::Class* elementType = classArgument(jvm, elementClass, "NewObjectArray");
  Object* init = jvm.deref(initial, "NewObjectArray");
  if (!elementType) return nullptr;
  if (length < 0) {
    jvm.violation("NewObjectArray: negative length " + std::to_string(length));
    jvm.raise("java/lang/NegativeArraySizeException", std::to_string(length));
    return nullptr;
  }
  if (!isAssignable(init, elementType)) {
    jvm.violation("NewObjectArray: initial element is no " + elementType->name);
  }
  if (jvm.injectFault(kOutOfMemoryError, "NewObjectArray")) return nullptr;
  jvm.defineClass("[L" + elementType->name + ";");
  Object* array = jvm.newObject(jvm.findClass("[L" + elementType->name + ";"));
  array->isObjectArray = true;
  array->elementType = elementType;
  array->elements.assign(size_t(length), init);
  return static_cast<jobjectArray>(jvm.newLocal(array, "NewObjectArray"));
}

Object* arrayArgument(FakeJvm& jvm, jarray array, bool byteArray, const char* function) {
  Object* object = jvm.deref(array, function);
  if (!object || (byteArray ? !object->isByteArray : !object->isObjectArray)) {
    jvm.violation(std::string(function) + (byteArray ? ": not a byte[]" : ": not an Object[]"));
    return nullptr;
  }
  return object;
}

bool inBounds(FakeJvm& jvm, size_t size, jsize start, jsize length, const char* function) {
  if (start >= 0 && length >= 0 && size_t(start) + size_t(length) <= size) return true;
  jvm.violation(std::string(function) + ": range [" + std::to_string(start) + ", +" +
                std::to_string(length) + ") outside an array of " + std::to_string(size));
  jvm.raise(kIndexOutOfBounds, function);
  return false;
}

void SetObjectArrayElement(JNIEnv* env, jobjectArray array, jsize index, jobject value) {
  FakeJvm& jvm = jvmOf(env);
  jvm.enter("SetObjectArrayElement");
  Object* target = arrayArgument(jvm, array, false, "SetObjectArrayElement");
  Object* element = jvm.deref(value, "SetObjectArrayElement");
  if (!target || !inBounds(jvm, target->elements.size(), index, 1, "SetObjectArrayElement")) {
    return;
  }
  if (!isAssignable(element, target->elementType)) {
    jvm.violation("SetObjectArrayElement: a " + element->type->name + " stored in an array of " +
                  target->elementType->name);
    jvm.raise(kArrayStoreException, element->type->name);
    return;
  }
  target->elements[size_t(index)] = element;
}

jobject GetObjectArrayElement(JNIEnv* env, jobjectArray array, jsize index) {
  FakeJvm& jvm = jvmOf(env);
  jvm.enter("GetObjectArrayElement");
  Object* target = arrayArgument(jvm, array, false, "GetObjectArrayElement");
  if (!target || !inBounds(jvm, target->elements.size(), index, 1, "GetObjectArrayElement")) {
    return nullptr;
  }
  Object* element = target->elements[size_t(index)];
  return element ? jvm.newLocal(element, "GetObjectArrayElement") : nullptr;
}

jsize GetArrayLength(JNIEnv* env, jarray array) {
  FakeJvm& jvm = jvmOf(env);
  jvm.enter("GetArrayLength");
  Object* target = jvm.deref(array, "GetArrayLength");
  if (!target || !(target->isByteArray || target->isObjectArray)) {
    jvm.violation("GetArrayLength: not an array");
    return 0;
  }
  return static_cast<jsize>(target->isByteArray ? target->bytes.size() : target->elements.size());
}

jbyteArray NewByteArray(JNIEnv* env, jsize length) {
  FakeJvm& jvm = jvmOf(env);
  jvm.enter("NewByteArray");
  if (length < 0) {
    jvm.violation("NewByteArray: negative length " + std::to_string(length));
    jvm.raise("java/lang/NegativeArraySizeException", std::to_string(length));
    return nullptr;
  }
  if (jvm.injectFault(kOutOfMemoryError, "NewByteArray")) return nullptr;
  Object* array = jvm.newObject(jvm.findClass("[B"));
  array->isByteArray = true;
  array->bytes.assign(size_t(length), 0);
  return static_cast<jbyteArray>(jvm.newLocal(array, "NewByteArray"));
}

void SetByteArrayRegion(JNIEnv* env, jbyteArray array, jsize start, jsize length,
                        const jbyte* buffer) {
  FakeJvm& jvm = jvmOf(env);
  jvm.enter("SetByteArrayRegion");
  Object* target = arrayArgument(jvm, array, true, "SetByteArrayRegion");
  if (!target || !inBounds(jvm, target->bytes.size(), start, length, "SetByteArrayRegion")) return;
  if (length > 0 && !buffer) {
    jvm.violation("SetByteArrayRegion: null buffer");
    return;
  }
  if (length > 0) std::memcpy(target->bytes.data() + start, buffer, size_t(length));
}

void GetByteArrayRegion(JNIEnv* env, jbyteArray array, jsize start, jsize length, jbyte* buffer) {
  FakeJvm& jvm = jvmOf(env);
  jvm.enter("GetByteArrayRegion");
  Object* source = arrayArgument(jvm, array, true, "GetByteArrayRegion");
  if (!source || !inBounds(jvm, source->bytes.size(), start, length, "GetByteArrayRegion")) return;
  if (length > 0 && !buffer) {
    jvm.violation("GetByteArrayRegion: null buffer");
    return;
  }
  if (length > 0) std::memcpy(buffer, source->bytes.data() + start, size_t(length));
}

// ----- references and exceptions

void DeleteLocalRef(JNIEnv* env, jobject ref) {
  FakeJvm& jvm = jvmOf(env);
  jvm.enter("DeleteLocalRef", true);
  jvm.deleteLocal(ref);
}

jboolean ExceptionCheck(JNIEnv* env) {
  FakeJvm& jvm = jvmOf(env);
  jvm.enter("ExceptionCheck", true);
  return jvm.exceptionPending() ? JNI_TRUE : JNI_FALSE;
}

jthrowable ExceptionOccurred(JNIEnv* env) {
  FakeJvm& jvm = jvmOf(env);
  jvm.enter("ExceptionOccurred", true);
  Object* throwable = jvm.pendingThrowable();
  return throwable ? static_cast<jthrowable>(jvm.newLocal(throwable, "ExceptionOccurred"))
                   : nullptr;
}

void ExceptionClear(JNIEnv* env) {
  FakeJvm& jvm = jvmOf(env);
  jvm.enter("ExceptionClear", true);
  if (jvm.exceptionPending()) {
    jvm.violation("ExceptionClear: the native discarded " + jvm.pendingExceptionClass() +
                  "; the Java caller must receive it");
  }
  jvm.clearException();
}

}  // namespace

void fillImplemented(JNINativeInterface_& table) {
  table.NewStringUTF = NewStringUTF;
  table.GetStringUTFChars = GetStringUTFChars;
  table.ReleaseStringUTFChars = ReleaseStringUTFChars;
  table.GetStringUTFLength = GetStringUTFLength;
  table.FindClass = FindClass;
  table.GetObjectClass = GetObjectClass;
  table.GetMethodID = GetMethodID;
  table.CallVoidMethod = CallVoidMethod;
  table.CallVoidMethodV = CallVoidMethodV;
  table.CallVoidMethodA = CallVoidMethodA;
  table.NewObjectArray = NewObjectArray;
  table.SetObjectArrayElement = SetObjectArrayElement;
  table.GetObjectArrayElement = GetObjectArrayElement;
  table.GetArrayLength = GetArrayLength;
  table.NewByteArray = NewByteArray;
  table.SetByteArrayRegion = SetByteArrayRegion;
  table.GetByteArrayRegion = GetByteArrayRegion;
  table.DeleteLocalRef = DeleteLocalRef;
  table.ExceptionCheck = ExceptionCheck;
  table.ExceptionOccurred = ExceptionOccurred;
  table.ExceptionClear = ExceptionClear;
}

bool parseSignature(const std::string& signature, std::vector<std::string>& params,
                    std::string& returnType) {
  params.clear();
  if (signature.empty() || signature[0] != '(') return false;
  size_t at = 1;
  auto readType = [&](std::string& out) {
    const size_t begin = at;
    while (at < signature.size() && signature[at] == '[') ++at;
    if (at >= signature.size()) return false;
    if (signature[at] == 'L') {
      const size_t end = signature.find(';', at);
      if (end == std::string::npos) return false;
      at = end;
    } else if (!std::strchr("ZBCSIJFD", signature[at]) || signature[at] == '\0') {
      return false;
    }
    out = signature.substr(begin, ++at - begin);
    return true;
  };
  while (at < signature.size() && signature[at] != ')') {
    std::string type;
    if (!readType(type)) return false;
    params.push_back(type);
  }
  if (at >= signature.size()) return false;
  ++at;
  if (at < signature.size() && signature[at] == 'V') {
    returnType = "V";
    return at + 1 == signature.size();
  }
  return readType(returnType) && at == signature.size();
}

}  // namespace fakejni
