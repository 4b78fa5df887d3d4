#include "diagnose/transfer_sysdiagnose.h"

#include <DeviceBattery.h>
#include <libimobiledevice/afc.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "afcwalk/afc_walk.h"
#include "bridge/connection.h"
#include "bridge/console.h"
#include "bridge/failure.h"
#include "bridge/handles.h"
#include "bridge/host_files.h"
#include "bridge/listener.h"
#include "bridge/printable.h"
#include "bridge/service.h"
#include "diagnose/copy_and_remove.h"
#include "worker/forward.h"

using namespace tw;

namespace {

constexpr char kMoverService[] = "com.apple.crashreportmover";
constexpr char kCopyService[] = "com.apple.crashreportcopymobile";
constexpr char kDiagnosticFolder[] = "./DiagnosticLogs/sysdiagnose/";
constexpr jsize kOutputDirectoryLimit = jsize(kTransferPathLimit);

// The mover's "ping": a device sends these four letters (some versions add a NUL, left unread)
// once it has moved the reports; each attempt waits about a second.
constexpr char kPing[] = {'p', 'i', 'n', 'g'};
constexpr int kPingAttempts = 10;
constexpr unsigned kPingAttemptMs = 1000;

enum Result : jint {
  kMissingDirectory = -1,
  kMissingCallback = -2,
  kNoDevice = -3,
  kNoLockdown = -4,
  kMoverNotStarted = -5,
  kMoverNotConnected = -6,
  kNoPing = -7,
  kCopyServiceNotStarted = -8,
  kNoAfcClient = -9,
  // A callback returned with an exception pending (or its text could not be made): the transfer
  // stopped, and the Java caller receives the exception.
  kStopped = -10,
};

using ConnectionPtr = Owned<idevice_connection_t, idevice_disconnect>;

struct Listener {
  JNIEnv* env;
  jobject object;
  jmethodID message;
  jmethodID percent;
  const ArchiveEvents* events;  // the typed API's; null for DeviceBattery's listener
};

// True once the whole "ping" has come. A mover whose service uses TLS does not speak in the
// clear, so TLS is switched on before the first receive.
bool receivePing(idevice_connection_t connection, bool tls) {
  if (tls && idevice_connection_enable_ssl(connection) != IDEVICE_E_SUCCESS) return false;
  char ping[sizeof kPing] = {};
  uint32_t received = 0;
  for (int attempt = 0; attempt < kPingAttempts && received < sizeof ping; ++attempt) {
    uint32_t got = 0;
    const idevice_error_t result = idevice_connection_receive_timeout(
        connection, ping + received, uint32_t(sizeof ping - received), &got, kPingAttemptMs);
    if (result == IDEVICE_E_TIMEOUT) continue;
    if (result != IDEVICE_E_SUCCESS) return false;  // closed, or TLS failed
    received += got;
  }
  return received == sizeof ping && std::memcmp(ping, kPing, sizeof ping) == 0;
}

// Starts the crash report mover and waits for its "ping", which says the reports are in the copy
// service's tree: without the wait the copy races the mover and misses reports not yet moved.
jint moveCrashReports(idevice_t device, lockdownd_client_t lockdown) {
  lockdownd_error_t started = LOCKDOWN_E_SUCCESS;
  ServiceDescriptorPtr mover = startService(lockdown, kMoverService, &started);
  if (!mover) {
    consolePrintf("ERROR: Could not start crashreportmover, error code %d\n", started);
    noteLockdownFailure("lockdownd_start_service", started, kMoverService);
    flushConsole();
    return kMoverNotStarted;
  }
  idevice_connection_t rawConnection = nullptr;
  const idevice_error_t connected = idevice_connect(device, mover->port, &rawConnection);
  if (connected != IDEVICE_E_SUCCESS) {
    consolePrintf("ERROR: Could not connect to crashreportmover, error code %d\n", connected);
    noteFailure(FailureKind::Service, "idevice_connect", connected, kMoverService);
    flushConsole();
    return kMoverNotConnected;
  }
  ConnectionPtr connection(rawConnection);
  if (!receivePing(connection.get(), mover->ssl_enabled != 0)) {
    consolePrintf("ERROR: Failed to receive ping message from crash report mover.\n");
    noteFailure(FailureKind::Service, "idevice_connection_receive_timeout", 0, kMoverService);
    flushConsole();
    return kNoPing;
  }
  return 0;
}

// A callback returned with an exception pending, which the Java caller receives.
jint stopped() {
  consolePrintf(
      "ERROR: transferSysDiagnose stopped: a listener callback left an exception pending\n");
  flushConsole();
  return kStopped;
}

// The mover's move, then the copy service started: what the AFC client needs of lockdown.
jint startCopyService(idevice_t device, lockdownd_client_t lockdown,
                      ServiceDescriptorPtr* copyService) {
  if (const jint moved = moveCrashReports(device, lockdown)) return moved;
  lockdownd_error_t started = LOCKDOWN_E_SUCCESS;
  *copyService = startService(lockdown, kCopyService, &started);
  if (!*copyService) {
    consolePrintf("ERROR: Could not start crashreportcopymobile, error code %d\n", started);
    noteLockdownFailure("lockdownd_start_service", started, kCopyService);
    flushConsole();
    return kCopyServiceNotStarted;
  }
  return 0;
}

jint copyFromService(const Listener& listener, idevice_t device, ServiceDescriptorPtr copyService,
                     const char* outputDirectory) {
  afc_error_t made = AFC_E_SUCCESS;
  AfcPtr afc = newServiceClient<AfcPtr>(afc_client_new, device, copyService.get(), &made);
  if (!afc) {
    consolePrintf("ERROR: Could not connect to crashreportcopymobile, error code %d\n", made);
    noteAfcFailure("afc_client_new", made, nullptr, kCopyService);
    flushConsole();
    return kNoAfcClient;
  }
  copyService.reset();  // the client holds its own connection

  if (!callWithText(listener.env, listener.object, listener.message,
                    "Copying diagnostic files...")) {
    return stopped();
  }
  const int copied = afc_client_copy_and_remove_crash_reports(
      {afc.get(), kDiagnosticFolder, outputDirectory, 0, listener.env, listener.object,
       listener.message, listener.percent, listener.events});
  return listener.env->ExceptionCheck() ? stopped() : copied;
}

jint transferFromDevice(const Listener& listener, const char* udid, const char* outputDirectory) {
  DevicePtr device = openDevice(udid);
  flushConsole();
  if (!device) return kNoDevice;
  LockdownPtr lockdown = openLockdown(device.get(), kCrashReportLabel);
  flushConsole();
  if (!lockdown) return kNoLockdown;
  ServiceDescriptorPtr copyService;
  if (const jint failed = startCopyService(device.get(), lockdown.get(), &copyService)) {
    return failed;
  }
  lockdown.reset();  // both services are started: the AFC client needs only device and descriptor
  return copyFromService(listener, device.get(), std::move(copyService), outputDirectory);
}

// Creates the output directory one level deep when it is missing; false when it is still missing.
bool ensureDirectory(const char* path) {
  if (file_exists(path)) return true;
  const bool made = host::makeFolder(path) == 0;
  if (!file_exists(path)) {
    consolePrintf("ERROR: Directory '%s' does not exist.\n", Printable(path).get());
    flushConsole();
    return false;
  }
  // The new directory's name goes to the disk: the copies inside it last only if it does.
  if (made && host::syncFolderHolding(path) != 0) {
    const int failure = errno;
    consolePrintf("ERROR: Could not sync the folder that holds '%s' (%s)\n", Printable(path).get(),
                  std::strerror(failure));
    flushConsole();
    return false;
  }
  return true;
}

// The typed API's archive events, looked up after the progress methods; false (NoSuchMethodError
// pending) when the listener lacks one.
bool lookupEvents(JNIEnv* env, jobject listener, ArchiveEvents* events) {
  jmethodID methods[4] = {};
  if (!lookupListenerMethods(env, listener,
                             {kArchiveStarted, kArchiveProgress, kArchiveSaved, kArchiveSkipped},
                             methods)) {
    return false;
  }
  *events = ArchiveEvents{methods[0], methods[1], methods[2], methods[3]};
  return true;
}

// The output directory's bytes read into outputDirectory (kOutputDirectoryLimit + 1 bytes), the
// listener's methods looked up (and the events' into *events, unless it is null), the first
// percentage sent and the directory made: 0, or the failure result to return.
jint prepareTransfer(JNIEnv* env, jbyteArray joutputDirectory, jobject jlistener,
                     char* outputDirectory, Listener* prepared, ArchiveEvents* events) {
  if (!joutputDirectory) {
    printMissingArgument("transferSysDiagnose", "outputDirectory");
    return kMissingDirectory;
  }
  // The bytes are the host path as they come, up to the first zero byte; the last byte of the
  // buffer stays zero.
  const jsize length = env->GetArrayLength(joutputDirectory);
  if (length > kOutputDirectoryLimit) {
    consolePrintf("ERROR: Output directory path of %d bytes is longer than %d bytes\n", int(length),
                  int(kOutputDirectoryLimit));
    flushConsole();
    return kMissingDirectory;
  }
  env->GetByteArrayRegion(joutputDirectory, 0, length, reinterpret_cast<jbyte*>(outputDirectory));
  if (!jlistener) {
    printMissingArgument("transferSysDiagnose", "listener");
    return kMissingCallback;
  }
  jmethodID methods[2] = {};
  if (!lookupListenerMethods(env, jlistener, {kProgressMessage, kProgressPercent}, methods) ||
      (events && !lookupEvents(env, jlistener, events))) {
    consolePrintf("callback method not found transferSysDiagnose\n");
    flushConsole();
    return kMissingCallback;
  }
  *prepared = Listener{env, jlistener, methods[0], methods[1], events};
  if (!callWithDouble(env, jlistener, prepared->percent, 0.0)) return stopped();
  if (!ensureDirectory(outputDirectory)) return kMissingDirectory;
  return 0;
}

// The body both transfers share once the call runs where the device is reached; events null for
// DeviceBattery's.
jint transferForUdid(JNIEnv* env, jstring judid, jbyteArray joutputDirectory, jobject jlistener,
                     ArchiveEvents* events) {
  UtfChars udid(env, judid);
  if (!udid) {
    if (udid.absent()) {
      printMissingArgument("transferSysDiagnose", "udid");
    } else {  // OutOfMemoryError pending
      consolePrintf("No device found, is it plugged in?\n");
      flushConsole();
    }
    return kNoDevice;
  }
  char outputDirectory[kOutputDirectoryLimit + 1] = {};
  Listener listener{};
  if (const jint refused =
          prepareTransfer(env, joutputDirectory, jlistener, outputDirectory, &listener, events)) {
    return refused;
  }
  return transferFromDevice(listener, udid.get(), outputDirectory);
}

}  // namespace

