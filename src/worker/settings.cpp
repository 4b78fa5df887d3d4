#include "worker/settings.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "api/build_identity.h"
#include "bridge/jni_guards.h"
#include "worker/thread_interrupt.h"

namespace tw::worker {
namespace {

constexpr int kDefaultDeadlineSeconds = 30;

enum class Tristate { Unset, Off, On };

std::atomic<Tristate> isolationProperty{Tristate::Unset};
std::atomic<int> deadlineProperty{0};  // 0: unset
std::atomic<bool> inWorker{false};

// A positive whole number of seconds, or 0 when the text is none.
int parseSeconds(const char* text) {
  if (!text || !*text) return 0;
  char* end = nullptr;
  const long seconds = std::strtol(text, &end, 10);
  if (*end != '\0' || seconds <= 0 || seconds > 86400) return 0;
  return int(seconds);
}

Tristate parseIsolation(const char* text) {
  if (!text || !*text) return Tristate::Unset;
  return std::strcmp(text, "off") == 0 ? Tristate::Off : Tristate::On;
}

// System.getProperty(name) into handle, which takes the characters; false when it is unset or
// the VM failed (its exception is cleared: loading must not fail over a setting).
template <typename Handle>
void withProperty(JNIEnv* env, jclass system, jmethodID getProperty, const char* name,
                  Handle handle) {
  LocalRef<jstring> key(env, env->NewStringUTF(name));
  if (!key) return env->ExceptionClear();
  LocalRef<jstring> value(
      env, static_cast<jstring>(env->CallStaticObjectMethod(system, getProperty, key.get())));
  if (env->ExceptionCheck()) return env->ExceptionClear();
  if (!value) return;
  UtfChars chars(env, value.get());
  if (!chars) return env->ExceptionClear();
  handle(chars.get());
}

}  // namespace

bool isolationOff() {
  const Tristate property = isolationProperty.load(std::memory_order_relaxed);
  if (property != Tristate::Unset) return property == Tristate::Off;
  return parseIsolation(std::getenv("TARNWICK_ISOLATION")) == Tristate::Off;
}

int deadlineSeconds() {
  if (const int property = deadlineProperty.load(std::memory_order_relaxed)) return property;
  if (const int variable = parseSeconds(std::getenv("TARNWICK_DEADLINE_SECONDS"))) return variable;
  return kDefaultDeadlineSeconds;
}

void markInsideWorker() { inWorker.store(true); }
bool insideWorker() { return inWorker.load(std::memory_order_relaxed); }

void readSystemProperties(JNIEnv* env) {
  LocalRef<jclass> system(env, env->FindClass("java/lang/System"));
  if (!system) return env->ExceptionClear();
  jmethodID getProperty =
      env->GetStaticMethodID(system.get(), "getProperty", "(Ljava/lang/String;)Ljava/lang/String;");
  if (!getProperty) return env->ExceptionClear();
  withProperty(env, system.get(), getProperty, "tarnwick.isolation",
               [](const char* text) { isolationProperty = parseIsolation(text); });
  withProperty(env, system.get(), getProperty, "tarnwick.deadline.seconds",
               [](const char* text) { deadlineProperty = parseSeconds(text); });
}

}  // namespace tw::worker

// A jar of another build is refused before any of its natives is bound: the VM unloads the
// library again and the jar's loader goes on to its next place.
extern "C" JNIEXPORT jint JNICALL JNI_OnLoad(JavaVM* vm, void*) {
  JNIEnv* env = nullptr;
  if (vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_6) == JNI_OK &&
      tw::api::acceptsLoadingJar(env)) {
    tw::worker::readSystemProperties(env);
    tw::worker::cacheThreadMethods(env);
  }
  return JNI_VERSION_1_6;
}
