// The worker's side of a device session: the session's calls as the worker runs them, on the one
// session its process holds. They have the shape of natives (a JNIEnv, an unused class, object
// arguments) so that the worker's table runs them like the others.
#pragma once

#include <jni.h>

namespace tw {

jint sessionOpenHere(JNIEnv* env, jclass, jstring udid);  // 1 when the session opened, else -1
jbyteArray sessionDomainHere(JNIEnv* env, jclass, jstring domain);
jstring sessionGasGaugeHere(JNIEnv* env, jclass);
jstring sessionRegistryHere(JNIEnv* env, jclass, jstring entryName, jstring entryClass);
jstring sessionAppsHere(JNIEnv* env, jclass);
void sessionIconHere(JNIEnv* env, jclass, jstring bundleId, jstring outputPath);
jstring sessionLayoutHere(JNIEnv* env, jclass);
void sessionMediaSizesHere(JNIEnv* env, jclass, jobject listener);
jint sessionDeleteHere(JNIEnv* env, jclass, jstring path, jobject listener);
jint sessionTransferHere(JNIEnv* env, jclass, jbyteArray outputDirectory, jobject listener);

}  // namespace tw
