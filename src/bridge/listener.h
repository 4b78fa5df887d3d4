// The listener object of the reporting natives: its callback methods are looked up by name and
// signature on every call (nothing is cached), and called synchronously on the calling thread.
//
//   jmethodID methods[2];
//   if (!lookupListenerMethods(env, listener, {kProgressMessage, kProgressPercent}, methods))
//     return kMissingCallback;  // NoSuchMethodError pending: make no further JNI call
//   if (!callWithText(env, listener, methods[0], "Copying...")) return result;  // it threw
#pragma once

#include <jni.h>

#include <cstdint>
#include <initializer_list>

namespace tw {

struct CallbackMethod {
  const char* name;
  const char* signature;
};

inline constexpr CallbackMethod kRecordSize{"recordSize", "(Ljava/lang/String;J)V"};
// org.tarnwick.device's own: DeviceBattery's listeners are never asked for it.
inline constexpr CallbackMethod kRecordFile{"recordFile", "(Ljava/lang/String;J)V"};
inline constexpr CallbackMethod kRecordDelete{"recordDelete", "(Ljava/lang/String;)V"};
inline constexpr CallbackMethod kProgressMessage{"progressCallbackMessage",
                                                 "(Ljava/lang/String;)V"};
inline constexpr CallbackMethod kProgressPercent{"progressCallbackPercent", "(D)V"};
// org.tarnwick.device's transfer events (diagnose/copy_and_remove.h).
inline constexpr CallbackMethod kArchiveStarted{"archiveStarted", "(Ljava/lang/String;J)V"};
inline constexpr CallbackMethod kArchiveProgress{"archiveProgress", "(Ljava/lang/String;JJ)V"};
inline constexpr CallbackMethod kArchiveSaved{"archiveSaved",
                                              "(Ljava/lang/String;Ljava/lang/String;J)V"};
inline constexpr CallbackMethod kArchiveSkipped{"archiveSkipped",
                                                "(Ljava/lang/String;Ljava/lang/String;)V"};
// org.tarnwick.device's device watch (device/device_watch.h).
inline constexpr CallbackMethod kDeviceEvent{"deviceEvent", "(ILjava/lang/String;I)V"};

// Fills ids in order and stops at the first method the listener's class lacks: GetMethodID has
// then left NoSuchMethodError pending, and JNI allows no further lookup. False when one is missing.
bool lookupListenerMethods(JNIEnv* env, jobject listener,
                           std::initializer_list<CallbackMethod> methods, jmethodID* ids);

// Each call returns false when the callback (or the allocation of its string) left an exception
// pending; the native then makes no further callback or JNI call, releases and returns. Callback
// strings are deleted right after the call, so long walks do not pile up local references.
bool callWithText(JNIEnv* env, jobject listener, jmethodID method, const char* text);
bool callWithTextAndSize(JNIEnv* env, jobject listener, jmethodID method, const char* text,
                         int64_t size);
bool callWithDouble(JNIEnv* env, jobject listener, jmethodID method, double value);
bool callWithTextAndSizes(JNIEnv* env, jobject listener, jmethodID method, const char* text,
                          int64_t first, int64_t second);
bool callWithTexts(JNIEnv* env, jobject listener, jmethodID method, const char* text,
                   const char* second);
bool callWithTextsAndSize(JNIEnv* env, jobject listener, jmethodID method, const char* text,
                          const char* second, int64_t size);

}  // namespace tw
