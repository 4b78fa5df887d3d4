// What this library was built as, for the jar to check that the two belong together: the source
// version and the worker protocol's, worded as the jar's generated BuildIdentity.TEXT. Versions,
// not build hashes, so that a Debian rebuild of the library still matches its
// architecture-independent jar. A query of the library itself: it runs in the calling process.
#include <org_tarnwick_device_Natives.h>

#include <string>

#include "worker/protocol.h"

extern "C" JNIEXPORT jstring JNICALL Java_org_tarnwick_device_Natives_buildIdentity(JNIEnv* env,
                                                                                    jclass) {
  const std::string identity = std::string("version ") + TW_PROJECT_VERSION + ", worker protocol " +
                               std::to_string(tw::worker::kProtocolVersion);
  return env->NewStringUTF(identity.c_str());
}
