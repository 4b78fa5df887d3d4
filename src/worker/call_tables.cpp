/*
 * Keeps what one forwarded call holds in three vectors, each addressed by handles that start at 1,
 * so 0 can mean none. Reference and chars entries are blanked when given up and may be used again,
 * while methods are only appended. Two counters track what is live, apart from the vector sizes.
 * The mutators check neither room nor freshness, so a caller asks roomForReference, freshHandle or
 * roomForChars first; releaseAll ends the call.
 */
#include "worker/call_tables.h"

#include <utility>

namespace tw::worker {

CallTables::CallTables(const NativeEntry& native, std::initializer_list<jobject> args)
    : arguments_(args.size()) {
  // The size before the push is the argument's index, so handle 1 takes argumentKinds[0].
  // Arguments are not counted in liveReferences_.
  for (jobject arg : args) handles_.push_back({arg, native.argumentKinds[handles_.size()]});
}

const Held* CallTables::held(uint64_t handle, RefKind kind) const {
  if (handle == 0 || handle > handles_.size() || !handles_[handle - 1].ref) return nullptr;
  const Held& found = handles_[handle - 1];
  return kind == RefKind::Object || found.kind == kind ? &found : nullptr;
}

bool CallTables::reference(uint64_t handle, RefKind kind, jobject* ref) const {
  const Held* found = held(handle, kind);
  *ref = found ? found->ref : nullptr;
  return found != nullptr;
}

bool CallTables::nullableReference(uint64_t handle, RefKind kind, jobject* ref) const {
  *ref = nullptr;
  return handle == 0 || reference(handle, kind, ref);
}

bool CallTables::freshHandle(uint64_t handle) const {
  // With 2 arguments, handles 3 to 18 pass.
  if (handle <= arguments_ || handle > arguments_ + kMostReferences) return false;
  if (handle > handles_.size()) return true;
  const Held& found = handles_[handle - 1];
  return !found.ref && !found.failed;
}

Held* CallTables::slot(uint64_t handle) {
  // Handles may arrive out of order: naming 5 when 3 exist also creates 4, blank and still fresh.
  // Growing can move the entries, so earlier Held pointers become invalid.
  if (handles_.size() < handle) handles_.resize(handle, Held{nullptr, RefKind::Object});
  return &handles_[handle - 1];
}

void CallTables::hold(uint64_t handle, jobject ref, RefKind kind, uint64_t instance, bool strings) {
  if (!ref) return;
  ++liveReferences_;
  *slot(handle) = {ref, kind, instance, strings};
}

void CallTables::holdFailed(uint64_t handle, RefKind kind) {
  ++liveReferences_;
  Held* failed = slot(handle);
  *failed = {nullptr, kind};
  failed->failed = true;
}

bool CallTables::failedAllocation(uint64_t handle, RefKind kind) const {
  if (handle == 0 || handle > handles_.size() || !handles_[handle - 1].failed) return false;
  return kind == RefKind::Object || handles_[handle - 1].kind == kind;
}

void CallTables::forget(uint64_t handle) {
  // The handle must be live or failed and no argument, or the count goes wrong. The JNI reference
  // itself is not deleted here.
  handles_[handle - 1] = {nullptr, RefKind::Object};
  --liveReferences_;
}

uint64_t CallTables::addMethod(jmethodID id, std::string kinds, uint64_t receiver) {
  if (methods_.size() >= kMostMethods) return 0;
  methods_.push_back({id, std::move(kinds), receiver});
  return methods_.size();
}

const Method* CallTables::method(uint64_t handle) const {
  return handle == 0 || handle > methods_.size() ? nullptr : &methods_[handle - 1];
}

uint64_t CallTables::addChars(uint64_t string, const char* chars) {
  ++heldChars_;
  for (size_t i = 0; i < chars_.size(); ++i) {
    // A null pointer marks a free entry, so chars passed in must not be null.
    if (!chars_[i].chars) {
      chars_[i] = {string, chars};
      return i + 1;
    }
  }
  chars_.push_back({string, chars});
  return chars_.size();
}

void CallTables::releasedChars(uint64_t handle) {
  chars_[handle - 1].chars = nullptr;
  --heldChars_;
}

bool CallTables::charsHeldOf(uint64_t string) const {
  for (const HeldChars& held : chars_) {
    if (held.chars && held.string == string) return true;
  }
  return false;
}

HeldChars* CallTables::chars(uint64_t handle) {
  if (handle == 0 || handle > chars_.size() || !chars_[handle - 1].chars) return nullptr;
  return &chars_[handle - 1];
}

void CallTables::releaseAll(JNIEnv* env, uint64_t result) {
  // Chars go first, because releasing them needs the string references that the next loop deletes.
  for (HeldChars& held : chars_) {
    if (held.chars) env->ReleaseStringUTFChars(jstring(handles_[held.string - 1].ref), held.chars);
    held.chars = nullptr;
  }
  heldChars_ = 0;
  for (size_t handle = arguments_ + 1; handle <= handles_.size(); ++handle) {
    if (handles_[handle - 1].ref && handle != result) env->DeleteLocalRef(handles_[handle - 1].ref);
    // The result's entry is blanked too, though its reference survives, so it must be fetched
    // beforehand.
    handles_[handle - 1] = {nullptr, RefKind::Object};
  }
  liveReferences_ = 0;
}

}  // namespace tw::worker
