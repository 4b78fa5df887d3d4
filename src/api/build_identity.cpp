// What this library was built as, for the jar and the library to check that they belong
// together: the source version and the worker protocol's. Versions, not build hashes, so that a
// Debian rebuild of the library still matches its architecture-independent jar.
#include "api/build_identity.h"

#include <dlfcn.h>
#include <org_tarnwick_device_Natives.h>

#include "bridge/jni_guards.h"
#include "worker/protocol.h"

namespace tw::api {
namespace {

// The jar's identity as the loading class's loader sees it; empty when there is no such jar.
// During JNI_OnLoad, FindClass looks in the loader of the class that loads the library.
std::string loadingJarIdentity(JNIEnv* env) {
  LocalRef<jclass> identity(env, env->FindClass("org/tarnwick/device/BuildIdentity"));
  if (!identity) {
    env->ExceptionClear();
    return "";
  }
  jfieldID text = env->GetStaticFieldID(identity.get(), "TEXT", "Ljava/lang/String;");
  if (!text) {
    env->ExceptionClear();
    return "";
  }
  LocalRef<jstring> jtext(env,
                          static_cast<jstring>(env->GetStaticObjectField(identity.get(), text)));
  UtfChars chars(env, jtext.get());
  if (!chars) {
    env->ExceptionClear();
    return "";
  }
  return chars.get();
}

std::string thisLibrary() {
  Dl_info info{};
  if (!dladdr(reinterpret_cast<void*>(&acceptsLoadingJar), &info) || !info.dli_fname) {
    return "the library";
  }
  return info.dli_fname;
}

}  // namespace

std::string buildIdentity() {
  return std::string("version ") + TW_PROJECT_VERSION + ", worker protocol " +
         std::to_string(worker::kProtocolVersion);
}

bool acceptsLoadingJar(JNIEnv* env) {
  const std::string jar = loadingJarIdentity(env);
  if (jar.empty() || jar == buildIdentity()) return true;
  const std::string message = thisLibrary() + " is of another build: the library is " +
                              buildIdentity() + ", this jar " + jar;
  LocalRef<jclass> error(env, env->FindClass("java/lang/UnsatisfiedLinkError"));
  if (error) env->ThrowNew(error.get(), message.c_str());
  return false;
}

}  // namespace tw::api

extern "C" JNIEXPORT jstring JNICALL Java_org_tarnwick_device_Natives_buildIdentity(JNIEnv* env,
                                                                                    jclass) {
  return env->NewStringUTF(tw::api::buildIdentity().c_str());
}
