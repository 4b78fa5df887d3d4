// The console lines of the typed API's calls, kept per thread instead of reaching standard
// output, and taken by the Java side after each call to go to its logger: a worker's lines, and
// in the in-process mode the natives' own (bridge/console.h writes to the thread's sink). The
// scope also starts the call without a failure record (bridge/failure.h), and makes it end when
// its Java thread is interrupted (worker/thread_interrupt.h).
//
//   ConsoleCollector collect;  // this thread's lines are kept until the scope ends
//   return Java_DeviceBattery_getAppInfo(env, type, udid);
#pragma once

#include <jni.h>

#include "bridge/console_sink.h"
#include "worker/thread_interrupt.h"

namespace tw {

class ConsoleCollector {
 public:
  ConsoleCollector();
  ~ConsoleCollector();
  ConsoleCollector(const ConsoleCollector&) = delete;
  ConsoleCollector& operator=(const ConsoleCollector&) = delete;

 private:
  ConsoleSink previous_;
  worker::InterruptibleCall interruptible_;
};

// The lines kept on this thread, oldest first, as a new String[]; the thread's store is emptied.
jobjectArray takeCollectedLines(JNIEnv* env);

// This thread's failure record as a new String[] of its kind's number, code, step, service,
// device path and usbmuxd address (empty where it has none); null when the call noted none, or
// with the VM's exception pending. The record is emptied.
jobjectArray takeFailureRecord(JNIEnv* env);

}  // namespace tw
