// Stand-ins for libtarnwickdevice of another build:
// - with TW_OTHER_IDENTITY, the build identity native alone, returning it: a library that leaves
//   the check to the jar;
// - with TW_REFUSES_OTHER_JARS, built with the library's own build_identity.cpp of another
//   TW_PROJECT_VERSION: the library's check in JNI_OnLoad, refusing the jar as it loads;
// - with neither, no native at all: a library from before the identity.
#include <jni.h>

#ifdef TW_OTHER_IDENTITY
extern "C" JNIEXPORT jstring JNICALL Java_org_tarnwick_device_Natives_buildIdentity(JNIEnv* env,
                                                                                    jclass) {
  return env->NewStringUTF(TW_OTHER_IDENTITY);
}
#endif

#ifdef TW_REFUSES_OTHER_JARS
#include "api/build_identity.h"

extern "C" JNIEXPORT jint JNICALL JNI_OnLoad(JavaVM* vm, void*) {
  JNIEnv* env = nullptr;
  if (vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_6) == JNI_OK) {
    tw::api::acceptsLoadingJar(env);
  }
  return JNI_VERSION_1_6;
}
#endif
