#include "transfer_floor.h"

#include <fcntl.h>
#include <libimobiledevice/afc.h>
#include <libimobiledevice/libimobiledevice.h>
#include <libimobiledevice/lockdown.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace tw_bench {
namespace {

constexpr char kFolder[] = "./DiagnosticLogs/sysdiagnose/";
constexpr jsize kDirectoryLimit = 2048;
constexpr size_t kPathSize = 512;
constexpr size_t kMessageSize = 1000;
constexpr uint32_t kChunk = 65536;
constexpr int kPercentEvery = 50;
constexpr char kPing[] = {'p', 'i', 'n', 'g'};
constexpr int kPingAttempts = 10;
constexpr unsigned kPingAttemptMs = 1000;
constexpr jint kNotRun = -1;

struct Progress {
  JNIEnv* env;
  jobject listener;
  jmethodID message;
  jmethodID percent;
};

// False when the callback threw.
bool sendMessage(const Progress& progress, const char* text) {
  jstring jtext = progress.env->NewStringUTF(text);
  if (!jtext) return false;
  progress.env->CallVoidMethod(progress.listener, progress.message, jtext);
  progress.env->DeleteLocalRef(jtext);
  return !progress.env->ExceptionCheck();
}

bool sendPercent(const Progress& progress, double percent) {
  progress.env->CallVoidMethod(progress.listener, progress.percent, percent);
  return !progress.env->ExceptionCheck();
}

bool lookUp(JNIEnv* env, jobject listener, Progress* progress) {
  jclass type = env->GetObjectClass(listener);
  progress->env = env;
  progress->listener = listener;
  progress->message = env->GetMethodID(type, "progressCallbackMessage", "(Ljava/lang/String;)V");
  progress->percent =
      progress->message ? env->GetMethodID(type, "progressCallbackPercent", "(D)V") : nullptr;
  env->DeleteLocalRef(type);
  return progress->percent != nullptr;
}

// The mover sends "ping" once the reports are in the copy service's tree, in one piece or
// several, possibly after a while, and over TLS when its descriptor says so.
bool receivePing(idevice_connection_t connection, bool tls) {
  if (tls && idevice_connection_enable_ssl(connection) != IDEVICE_E_SUCCESS) return false;
  char ping[sizeof kPing] = {};
  uint32_t received = 0;
  for (int attempt = 0; attempt < kPingAttempts && received < sizeof ping; ++attempt) {
    uint32_t got = 0;
    const idevice_error_t result = idevice_connection_receive_timeout(
        connection, ping + received, uint32_t(sizeof ping - received), &got, kPingAttemptMs);
    if (result == IDEVICE_E_TIMEOUT) continue;
    if (result != IDEVICE_E_SUCCESS) return false;
    received += got;
  }
  return received == sizeof ping && std::memcmp(ping, kPing, sizeof ping) == 0;
}

bool moverSaidPing(idevice_t device, lockdownd_client_t lockdown) {
  lockdownd_service_descriptor_t mover = nullptr;
  if (lockdownd_start_service(lockdown, "com.apple.crashreportmover", &mover) !=
      LOCKDOWN_E_SUCCESS) {
    lockdownd_service_descriptor_free(mover);
    return false;
  }
  idevice_connection_t connection = nullptr;
  bool ping = false;
  if (idevice_connect(device, mover->port, &connection) == IDEVICE_E_SUCCESS) {
    ping = receivePing(connection, mover->ssl_enabled != 0);
    idevice_disconnect(connection);
  }
  lockdownd_service_descriptor_free(mover);
  return ping;
}

// directory, "/" unless it ends in one, and name; false when it would not fit.
bool joinPath(char* path, const char* directory, const char* name) {
  const size_t directoryLength = std::strlen(directory);
  const size_t nameLength = std::strlen(name);
  const bool slash = directoryLength == 0 || directory[directoryLength - 1] != '/';
  if (directoryLength + slash + nameLength >= kPathSize) return false;
  std::memcpy(path, directory, directoryLength);
  if (slash) path[directoryLength] = '/';
  std::memcpy(path + directoryLength + slash, name, nameLength + 1);
  return true;
}

// A regular file's reported size; false for anything else or when no information came back.
bool regularFileSize(afc_client_t afc, const char* path, int64_t* size) {
  char** info = nullptr;
  afc_get_file_info(afc, path, &info);
  if (!info) return false;
  bool regular = false;
  for (char** pair = info; pair[0] && pair[1]; pair += 2) {
    if (std::strcmp(pair[0], "st_size") == 0) {
      *size = std::strtoll(pair[1], nullptr, 10);
    } else if (std::strcmp(pair[0], "st_ifmt") == 0) {
      regular = std::strcmp(pair[1], "S_IFREG") == 0;
    }
  }
  afc_dictionary_free(info);
  return regular;
}

// Reads the archive into the host file with a percentage every 50 chunks; the total written, or
// -1 when a callback threw.
int64_t copyChunks(afc_client_t afc, uint64_t handle, int host, int64_t size,
                   const Progress& progress, char* chunk) {
  uint64_t total = 0;
  uint32_t got = 0;
  for (int index = 0; afc_file_read(afc, handle, chunk, kChunk, &got) == AFC_E_SUCCESS && got > 0;
       ++index) {
    const ssize_t written = write(host, chunk, got);
    if (written > 0) total += uint64_t(written);
    if (written != ssize_t(got)) break;
    if (index % kPercentEvery == 1 && size > 0 &&
        !sendPercent(progress, double(total) * 100.0 / double(size))) {
      return -1;
    }
  }
  return int64_t(total);
}

enum class Copy { Whole, Failed, Stopped };

// Whole when the copy is lasting on the host under its name (written under a temporary name in
// the folder, synced, renamed and the folder synced) and the device's copy was asked to go;
// Stopped when a callback threw.
Copy copyArchive(afc_client_t afc, const char* devicePath, int folder, const char* name,
                 int64_t size, const Progress& progress, char* chunk) {
  uint64_t handle = 0;
  if (afc_file_open(afc, devicePath, AFC_FOPEN_RDONLY, &handle) != AFC_E_SUCCESS) {
    return Copy::Failed;
  }
  char temporary[kPathSize];
  std::snprintf(temporary, sizeof temporary, "%s.partial", name);
  const int host =
      openat(folder, temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (host < 0) {
    afc_file_close(afc, handle);
    return Copy::Failed;
  }
  const int64_t total = copyChunks(afc, handle, host, size, progress, chunk);
  afc_file_close(afc, handle);
  const bool synced = fsync(host) == 0;
  const bool whole = close(host) == 0 && synced && size >= 0 && total == size &&
                     renameat(folder, temporary, folder, name) == 0 && fsync(folder) == 0;
  if (!whole) {
    unlinkat(folder, temporary, 0);
    return total < 0 ? Copy::Stopped : Copy::Failed;
  }
  afc_remove_path(afc, devicePath);
  return Copy::Whole;
}

int copyFolder(afc_client_t afc, const char* output, const Progress& progress) {
  char** names = nullptr;
  if (afc_read_directory(afc, kFolder, &names) != AFC_E_SUCCESS) return 0;
  const int folder = open(output, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::unique_ptr<char[]> chunk(new char[kChunk]);
  char devicePath[kPathSize];
  char message[kMessageSize];
  int copied = 0;
  for (char** name = names; folder >= 0 && name && *name; ++name) {
    if (std::strcmp(*name, ".") == 0 || std::strcmp(*name, "..") == 0) continue;
    int64_t size = 0;
    if (!joinPath(devicePath, kFolder, *name) || std::strlen(*name) + 8 >= kPathSize ||
        !regularFileSize(afc, devicePath, &size) || std::strstr(*name, "IN_PROGRESS")) {
      continue;
    }
    std::snprintf(message, sizeof message, "Copying %s (size %.2fMB) ...", *name,
                  double(size) / 1048576.0);
    if (!sendMessage(progress, message)) break;
    const Copy copy = copyArchive(afc, devicePath, folder, *name, size, progress, chunk.get());
    if (copy == Copy::Stopped) break;
    if (copy == Copy::Whole) ++copied;
  }
  if (folder >= 0) close(folder);
  afc_dictionary_free(names);
  return copied;
}

// The host path in the array's bytes, up to the first zero byte; false when it is too long.
bool readDirectoryBytes(JNIEnv* env, jbyteArray bytes, char* output) {
  const jsize length = env->GetArrayLength(bytes);
  if (length > kDirectoryLimit) return false;
  env->GetByteArrayRegion(bytes, 0, length, reinterpret_cast<jbyte*>(output));
  return true;
}

// The host directory, made one level deep when it is missing.
bool outputDirectoryExists(const char* path) {
  struct stat status;
  if (lstat(path, &status) == 0) return true;
  mkdir(path, 0755);
  return lstat(path, &status) == 0;
}

// Lockdown, the mover, the copy service, the copies; the number copied or kNotRun.
jint transferFrom(idevice_t device, const char* output, const Progress& progress) {
  lockdownd_client_t lockdown = nullptr;
  const bool opened = lockdownd_client_new_with_handshake(
                          device, &lockdown, "idevicecrashreport") == LOCKDOWN_E_SUCCESS;
  std::fflush(stdout);
  if (!opened) return kNotRun;
  lockdownd_service_descriptor_t copyService = nullptr;
  if (!moverSaidPing(device, lockdown) ||
      lockdownd_start_service(lockdown, "com.apple.crashreportcopymobile", &copyService) !=
          LOCKDOWN_E_SUCCESS) {
    lockdownd_service_descriptor_free(copyService);
    lockdownd_client_free(lockdown);
    return kNotRun;
  }
  lockdownd_client_free(lockdown);
  afc_client_t afc = nullptr;
  const bool connected = afc_client_new(device, copyService, &afc) == AFC_E_SUCCESS;
  lockdownd_service_descriptor_free(copyService);
  if (!connected) return kNotRun;
  jint copied = kNotRun;
  if (sendMessage(progress, "Copying diagnostic files...")) {
    copied = copyFolder(afc, output, progress);
  }
  afc_client_free(afc);
  return progress.env->ExceptionCheck() ? kNotRun : copied;
}

}  // namespace

jint bareTransfer(JNIEnv* env, jstring judid, jbyteArray outputDirectory, jobject listener) {
  const char* udid = env->GetStringUTFChars(judid, nullptr);
  if (!udid) return kNotRun;
  jint result = kNotRun;
  char output[kDirectoryLimit + 1] = {};
  Progress progress{};
  if (readDirectoryBytes(env, outputDirectory, output) && lookUp(env, listener, &progress) &&
      sendPercent(progress, 0.0) && outputDirectoryExists(output)) {
    idevice_t device = nullptr;
    const bool found = idevice_new(&device, udid) == IDEVICE_E_SUCCESS;
    std::fflush(stdout);
    if (found) {
      result = transferFrom(device, output, progress);
      idevice_free(device);
    }
  }
  env->ReleaseStringUTFChars(judid, udid);
  return result;
}

}  // namespace tw_bench
