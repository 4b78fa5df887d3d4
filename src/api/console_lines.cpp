#include "api/console_lines.h"

#include <string>
#include <vector>

#include "bridge/java_text.h"
#include "bridge/jni_guards.h"

namespace tw {
namespace {

thread_local std::vector<std::string> collected;
thread_local int collecting = 0;

}  // namespace

ConsoleCollector::ConsoleCollector() { ++collecting; }

ConsoleCollector::~ConsoleCollector() { --collecting; }

jobjectArray takeCollectedLines(JNIEnv* env) {
  std::vector<std::string> lines;
  lines.swap(collected);
  jclass stringClass = env->FindClass("java/lang/String");
  if (!stringClass) return nullptr;
  jobjectArray array = env->NewObjectArray(static_cast<jsize>(lines.size()), stringClass, nullptr);
  env->DeleteLocalRef(stringClass);
  if (!array) return nullptr;
  for (size_t i = 0; i < lines.size(); ++i) {
    jstring line = newJavaString(env, lines[i].c_str());
    if (!line) return nullptr;
    env->SetObjectArrayElement(array, static_cast<jsize>(i), line);
    env->DeleteLocalRef(line);
  }
  return array;
}

}  // namespace tw
