#include "worker/thread_interrupt.h"

namespace tw::worker {
namespace {

struct ThreadMethods {
  jclass thread = nullptr;  // a global reference, held for the library's life
  jmethodID currentThread = nullptr;
  jmethodID isInterrupted = nullptr;
};

ThreadMethods threadMethods;
thread_local bool interruptible = false;

}  // namespace

void cacheThreadMethods(JNIEnv* env) {
  jclass local = env->FindClass("java/lang/Thread");
  if (!local) return env->ExceptionClear();
  ThreadMethods found;
  found.currentThread = env->GetStaticMethodID(local, "currentThread", "()Ljava/lang/Thread;");
  if (found.currentThread) found.isInterrupted = env->GetMethodID(local, "isInterrupted", "()Z");
  if (!found.isInterrupted) {
    env->ExceptionClear();
    env->DeleteLocalRef(local);
    return;
  }
  found.thread = static_cast<jclass>(env->NewGlobalRef(local));
  env->DeleteLocalRef(local);
  if (found.thread) threadMethods = found;
}

InterruptibleCall::InterruptibleCall() : previous_(interruptible) { interruptible = true; }

InterruptibleCall::~InterruptibleCall() { interruptible = previous_; }

bool callInterruptible() { return interruptible && threadMethods.thread; }

bool callInterrupted(JNIEnv* env) {
  if (!callInterruptible() || env->ExceptionCheck()) return false;
  jobject current = env->CallStaticObjectMethod(threadMethods.thread, threadMethods.currentThread);
  if (env->ExceptionCheck() || !current) {
    env->ExceptionClear();
    return false;
  }
  const bool interrupted = env->CallBooleanMethod(current, threadMethods.isInterrupted);
  const bool threw = env->ExceptionCheck();
  if (threw) env->ExceptionClear();
  env->DeleteLocalRef(current);
  return interrupted && !threw;
}

}  // namespace tw::worker
