// The natives a worker can run: each with its name for console lines, its failure result, how the
// worker calls it from handle numbers, and what its worker may ask of the calling side. The
// calling side serves a worker's request only when the native's grants name it: a worker that
// the device stack let a device take over can then do no more than fail its own call.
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

// What a reference is, so that the parent makes each JNI call only on a reference of the kind the
// call takes, whatever handle the worker names.
enum class RefKind : char {
  Object = 'o',
  String = 's',
  Class = 'c',
  ByteArray = 'b',
  ObjectArray = 'a',
};

// A callback of the native's listener: an exact name and signature, returning void.
struct GrantedCallback {
  const char* name;
  const char* signature;
};

// What the native's host file steps may touch: nothing, the one file its argument names, or the
// folder its argument names and what lies beneath it.
enum class HostAccess : uint8_t { None, OneFile, Beneath };

struct WorkerGrants {
  // The argument (0-based) whose class the callbacks are looked up in and called on; -1: none.
  int listener = -1;
  const GrantedCallback* callbacks = nullptr;
  size_t callbackCount = 0;
  // The classes the worker may look up by name (FindClass).
  const char* const* classes = nullptr;
  size_t classCount = 0;
  // The most elements of one new array, and the most bytes of one new string, array or result.
  int64_t mostElements = 0;
  int64_t mostBytes = 0;
  // The argument (0-based) whose bytes the worker may read (GetArrayLength, GetByteArrayRegion),
  // and how many at most; -1: none. No argument is ever written.
  int readableArgument = -1;
  int64_t mostReadableBytes = 0;
  // The host path argument (0-based) of the host file steps; -1: none.
  HostAccess host = HostAccess::None;
  int hostArgument = -1;
  // A call that lasts until its caller ends it (the device watch): no deadline, as usbmuxd may
  // say nothing for hours, and no CPU shared with the calling thread, which it would hold.
  bool lasting = false;
};

struct NativeEntry {
  const char* name;
  AnyNative function;
  size_t arity;
  const RefKind* argumentKinds;  // arity of them
  ResultKind result;
  RefKind resultReference;  // what a Reference result must be
  jint failureCode;         // for int natives: what the worker's failure returns
  Runner run;
  WorkerGrants grants;
};

// Null when the function is none of the eleven.
const NativeEntry* findNative(AnyNative function);
// Null when index is out of range.
const NativeEntry* nativeAt(uint64_t index);
uint64_t indexOf(const NativeEntry& entry);

}  // namespace tw::worker
