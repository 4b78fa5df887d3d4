// A stand-in for libtarnwickdevice of another build: the build identity native alone, returning
// TW_OTHER_IDENTITY; without it, no native at all, as a library from before the identity.
#include <jni.h>

#ifdef TW_OTHER_IDENTITY
extern "C" JNIEXPORT jstring JNICALL Java_org_tarnwick_device_Natives_buildIdentity(JNIEnv* env,
                                                                                    jclass) {
  return env->NewStringUTF(TW_OTHER_IDENTITY);
}
#endif
