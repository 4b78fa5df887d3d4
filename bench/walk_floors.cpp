#include "walk_floors.h"

#include <libimobiledevice/afc.h>
#include <libimobiledevice/libimobiledevice.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tw_bench {
namespace {

constexpr size_t kPathCapacity = 1024;  // a path of at most 1023 bytes and its NUL
constexpr jint kRemoved = 0;
constexpr jint kStopped = -1;
constexpr jint kNotWalked = -3;

// One walk's device, listener and path. The path of the current level is a prefix of one
// buffer: a child writes "/" and its name after its parent's and cuts them off again.
struct BareWalk {
  afc_client_t afc = nullptr;
  JNIEnv* env = nullptr;
  jobject listener = nullptr;
  jmethodID report = nullptr;  // null for the size walk, which reports nothing
  bool stopped = false;        // a callback threw
  size_t length = 0;
  char path[kPathCapacity];
};

bool enter(BareWalk& walk, const char* name, size_t* parentLength) {
  const size_t nameLength = std::strlen(name);
  // In this form the compiler knows the copy short and copies inline, as in the natives.
  if (walk.length >= kPathCapacity - 1 || nameLength > kPathCapacity - 2 - walk.length) {
    return false;
  }
  *parentLength = walk.length;
  walk.path[walk.length] = '/';
  std::memcpy(walk.path + walk.length + 1, name, nameLength + 1);
  walk.length += 1 + nameLength;
  return true;
}

void leave(BareWalk& walk, size_t parentLength) {
  walk.path[parentLength] = '\0';
  walk.length = parentLength;
}

bool isDot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Any safe removal passes over a listed name that would reach outside the directory listed.
bool namesChild(const char* name) { return !isDot(name) && std::strchr(name, '/') == nullptr; }

// The directory mark and own size of the walk's path; false when no information came back.
bool readFacts(const BareWalk& walk, bool* directory, int64_t* size) {
  char** info = nullptr;
  afc_get_file_info(walk.afc, walk.path, &info);
  if (!info) return false;
  *directory = false;
  *size = 0;
  for (char** pair = info; pair[0] && pair[1]; pair += 2) {
    if (std::strcmp(pair[0], "st_ifmt") == 0) {
      if (std::strcmp(pair[1], "S_IFDIR") == 0) *directory = true;
    } else if (std::strcmp(pair[0], "st_size") == 0) {
      *size = std::strtoll(pair[1], nullptr, 10);
    }
  }
  afc_dictionary_free(info);
  return true;
}

// The listener calls; false when the callback threw (the walk then makes no further call).
bool reportSize(BareWalk& walk, int64_t total) {
  jstring text = walk.env->NewStringUTF(walk.path);
  if (!text) return false;
  walk.env->CallVoidMethod(walk.listener, walk.report, text, static_cast<jlong>(total));
  walk.env->DeleteLocalRef(text);
  walk.stopped = walk.env->ExceptionCheck();
  return !walk.stopped;
}

bool reportRemoved(BareWalk& walk) {
  jstring text = walk.env->NewStringUTF(walk.path);
  if (!text) return false;
  walk.env->CallVoidMethod(walk.listener, walk.report, text);
  walk.env->DeleteLocalRef(text);
  walk.stopped = walk.env->ExceptionCheck();
  return !walk.stopped;
}

int64_t walkSizes(BareWalk& walk) {
  bool directory = false;
  int64_t total = 0;
  if (!readFacts(walk, &directory, &total) || !directory) return total;
  char** entries = nullptr;
  afc_read_directory(walk.afc, walk.path, &entries);
  for (char** entry = entries; entry && *entry && !walk.stopped; ++entry) {
    size_t parent = 0;
    if (isDot(*entry) || !enter(walk, *entry, &parent)) continue;
    total += walkSizes(walk);
    leave(walk, parent);
  }
  afc_dictionary_free(entries);
  if (walk.stopped) return total;
  std::fflush(stdout);
  if (walk.report) reportSize(walk, total);
  return total;
}

jint removeAndReport(BareWalk& walk) {
  if (afc_remove_path(walk.afc, walk.path) != AFC_E_SUCCESS) {
    std::fflush(stdout);
    return kStopped;
  }
  return reportRemoved(walk) ? kRemoved : kStopped;
}

jint walkRemoval(BareWalk& walk) {
  bool directory = false;
  int64_t size = 0;
  if (!readFacts(walk, &directory, &size)) return kRemoved;
  if (!directory) return removeAndReport(walk);
  char** entries = nullptr;
  if (afc_read_directory(walk.afc, walk.path, &entries) != AFC_E_SUCCESS) {
    std::fflush(stdout);
    return kStopped;
  }
  jint result = kRemoved;
  for (char** entry = entries; entry && *entry && result == kRemoved; ++entry) {
    if (!namesChild(*entry)) continue;
    size_t parent = 0;
    if (!enter(walk, *entry, &parent)) {
      result = kStopped;
      break;
    }
    result = walkRemoval(walk);
    leave(walk, parent);
  }
  afc_dictionary_free(entries);
  if (result != kRemoved) return result;
  std::fflush(stdout);
  return removeAndReport(walk);
}

// The listener's method, looked up once a call as the natives do; null when it is missing.
jmethodID lookUp(JNIEnv* env, jobject listener, const char* method, const char* signature) {
  jclass type = env->GetObjectClass(listener);
  const jmethodID id = env->GetMethodID(type, method, signature);
  env->DeleteLocalRef(type);
  return id;
}

// The native's steps around its walk: the characters of the UDID and of the start (jstart, or
// start when that is null), the device and its AFC client, the walk; released in reverse. False
// when the walk did not run.
template <typename Walk>
bool onDevice(BareWalk& walk, jstring judid, jstring jstart, const char* start, Walk walkFrom) {
  JNIEnv* env = walk.env;
  const char* udid = env->GetStringUTFChars(judid, nullptr);
  if (!udid) return false;
  if (jstart) start = env->GetStringUTFChars(jstart, nullptr);
  bool walked = false;
  idevice_t device = nullptr;
  if (start && idevice_new(&device, udid) == IDEVICE_E_SUCCESS) {
    if (afc_client_start_service(device, &walk.afc, "tvy") == AFC_E_SUCCESS) {
      walk.length = std::strlen(start);
      std::memcpy(walk.path, start, walk.length + 1);
      walkFrom(walk);
      walked = true;
      afc_client_free(walk.afc);
    }
    idevice_free(device);
  }
  if (jstart && start) env->ReleaseStringUTFChars(jstart, start);
  env->ReleaseStringUTFChars(judid, udid);
  return walked;
}

}  // namespace

