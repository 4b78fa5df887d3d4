#include "worker/jni_requests.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace tw::worker {
namespace {

constexpr size_t kShownTextLimit = 200;

template <typename... Args>
bool refuse(RequestContext& call, const char* format, Args... args) {
  char reason[512];
  // A format without arguments is written as text: Debian's -Wformat-security refuses a
  // non-literal format with nothing to format.
  if constexpr (sizeof...(Args) == 0) {
    std::snprintf(reason, sizeof reason, "%s", format);
  } else {
    std::snprintf(reason, sizeof reason, format, args...);
  }
  call.refusal = reason;
  return false;
}

// After a JNI call that can throw: whether it left an exception pending.
void noteException(RequestContext& call) {
  if (call.env->ExceptionCheck()) call.exceptionPending = true;
}

// The handle the worker names a new reference by; false when it is not fresh.
bool newHandle(RequestContext& call, Reader& in, uint64_t* handle) {
  *handle = in.get64();
  return call.tables.freshHandle(*handle);
}

// Holds a new reference under the worker's handle and answers with it (0 for null); serveRequest
// saw to the room.
bool handOut(RequestContext& call, uint64_t handle, jobject ref, RefKind kind,
             uint64_t instance = 0, bool strings = false) {
  call.tables.hold(handle, ref, kind, instance, strings);
  return call.channel.reply(Writer().put64(ref ? handle : 0));
}

// The same for a worker that does not wait for the answer: a null reference is a failed
// allocation that it learns of at its next answered request.
bool holdAhead(RequestContext& call, uint64_t handle, jobject ref, RefKind kind,
               uint64_t instance = 0) {
  if (ref) {
    call.tables.hold(handle, ref, kind, instance);
    return true;
  }
  call.tables.holdFailed(handle, kind);
  call.exceptionPending = true;
  call.failureUnseen = true;
  return true;
}

bool grantsClass(const WorkerGrants& grants, const std::string& name) {
  for (size_t i = 0; i < grants.classCount; ++i) {
    if (name == grants.classes[i]) return true;
  }
  return false;
}

bool grantsCallback(const WorkerGrants& grants, const std::string& name,
                    const std::string& signature) {
  for (size_t i = 0; i < grants.callbackCount; ++i) {
    if (name == grants.callbacks[i].name && signature == grants.callbacks[i].signature) return true;
  }
  return false;
}

uint64_t listenerHandle(const RequestContext& call) {
  return call.native.grants.listener < 0 ? 0 : uint64_t(call.native.grants.listener) + 1;
}

bool serveFindClass(RequestContext& call, Reader& in) {
  uint64_t handle;
  const bool fresh = newHandle(call, in, &handle);
  const std::string name = in.getBytes();
  if (!fresh || !in.finished()) return false;
  if (!grantsClass(call.native.grants, name)) {
    return refuse(call, "FindClass of %s", printable(name).c_str());
  }
  jclass type = call.env->FindClass(name.c_str());
  noteException(call);
  return handOut(call, handle, type, RefKind::Class, 0, name == "java/lang/String");
}

bool serveGetObjectClass(RequestContext& call, Reader& in, bool answered) {
  uint64_t handle;
  const bool fresh = newHandle(call, in, &handle);
  const uint64_t objectHandle = in.get64();
  jobject object;
  if (!fresh || !call.tables.reference(objectHandle, RefKind::Object, &object) || !in.finished()) {
    return false;
  }
  if (objectHandle != listenerHandle(call)) {
    return refuse(call, "the class of an object not its listener");
  }
  jclass type = call.env->GetObjectClass(object);
  noteException(call);
  if (!answered) return holdAhead(call, handle, type, RefKind::Class, objectHandle);
  return handOut(call, handle, type, RefKind::Class, objectHandle);
}

bool serveGetMethodID(RequestContext& call, Reader& in) {
  const uint64_t typeHandle = in.get64();
  const Held* type = call.tables.held(typeHandle, RefKind::Class);
  const std::string name = in.getBytes();
  const std::string signature = in.getBytes();
  std::string kinds;
  const bool failedType =
      call.failureUnseen && call.tables.failedAllocation(typeHandle, RefKind::Class);
  if ((!failedType && (!type || !type->instance)) || !in.finished()) return false;
  if (!grantsCallback(call.native.grants, name, signature)) {
    return refuse(call, "the method %s %s", printable(name).c_str(), printable(signature).c_str());
  }
  if (!parameterKinds(signature.c_str(), &kinds)) return false;
  if (call.failureUnseen) {  // the class was never made: in-process the lookup is not made
    call.failureUnseen = false;
    return call.channel.reply(Writer().put64(0));
  }
  jmethodID id = call.env->GetMethodID(jclass(type->ref), name.c_str(), signature.c_str());
  noteException(call);
  if (!id) return call.channel.reply(Writer().put64(0));
  const uint64_t method = call.tables.addMethod(id, kinds, type->instance);
  if (!method) return refuse(call, "more than %zu method lookups", CallTables::kMostMethods);
  return call.channel.reply(Writer().put64(method));
}

bool serveNewStringUTF(RequestContext& call, Reader& in, bool answered) {
  uint64_t handle;
  const bool fresh = newHandle(call, in, &handle);
  const std::string text = in.getBytes();
  if (!fresh || !in.finished()) return false;
  if (int64_t(text.size()) > call.native.grants.mostBytes) {
    return refuse(call, "a string of %zu bytes (at most %" PRId64 ")", text.size(),
                  call.native.grants.mostBytes);
  }
  if (std::memchr(text.data(), '\0', text.size())) return false;
  jstring string = call.env->NewStringUTF(text.c_str());
  noteException(call);
  if (!answered) return holdAhead(call, handle, string, RefKind::String);
  return handOut(call, handle, string, RefKind::String);
}

bool serveGetStringUTFChars(RequestContext& call, Reader& in) {
  const uint64_t handle = in.get64();
  jobject string;
  if (!call.tables.reference(handle, RefKind::String, &string) || !in.finished()) return false;
  if (!call.tables.roomForChars()) {
    return refuse(call, "the chars of more than %zu strings at once", CallTables::kMostChars);
  }
  const char* chars = call.env->GetStringUTFChars(jstring(string), nullptr);
  noteException(call);
  if (!chars) return call.channel.reply(Writer().put64(0));
  call.host.readChars(handle, chars);
  const uint64_t held = call.tables.addChars(handle, chars);
  return call.channel.reply(Writer().put64(held).putText(chars));
}

bool serveReleaseStringUTFChars(RequestContext& call, Reader& in) {
  const uint64_t handle = in.get64();
  const uint64_t heldHandle = in.get64();
  jobject string;
  if (!call.tables.reference(handle, RefKind::String, &string) || !in.finished()) return false;
  HeldChars* held = call.tables.chars(heldHandle);
  if (!held || held->string != handle) return false;
  call.env->ReleaseStringUTFChars(jstring(string), held->chars);
  call.tables.releasedChars(heldHandle);
  return true;
}

bool serveGetStringUTFLength(RequestContext& call, Reader& in) {
  jobject string;
  if (!call.tables.reference(in.get64(), RefKind::String, &string) || !in.finished()) {
    return false;
  }
  const jsize length = call.env->GetStringUTFLength(jstring(string));
  return call.channel.reply(Writer().put64(uint64_t(int64_t(length))));
}

// The arguments of a callback, as its signature's kinds say: doubles travel as their bits,
// references as handles (only strings the call holds, or a failed one while the worker has not
// learnt of it), the other primitives widened.
bool callbackArguments(RequestContext& call, const std::string& kinds, Reader& in,
                       std::vector<jvalue>* values) {
  values->resize(kinds.size());
  for (size_t i = 0; i < kinds.size(); ++i) {
    const uint64_t raw = in.get64();
    jvalue& value = (*values)[i];
    switch (kinds[i]) {
      case 'S':
        if (!call.tables.nullableReference(raw, RefKind::String, &value.l) &&
            !(call.failureUnseen && call.tables.failedAllocation(raw, RefKind::String))) {
          return false;
        }
        break;
      case 'L':
        return false;  // no granted callback takes another reference
      case 'D':
        std::memcpy(&value.d, &raw, sizeof value.d);
        break;
      case 'F': {
        double wide;
        std::memcpy(&wide, &raw, sizeof wide);
        value.f = float(wide);
        break;
      }
      case 'J':
        value.j = jlong(raw);
        break;
      default:
        value.i = jint(int32_t(uint32_t(raw)));
        break;
    }
  }
  return in.finished();
}

bool serveCallVoidMethod(RequestContext& call, Reader& in) {
  const uint64_t receiver = in.get64();
  const Method* method = call.tables.method(in.get64());
  jobject object;
  if (!call.tables.reference(receiver, RefKind::Object, &object)) return false;
  if (!method || method->receiver != receiver || receiver != listenerHandle(call)) return false;
  std::vector<jvalue> values;
  if (!callbackArguments(call, method->kinds, in, &values)) return false;
  // In-process the native stopped at the string it could not make.
  if (call.failureUnseen) return true;
  call.env->CallVoidMethodA(object, method->id, values.data());
  noteException(call);
  return true;
}

bool serveExceptionCheck(RequestContext& call, Reader& in) {
  if (!in.finished()) return false;
  if (call.failureUnseen) {  // in-process the native saw the null and made no check
    call.failureUnseen = false;
    return call.channel.reply(Writer().put64(1));
  }
  return call.channel.reply(Writer().put64(call.env->ExceptionCheck() ? 1 : 0));
}

bool serveGetArrayLength(RequestContext& call, Reader& in) {
  const uint64_t handle = in.get64();
  jobject array;
  const bool known = call.tables.reference(handle, RefKind::ByteArray, &array) ||
                     call.tables.reference(handle, RefKind::ObjectArray, &array);
  if (!known || !in.finished()) return false;
  if (call.tables.isArgument(handle) &&
      int64_t(handle) != call.native.grants.readableArgument + 1) {
    return refuse(call, "the length of an argument it may not read");
  }
  const jsize length = call.env->GetArrayLength(jarray(array));
  call.host.readLength(handle, length);
  return call.channel.reply(Writer().put64(uint64_t(int64_t(length))));
}

bool serveGetByteArrayRegion(RequestContext& call, Reader& in) {
  const uint64_t handle = in.get64();
  jobject array;
  const bool known = call.tables.reference(handle, RefKind::ByteArray, &array);
  const auto start = int64_t(in.get64());
  const auto length = int64_t(in.get64());
  if (!known || !in.finished() || length < 0 || start < 0 || start > INT32_MAX) return false;
  if (int64_t(handle) != call.native.grants.readableArgument + 1) {
    return refuse(call, "the bytes of an array it may not read");
  }
  if (length > call.native.grants.mostReadableBytes) {
    return refuse(call, "%" PRId64 " bytes of its argument (at most %" PRId64 ")", length,
                  call.native.grants.mostReadableBytes);
  }
  std::vector<jbyte> bytes(static_cast<size_t>(length));
  call.env->GetByteArrayRegion(jbyteArray(array), jsize(start), jsize(length), bytes.data());
  noteException(call);
  if (call.exceptionPending) {
    bytes.assign(bytes.size(), 0);  // JNI leaves the buffer undefined
  } else {
    call.host.readBytes(handle, start, bytes);
  }
  return call.channel.reply(Writer().putBytes(bytes.data(), bytes.size()));
}

bool serveSetByteArrayRegion(RequestContext& call, Reader& in) {
  const uint64_t handle = in.get64();
  jobject array;
  const bool known = call.tables.reference(handle, RefKind::ByteArray, &array);
  const auto start = int64_t(in.get64());
  const std::string bytes = in.getBytes();
  if (!known || !in.finished() || start < 0 || start > INT32_MAX) return false;
  if (call.tables.isArgument(handle)) return refuse(call, "a write into an argument array");
  call.env->SetByteArrayRegion(jbyteArray(array), jsize(start), jsize(bytes.size()),
                               reinterpret_cast<const jbyte*>(bytes.data()));
  noteException(call);
  return true;
}

bool serveNewByteArray(RequestContext& call, Reader& in) {
  uint64_t handle;
  const bool fresh = newHandle(call, in, &handle);
  const auto length = int64_t(in.get64());
  if (!fresh || !in.finished() || length < 0 || length > INT32_MAX) return false;
  if (length > call.native.grants.mostBytes) {
    return refuse(call, "a byte[] of %" PRId64 " bytes (at most %" PRId64 ")", length,
                  call.native.grants.mostBytes);
  }
  jbyteArray array = call.env->NewByteArray(jsize(length));
  noteException(call);
  return handOut(call, handle, array, RefKind::ByteArray);
}

bool serveNewObjectArray(RequestContext& call, Reader& in) {
  uint64_t handle;
  const bool fresh = newHandle(call, in, &handle);
  const auto length = int64_t(in.get64());
  // Arrays of strings are the only ones a native makes.
  const Held* type = call.tables.held(in.get64(), RefKind::Class);
  jobject initial;
  const bool known =
      type && type->strings && call.tables.nullableReference(in.get64(), RefKind::String, &initial);
  if (!fresh || !known || !in.finished() || length < 0 || length > INT32_MAX) return false;
  if (length > call.native.grants.mostElements) {
    return refuse(call, "a String[] of %" PRId64 " elements (at most %" PRId64 ")", length,
                  call.native.grants.mostElements);
  }
  jobject array = call.env->NewObjectArray(jsize(length), jclass(type->ref), initial);
  noteException(call);
  return handOut(call, handle, array, RefKind::ObjectArray, 0, true);
}

bool serveSetObjectArrayElement(RequestContext& call, Reader& in) {
  const uint64_t handle = in.get64();
  jobject array, value;
  const bool known = call.tables.reference(handle, RefKind::ObjectArray, &array);
  const auto index = int64_t(in.get64());
  if (!known || !call.tables.nullableReference(in.get64(), RefKind::String, &value) ||
      !in.finished() || index < 0 || index > INT32_MAX) {
    return false;
  }
  if (call.tables.isArgument(handle)) return refuse(call, "a write into an argument array");
  call.env->SetObjectArrayElement(jobjectArray(array), jsize(index), value);
  noteException(call);
  return true;
}

bool serveDeleteLocalRef(RequestContext& call, Reader& in) {
  const uint64_t handle = in.get64();
  jobject ref;
  if (call.tables.failedAllocation(handle, RefKind::Object) && in.finished()) {
    call.tables.forget(handle);  // in-process there was nothing to delete
    return true;
  }
  if (!call.tables.nullableReference(handle, RefKind::Object, &ref) || !in.finished()) {
    return false;
  }
  if (!ref) return true;
  if (call.tables.isArgument(handle)) return refuse(call, "the deletion of an argument");
  if (call.tables.charsHeldOf(handle)) {
    return refuse(call, "the deletion of a string whose chars it holds");
  }
  call.env->DeleteLocalRef(ref);
  call.tables.forget(handle);
  return true;
}

// The requests that make a local reference.
bool makesReference(Op op) {
  return op == Op::FindClass || op == Op::GetObjectClass || op == Op::NewStringUTF ||
         op == Op::NewByteArray || op == Op::NewObjectArray || op == Op::NewStringUTFAhead ||
         op == Op::GetObjectClassAhead;
}

// What JNI allows while an exception is pending; and, while the worker has not yet learnt that
// an allocation it did not wait for failed, what its native does before its next check: the
// callback on the string (not made) and the method lookup on the class (answered null).
bool allowedWhilePending(const RequestContext& call, Op op) {
  if (call.failureUnseen && (op == Op::CallVoidMethod || op == Op::GetMethodID)) return true;
  return op == Op::ExceptionCheck || op == Op::ReleaseStringUTFChars || op == Op::DeleteLocalRef;
}

const char* opName(Op op) {
  if (op == Op::NewStringUTFAhead) op = Op::NewStringUTF;
  if (op == Op::GetObjectClassAhead) op = Op::GetObjectClass;
  static const char* const kNames[] = {
      "",
      "Call",
      "Reply",
      "Result",
      "Console",
      "ConsoleTail",
      "FindClass",
      "GetObjectClass",
      "GetMethodID",
      "NewStringUTF",
      "GetStringUTFChars",
      "ReleaseStringUTFChars",
      "GetStringUTFLength",
      "CallVoidMethod",
      "ExceptionCheck",
      "GetArrayLength",
      "GetByteArrayRegion",
      "SetByteArrayRegion",
      "NewByteArray",
      "NewObjectArray",
      "SetObjectArrayElement",
      "DeleteLocalRef",
  };
  const size_t index = size_t(op);
  return index < std::size(kNames) ? kNames[index] : "an unknown request";
}

}  // namespace

