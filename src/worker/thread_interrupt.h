// Whether the Java thread that waits for a call has been interrupted. The calling side waits in
// poll, which an interrupt does not wake, so it asks at each wake of its deadline watch. Only the
// typed API's calls end on an interrupt (they declare InterruptedException); DeviceBattery's run
// to their end as they always did.
//
//   InterruptibleCall interruptible;  // this thread's calls until the scope ends
//   if (callInterrupted(env)) return stop();
#pragma once

#include <jni.h>

namespace tw::worker {

// Looks up java.lang.Thread's currentThread and isInterrupted once, from JNI_OnLoad: a VM that
// never loaded the library the normal way (the tests' fake JNIEnv) has no interruptions.
void cacheThreadMethods(JNIEnv* env);

class InterruptibleCall {
 public:
  InterruptibleCall();
  ~InterruptibleCall();
  InterruptibleCall(const InterruptibleCall&) = delete;
  InterruptibleCall& operator=(const InterruptibleCall&) = delete;

 private:
  bool previous_;
};

bool callInterruptible();

// True when the calling thread's call is interruptible and its Java thread is interrupted. With
// an exception pending no JNI call but a few is allowed: the listener's exception ends the call
// anyway, so the answer is then false.
bool callInterrupted(JNIEnv* env);

}  // namespace tw::worker
