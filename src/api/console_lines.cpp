#include "api/console_lines.h"

#include <iterator>
#include <string>
#include <string_view>

#include "bridge/console_sink.h"
#include "bridge/failure.h"
#include "bridge/java_text.h"
#include "bridge/jni_guards.h"

namespace tw {
namespace {

// The bytes of this thread's typed calls since the last take. One string rather than lines: the
// worker's console bytes arrive in pieces that need not end at a line's end.
thread_local std::string collected;

void collect(void*, const char* bytes, size_t length, bool) { collected.append(bytes, length); }

constexpr ConsoleSink kCollectingSink{collect, nullptr};

size_t lineCount(std::string_view text) {
  size_t count = 0;
  for (size_t start = 0; start < text.size(); ++count) {
    const size_t end = text.find('\n', start);
    start = end == std::string_view::npos ? text.size() : end + 1;
  }
  return count;
}

// The lines as elements of a new String[], each without its line end.
jobjectArray linesArray(JNIEnv* env, const std::string& text) {
  LocalRef<jclass> stringClass(env, env->FindClass("java/lang/String"));
  if (!stringClass.get()) return nullptr;
  LocalRef<jobjectArray> lines(
      env, env->NewObjectArray(static_cast<jsize>(lineCount(text)), stringClass.get(), nullptr));
  if (!lines.get()) return nullptr;
  std::string line;
  jsize index = 0;
  for (size_t start = 0; start < text.size(); ++index) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    line.assign(text, start, end - start);
    start = end + 1;
    LocalRef<jstring> element(env, newJavaString(env, line.c_str()));
    if (!element.get()) return nullptr;
    env->SetObjectArrayElement(lines.get(), index, element.get());
  }
  return lines.release();
}

}  // namespace

ConsoleCollector::ConsoleCollector() : previous_(consoleSink()) {
  setConsoleSink(&kCollectingSink);
  clearFailure();
}

ConsoleCollector::~ConsoleCollector() { setConsoleSink(&previous_); }

jobjectArray takeCollectedLines(JNIEnv* env) {
  std::string text;
  text.swap(collected);
  return linesArray(env, text);
}

jobjectArray takeFailureRecord(JNIEnv* env) {
  const FailureRecord failure = takeFailure();
  if (failure.kind == FailureKind::None) return nullptr;
  const std::string fields[] = {std::to_string(unsigned(failure.kind)),
                                std::to_string(failure.code),
                                failure.step,
                                failure.service,
                                failure.path,
                                failure.address};
  LocalRef<jclass> stringClass(env, env->FindClass("java/lang/String"));
  if (!stringClass.get()) return nullptr;
  LocalRef<jobjectArray> record(
      env, env->NewObjectArray(jsize(std::size(fields)), stringClass.get(), nullptr));
  if (!record.get()) return nullptr;
  for (jsize index = 0; index < jsize(std::size(fields)); ++index) {
    LocalRef<jstring> field(env, newJavaString(env, fields[index].c_str()));
    if (!field.get()) return nullptr;
    env->SetObjectArrayElement(record.get(), index, field.get());
  }
  return record.release();
}

}  // namespace tw