bool serveRequest(RequestContext& call, Op op, Reader& in) {
  if (call.exceptionPending && !allowedWhilePending(call, op)) {
    return refuse(call, "%s while an exception is pending", opName(op));
  }
  // Checked before the reference is made: JNI guarantees a native no more.
  if (makesReference(op) && !call.tables.roomForReference()) {
    return refuse(call, "more than %zu references at once", CallTables::kMostReferences);
  }
  switch (op) {
    case Op::FindClass:
      return serveFindClass(call, in);
    case Op::GetObjectClass:
      return serveGetObjectClass(call, in, true);
    case Op::GetObjectClassAhead:
      return serveGetObjectClass(call, in, false);
    case Op::GetMethodID:
      return serveGetMethodID(call, in);
    case Op::NewStringUTF:
      return serveNewStringUTF(call, in, true);
    case Op::NewStringUTFAhead:
      return serveNewStringUTF(call, in, false);
    case Op::GetStringUTFChars:
      return serveGetStringUTFChars(call, in);
    case Op::ReleaseStringUTFChars:
      return serveReleaseStringUTFChars(call, in);
    case Op::GetStringUTFLength:
      return serveGetStringUTFLength(call, in);
    case Op::CallVoidMethod:
      return serveCallVoidMethod(call, in);
    case Op::ExceptionCheck:
      return serveExceptionCheck(call, in);
    case Op::GetArrayLength:
      return serveGetArrayLength(call, in);
    case Op::GetByteArrayRegion:
      return serveGetByteArrayRegion(call, in);
    case Op::SetByteArrayRegion:
      return serveSetByteArrayRegion(call, in);
    case Op::NewByteArray:
      return serveNewByteArray(call, in);
    case Op::NewObjectArray:
      return serveNewObjectArray(call, in);
    case Op::SetObjectArrayElement:
      return serveSetObjectArrayElement(call, in);
    case Op::DeleteLocalRef:
      return serveDeleteLocalRef(call, in);
    default:
      return false;
  }
}

std::string printable(const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  std::string shown;
  for (size_t i = 0; i < text.size() && shown.size() < kShownTextLimit; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x20 && byte < 0x7f && byte != '\\') {
      shown.push_back(char(byte));
    } else {
      shown += {'\\', 'x', kHex[byte >> 4], kHex[byte & 15]};
    }
  }
  if (shown.size() >= kShownTextLimit) shown += "...";
  return shown;
}

}  // namespace tw::worker