bool bareMediaDirectory(JNIEnv* env, jstring udid) {
  BareWalk walk;
  walk.env = env;
  return onDevice(walk, udid, nullptr, "/", [](BareWalk& walk) {
    std::printf("entire media dir is: %ld\n", static_cast<long>(walkSizes(walk)));
  });
}

bool bareDirectorySizes(JNIEnv* env, jstring udid, jobject listener) {
  BareWalk walk;
  walk.env = env;
  walk.listener = listener;
  walk.report = lookUp(env, listener, "recordSize", "(Ljava/lang/String;J)V");
  if (!walk.report) return false;
  return onDevice(walk, udid, nullptr, "",
                  [](BareWalk& walk) {
                    const int64_t total = walkSizes(walk);
                    if (!walk.stopped)
                      std::printf("entire media dir is: %ld\n", static_cast<long>(total));
                  }) &&
         !walk.stopped;
}

jint bareRemoval(JNIEnv* env, jstring udid, jstring path, jobject listener) {
  BareWalk walk;
  walk.env = env;
  walk.listener = listener;
  walk.report = lookUp(env, listener, "recordDelete", "(Ljava/lang/String;)V");
  if (!walk.report) return kNotWalked;
  jint result = kNotWalked;
  onDevice(walk, udid, path, nullptr, [&result](BareWalk& walk) {
    result = walkRemoval(walk);
    std::printf("delete retval is: %d\n", result);
  });
  return result;
}

}  // namespace tw_bench
