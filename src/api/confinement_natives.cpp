// What confines the library's workers, for the Java side to show (tarnwick --version): the layers
// a worker started now gets, or that there is no worker in the in-process mode. A query of the
// library itself: it runs in the calling process.
#include <org_tarnwick_device_Natives.h>

#include <string>

#include "worker/confinement.h"
#include "worker/settings.h"

extern "C" JNIEXPORT jstring JNICALL Java_org_tarnwick_device_Natives_workerConfinement(JNIEnv* env,
                                                                                        jclass) {
  const std::string layers = tw::worker::isolationOff() ? "none: the in-process mode runs no worker"
                                                        : tw::worker::confinementLayers();
  return env->NewStringUTF(layers.c_str());
}
