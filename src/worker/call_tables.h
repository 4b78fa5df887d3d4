// What a forwarded call holds on the calling side: the references, method ids and string chars
// its worker obtained, named by handle numbers. The worker names each new reference itself, so
// that a request that makes one need not wait for its answer; the handle must be fresh and within
// the table. Each JNI call is made only on a handle the call holds, of the kind the call takes;
// what the call still holds when it ends is released.
#pragma once

#include <jni.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "worker/native_entry.h"

namespace tw::worker {

// A reference the call holds, with what it is.
struct Held {
  jobject ref;
  RefKind kind;
  uint64_t instance = 0;  // a class from GetObjectClass: the object's handle
  bool strings = false;   // a class that is java.lang.String, an array of strings
  // An allocation the worker did not wait for, which failed: the handle names no reference until
  // the worker deletes it.
  bool failed = false;
};

// A listener method: called only on the object whose class it was looked up in.
struct Method {
  jmethodID id;
  std::string kinds;
  uint64_t receiver;
};

struct HeldChars {
  uint64_t string;
  const char* chars;
};

class CallTables {
 public:
  // What a call may hold at once: the local references JNI guarantees a native without asking
  // for more (no native asks), a few method lookups, and the chars of a few strings; a worker
  // asking for more is not running a native.
  static constexpr size_t kMostReferences = 16;
  static constexpr size_t kMostMethods = 16;
  static constexpr size_t kMostChars = 16;

  CallTables(const NativeEntry& native, std::initializer_list<jobject> args);

  size_t arguments() const { return arguments_; }
  bool isArgument(uint64_t handle) const { return handle >= 1 && handle <= arguments_; }

  // The live reference a handle of this call names, of the kind given (Object: any kind); null
  // for a handle the call never gave out, or gave out for something else.
  const Held* held(uint64_t handle, RefKind kind) const;
  bool reference(uint64_t handle, RefKind kind, jobject* ref) const;
  // The same, where JNI takes null as well.
  bool nullableReference(uint64_t handle, RefKind kind, jobject* ref) const;
  // A failed allocation the worker has not deleted takes room as a reference does.
  bool roomForReference() const { return liveReferences_ < kMostReferences; }
  // Whether the worker may name a new reference by handle: above the arguments, within as many
  // handles as the call may hold references, and naming nothing now. A deleted one is fresh again.
  bool freshHandle(uint64_t handle) const;
  // The new reference of a fresh handle; a null one leaves the handle fresh.
  void hold(uint64_t handle, jobject ref, RefKind kind, uint64_t instance = 0,
            bool strings = false);
  // A fresh handle whose reference could not be made, for a worker that did not wait to know.
  void holdFailed(uint64_t handle, RefKind kind);
  // Whether the handle names a failed allocation of this kind (Object: any).
  bool failedAllocation(uint64_t handle, RefKind kind) const;
  // A live or failed handle, deleted.
  void forget(uint64_t handle);

  // 0 when the call has looked up as many methods as it may.
  uint64_t addMethod(jmethodID id, std::string kinds, uint64_t receiver);
  const Method* method(uint64_t handle) const;

  bool roomForChars() const { return heldChars_ < kMostChars; }
  uint64_t addChars(uint64_t string, const char* chars);
  HeldChars* chars(uint64_t handle);
  void releasedChars(uint64_t handle);
  // Whether the chars of the string handle are held.
  bool charsHeldOf(uint64_t string) const;

  // Releases every chars the call holds and deletes every reference it made but its arguments
  // and the one it hands back as its result (0: none).
  void releaseAll(JNIEnv* env, uint64_t result = 0);

 private:
  size_t arguments_;
  Held* slot(uint64_t handle);

  std::vector<Held> handles_;     // handle h names handles_[h - 1]; deleted ones are null
  std::vector<Method> methods_;   // method handle m names methods_[m - 1]
  std::vector<HeldChars> chars_;  // chars handle c names chars_[c - 1]
  size_t liveReferences_ = 0;     // and failed allocations
  size_t heldChars_ = 0;
};

}  // namespace tw::worker