namespace tw {

jint transferSysDiagnoseOn(JNIEnv* env, jbyteArray joutputDirectory, jobject jlistener,
                           idevice_t device, lockdownd_client_t lockdown) {
  char outputDirectory[kOutputDirectoryLimit + 1] = {};
  Listener listener{};
  ArchiveEvents events{};
  if (const jint refused =
          prepareTransfer(env, joutputDirectory, jlistener, outputDirectory, &listener, &events)) {
    return refused;
  }
  ServiceDescriptorPtr copyService;
  if (const jint failed = startCopyService(device, lockdown, &copyService)) return failed;
  return copyFromService(listener, device, std::move(copyService), outputDirectory);
}

}  // namespace tw

namespace tw {

jint transferWithEvents(JNIEnv* env, jclass, jstring judid, jbyteArray joutputDirectory,
                        jobject jlistener) {
  if (auto forwarded =
          forwardToWorker(transferWithEvents, env, judid, joutputDirectory, jlistener)) {
    return *forwarded;
  }
  ArchiveEvents events{};
  return transferForUdid(env, judid, joutputDirectory, jlistener, &events);
}

}  // namespace tw

extern "C" JNIEXPORT jint JNICALL Java_DeviceBattery_transferSysDiagnose(
    JNIEnv* env, jclass, jstring judid, jbyteArray joutputDirectory, jobject jlistener) {
  if (auto forwarded = forwardToWorker(Java_DeviceBattery_transferSysDiagnose, env, judid,
                                       joutputDirectory, jlistener))
    return *forwarded;
  return transferForUdid(env, judid, joutputDirectory, jlistener, nullptr);
}
