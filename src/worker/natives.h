// The natives a worker can run: each with its name for console lines, its failure result, and
// how the worker calls it from handle numbers.
#pragma once

#include <jni.h>

#include <cstddef>
#include <cstdint>

#include "worker/forward.h"

namespace tw::worker {

enum class ResultKind : uint64_t { None, Int, Reference };

// Runs the native on env with the call's argument handles; gives the result encoded as the
// Result message carries it (a handle for a reference, the value for an int).
using Runner = uint64_t (*)(JNIEnv* env, const uint64_t* handles);

struct NativeEntry {
  const char* name;
  AnyNative function;
  size_t arity;
  ResultKind result;
  jint failureCode;  // for int natives: what the worker's failure returns
  Runner run;
};

// Null when the function is none of the eleven.
const NativeEntry* findNative(AnyNative function);
// Null when index is out of range.
const NativeEntry* nativeAt(uint64_t index);
uint64_t indexOf(const NativeEntry& entry);

}  // namespace tw::worker
