#include "fake_jvm.h"

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "fake_jvm_internal.h"
#include "modified_utf8.h"

namespace fakejni {
namespace {

// Reference handles are opaque numbers that are never reused, so a deleted reference stays
// recognisable; they point at no memory, and a native that dereferences one crashes at once.
constexpr uintptr_t kHandleBase = 0x7a000000;
constexpr uintptr_t kHandleStep = 16;

jobject handleOf(size_t index) {
  return reinterpret_cast<jobject>(kHandleBase + (index + 1) * kHandleStep);
}

std::optional<size_t> indexOf(jobject ref, size_t count) {
  const auto value = reinterpret_cast<uintptr_t>(ref);
  if (value <= kHandleBase || (value - kHandleBase) % kHandleStep != 0) return std::nullopt;
  const size_t index = (value - kHandleBase) / kHandleStep - 1;
  if (index >= count) return std::nullopt;
  return index;
}

constexpr const char* kBuiltinClasses[] = {"java/lang/Object",
                                           "java/lang/String",
                                           "java/lang/Class",
                                           "java/lang/Throwable",
                                           "DeviceBattery",
                                           kOutOfMemoryError,
                                           kNoSuchMethodError,
                                           kNoClassDefFoundError,
                                           kIndexOutOfBounds,
                                           kArrayStoreException,
                                           kRuntimeException,
                                           "java/lang/NegativeArraySizeException",
                                           "[B"};

// The natives linked into a test find their worker here (the library finds it beside itself);
// set before main, while the process has one thread, unless the test's caller named another.
[[maybe_unused]] const bool workerNamed = setenv("TARNWICK_WORKER", TW_WORKER_PROGRAM, 0) == 0;

}  // namespace

FakeJvm::FakeJvm() : state_(std::make_unique<State>()) {
  // As in the Java VM, whose handler drops SIGPIPE: the device stack writes TLS records with
  // write() on the raw socket, so a device that closes a TLS tunnel raises it on the next write.
  signal(SIGPIPE, SIG_IGN);
  fillWithTraps(state_->table);
  fillImplemented(state_->table);
  state_->block.env.functions = &state_->table;
  state_->block.owner = this;
  for (const char* name : kBuiltinClasses) defineClass(name);
}

FakeJvm::~FakeJvm() {
  for (const auto& [chars, string] : state_->chars) delete[] chars;
}

JNIEnv* FakeJvm::env() { return &state_->block.env; }

FakeJvm& FakeJvm::of(JNIEnv* env) { return *reinterpret_cast<EnvBlock*>(env)->owner; }

// ----- objects and classes

void FakeJvm::defineClass(const std::string& name) {
  auto& slot = state_->classes[name];
  if (slot) return;
  slot = std::make_unique<Class>();
  slot->name = name;
}

void FakeJvm::defineMethod(const std::string& className, const std::string& method,
                           const std::string& signature, CallbackBody body) {
  defineClass(className);
  Class* type = state_->classes[className].get();
  auto& slot = type->methods[{method, signature}];
  if (slot) {  // redefined: IDs already handed out keep working, with the new body
    slot->body = std::move(body);
    return;
  }
  slot = std::make_unique<Method>(Method{type, method, signature, std::move(body)});
  state_->methods.insert(slot.get());
}

FakeJvm::Class* FakeJvm::findClass(const std::string& name) {
  const auto found = state_->classes.find(name);
  return found == state_->classes.end() ? nullptr : found->second.get();
}

FakeJvm::Object* FakeJvm::newObject(Class* type) {
  state_->objects.push_back(std::make_unique<Object>());
  Object* object = state_->objects.back().get();
  object->type = type;
  return object;
}

FakeJvm::Object* FakeJvm::newStringObject(const std::string& modifiedUtf8) {
  Object* string = newObject(findClass("java/lang/String"));
  string->text = modifiedUtf8;
  return string;
}

FakeJvm::Object* FakeJvm::classObject(Class* type) {
  if (!type->instance) {
    type->instance = newObject(findClass("java/lang/Class"));
    type->instance->described = type;
  }
  return type->instance;
}

const FakeJvm::Method* FakeJvm::findMethod(const Class* type, const std::string& name,
                                           const std::string& signature) const {
  const auto found = type->methods.find({name, signature});
  return found == type->methods.end() ? nullptr : found->second.get();
}

const FakeJvm::Method* FakeJvm::methodFromId(jmethodID id) const {
  const auto* method = reinterpret_cast<const Method*>(id);
  return state_->methods.count(method) ? method : nullptr;
}

jobject FakeJvm::newObjectArgument(const std::string& className) {
  defineClass(className);
  const jobject ref = newLocal(newObject(findClass(className)), "argument");
  markArgument(state_->refs.back());
  return ref;
}

jstring FakeJvm::newString(const std::string& modifiedUtf8) {
  const jobject ref = newLocal(newStringObject(modifiedUtf8), "argument");
  markArgument(state_->refs.back());
  return static_cast<jstring>(ref);
}

jclass FakeJvm::classArgument(const std::string& name) {
  defineClass(name);
  const jobject ref = newLocal(classObject(findClass(name)), "argument");
  markArgument(state_->refs.back());
  return static_cast<jclass>(ref);
}

jbyteArray FakeJvm::newByteArrayArgument(const std::vector<uint8_t>& bytes) {
  Object* array = newObject(findClass("[B"));
  array->isByteArray = true;
  array->bytes.assign(bytes.begin(), bytes.end());
  const jobject ref = newLocal(array, "argument");
  markArgument(state_->refs.back());
  return static_cast<jbyteArray>(ref);
}

std::vector<CallRecord> FakeJvm::callsOf(jobject object) const {
  const auto index = indexOf(object, state_->refs.size());
  return index ? state_->refs[*index].object->calls : std::vector<CallRecord>{};
}

void FakeJvm::recordCall(Object* receiver, const Method& method, std::vector<Argument> args) {
  receiver->calls.push_back(CallRecord{method.name, method.signature, std::move(args)});
  if (method.body) method.body(receiver->calls.back());
}

// ----- references

jobject FakeJvm::newLocal(Object* object, const char* creator) {
  state_->refs.push_back(Reference{object, true, false, state_->frame, creator});
  if (countsInFrame(state_->refs.back())) ++state_->liveFrameRefs;
  if (inFrame_ && state_->liveFrameRefs > size_t(kGuaranteedLocalRefs) &&
      !state_->capacityExceeded) {
    state_->capacityExceeded = true;
    violation("more than " + std::to_string(kGuaranteedLocalRefs) +
              " local references live at once (the last from " + creator +
              "); JNI guarantees no more without EnsureLocalCapacity");
  }
  return handleOf(state_->refs.size() - 1);
}

FakeJvm::Object* FakeJvm::deref(jobject ref, const char* function) {
  if (!ref) return nullptr;
  const auto index = indexOf(ref, state_->refs.size());
  if (!index) {
    violation(std::string(function) + ": argument is no reference this VM handed out");
    return nullptr;
  }
  const Reference& entry = state_->refs[*index];
  if (!entry.live) {
    violation(std::string(function) + ": use of a deleted local reference (made by " +
              entry.creator + ")");
  }
  return entry.object;
}

void FakeJvm::deleteLocal(jobject ref) {
  if (!ref) return;
  const auto index = indexOf(ref, state_->refs.size());
  if (!index) {
    violation("DeleteLocalRef: argument is no reference this VM handed out");
    return;
  }
  Reference& entry = state_->refs[*index];
  if (!entry.live) {
    violation("DeleteLocalRef: reference already deleted (made by " + entry.creator + ")");
  }
  if (countsInFrame(entry)) --state_->liveFrameRefs;
  entry.live = false;
}

bool FakeJvm::countsInFrame(const Reference& entry) const {
  return entry.live && !entry.argument && entry.frame == state_->frame;
}

void FakeJvm::markArgument(Reference& entry) {
  if (countsInFrame(entry)) --state_->liveFrameRefs;
  entry.argument = true;
}

// ----- string characters

const char* FakeJvm::acquireChars(Object* string) {
  // A fresh copy per call, freed on release, so that a use after release is a heap error.
  char* chars = new char[string->text.size() + 1];
  std::memcpy(chars, string->text.c_str(), string->text.size() + 1);
  state_->chars[chars] = string;
  return chars;
}

void FakeJvm::releaseChars(Object* string, const char* chars) {
  const auto found = state_->chars.find(chars);
  if (found == state_->chars.end()) {
    violation(
        "ReleaseStringUTFChars: characters not handed out by GetStringUTFChars, or "
        "already released");
    return;
  }
  if (string && found->second != string) {
    violation("ReleaseStringUTFChars: characters of \"" + escapeBytes(found->second->text) +
              "\" released on another string \"" + escapeBytes(string->text) + "\"");
  }
  delete[] found->first;
  state_->chars.erase(found);
}

// ----- exceptions and faults

void FakeJvm::raise(const std::string& className, const std::string& message) {
  defineClass(className);
  Object* throwable = newObject(findClass(className));
  throwable->text = message;
  pending_ = throwable;
}

void FakeJvm::throwNew(const std::string& className, const std::string& message) {
  raise(className, message);
}

std::string FakeJvm::pendingExceptionClass() const {
  return pending_ ? pending_->type->name : std::string();
}

std::string FakeJvm::pendingExceptionMessage() const {
  return pending_ ? pending_->text : std::string();
}

bool FakeJvm::injectFault(const char* exceptionClass, const char* function) {
  if (++fallibleCalls_ != fault_.failAt) return false;
  injected_ = exceptionClass;
  raise(exceptionClass, std::string("injected fault in ") + function);
  return true;
}

void FakeJvm::enter(const char* function, bool permittedWhilePending) {
  if (std::this_thread::get_id() != state_->thread) {
    violation(std::string(function) + " called on a thread other than the env's");
  }
  if (pending_ && !permittedWhilePending) {
    violation(std::string(function) + " called with " + pending_->type->name + " pending");
  }
}

void FakeJvm::violation(const std::string& what) { violations_.push_back(what); }

// ----- frames and the ledger

void FakeJvm::beginFrame() {
  ++state_->frame;
  state_->liveFrameRefs = 0;
  state_->capacityExceeded = false;
  inFrame_ = true;
}

void FakeJvm::endFrame() {
  inFrame_ = false;
  for (const auto& [chars, string] : state_->chars) {
    violation("GetStringUTFChars of \"" + escapeBytes(string->text) + "\" never released");
    delete[] chars;
  }
  state_->chars.clear();
  for (const Reference& entry : state_->refs) {
    if (entry.live && !entry.argument && entry.frame == state_->frame) {
      violation("local reference from " + entry.creator + " leaked");
    }
  }
}

void FakeJvm::endFrameWithReference(jobject result) {
  if (result) {
    const auto index = indexOf(result, state_->refs.size());
    if (!index) {
      violation("the native returned something that is no reference of this VM");
    } else if (!state_->refs[*index].live) {
      violation("the native returned a deleted reference (made by " + state_->refs[*index].creator +
                ")");
    } else {
      markArgument(state_->refs[*index]);  // the caller's now
    }
    if (pending_) violation("non-null result returned with " + pending_->type->name + " pending");
  }
  endFrame();
}

void FakeJvm::endFrameWithOutcome(bool succeeded) {
  if (pending_ && succeeded) {
    violation("success returned with " + pending_->type->name + " pending");
  }
  endFrame();
}

::testing::AssertionResult FakeJvm::clean() const {
  if (violations_.empty()) return ::testing::AssertionSuccess();
  std::ostringstream out;
  out << violations_.size() << " JNI ledger problem(s):";
  for (const std::string& problem : violations_) out << "\n  " << problem;
  return ::testing::AssertionFailure() << out.str();
}

// ----- reading results

std::string FakeJvm::stringValue(jobject string) const {
  const auto index = indexOf(string, state_->refs.size());
  return index ? state_->refs[*index].object->text : std::string();
}

std::vector<std::optional<std::string>> FakeJvm::stringArray(jobject array) const {
  std::vector<std::optional<std::string>> out;
  const auto index = indexOf(array, state_->refs.size());
  if (!index) return out;
  for (const Object* element : state_->refs[*index].object->elements) {
    out.push_back(element ? std::optional<std::string>(element->text) : std::nullopt);
  }
  return out;
}

std::vector<uint8_t> FakeJvm::bytes(jobject array) const {
  const auto index = indexOf(array, state_->refs.size());
  if (!index) return {};
  const std::vector<jbyte>& stored = state_->refs[*index].object->bytes;
  return std::vector<uint8_t>(stored.begin(), stored.end());
}

// ----- listeners

ListenerBuilder::ListenerBuilder(FakeJvm& jvm, std::string className)
    : jvm_(jvm), className_(std::move(className)) {}

ListenerBuilder& ListenerBuilder::method(std::string name, std::string signature,
                                         CallbackBody body) {
  methods_.push_back(Pending{std::move(name), std::move(signature), std::move(body)});
  return *this;
}

ListenerBuilder& ListenerBuilder::throwOnCall(int n, std::string exceptionClass) {
  throwOn_ = n;
  exceptionClass_ = std::move(exceptionClass);
  return *this;
}

jobject ListenerBuilder::build() {
  auto calls = std::make_shared<int>(0);
  for (Pending& pending : methods_) {
    CallbackBody body = [calls, inner = std::move(pending.body), jvm = &jvm_, throwOn = throwOn_,
                         exceptionClass = exceptionClass_](const CallRecord& call) {
      if (inner) inner(call);
      if (++*calls == throwOn) jvm->throwNew(exceptionClass, "thrown by " + call.method);
    };
    jvm_.defineMethod(className_, pending.name, pending.signature, std::move(body));
  }
  return jvm_.newObjectArgument(className_);
}

}  // namespace fakejni
