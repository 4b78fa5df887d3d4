// The console lines of the typed API's calls, kept per thread instead of reaching standard
// output, and taken by the Java side after each call to go to its logger. Lines reach the sink
// when a worker process ran the call; in the in-process mode the natives print them themselves.
//
//   ConsoleCollector collect;  // this thread's lines are kept until the scope ends
//   return Java_DeviceBattery_getAppInfo(env, type, udid);
#pragma once

#include <jni.h>

#include "bridge/console_sink.h"

namespace tw {

class ConsoleCollector {
 public:
  ConsoleCollector();
  ~ConsoleCollector();
  ConsoleCollector(const ConsoleCollector&) = delete;
  ConsoleCollector& operator=(const ConsoleCollector&) = delete;

 private:
  ConsoleSink previous_;
};

// The lines kept on this thread, oldest first, as a new String[]; the thread's store is emptied.
jobjectArray takeCollectedLines(JNIEnv* env);

}  // namespace tw
