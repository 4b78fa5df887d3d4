// The floors of the three media tree walks: what any printMediaDirectory, getMediaDirectorySizes
// and deletePath must do, with nothing around it. The same JNI calls as the natives (the argument
// strings, the listener's method looked up once a call, one Java string and one callback per
// reported path), the same AFC requests in the same order, the same console lines and flushes
// (one flush per directory, the final line); paths built in one buffer as the natives build
// them; the removal passes over listed names with a "/", as any safe one must. What they leave
// out is the library's own work: the checks of text that crosses into the VM, the path limit's
// messages, the console lines of failures that a benchmark never meets.
//
//   bool walked = bareDirectorySizes(env, udid, listener);  // as getMediaDirectorySizes
#pragma once

#include <jni.h>

namespace tw_bench {

// printMediaDirectory: the tree's total from "/", then "entire media dir is: N".
bool bareMediaDirectory(JNIEnv* env, jstring udid);
// getMediaDirectorySizes: every directory's total to recordSize, from "", then the same line.
bool bareDirectorySizes(JNIEnv* env, jstring udid, jobject listener);
// deletePath: the tree removed depth-first, each path to recordDelete, then "delete retval is:
// N"; the walk's result (0, or -1 when a listing or removal failed), or -3 when nothing was walked.
jint bareRemoval(JNIEnv* env, jstring udid, jstring path, jobject listener);

}  // namespace tw_bench
