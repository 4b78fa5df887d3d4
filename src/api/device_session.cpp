// The session natives of org.tarnwick.device: one device handle and one lockdown session (one
// TLS handshake) serving many requests. With worker isolation the session lives in a worker
// process of its own, which serves the session's calls one at a time until the session ends; in
// the in-process mode it lives here. Java holds a handle, serves one call at a time per session
// and never uses a handle after closing it.
#include <org_tarnwick_device_Natives.h>

#include <cstdint>
#include <cstdio>
#include <new>
#include <type_traits>

#include "afcwalk/delete_path.h"
#include "afcwalk/size_report.h"
#include "api/console_lines.h"
#include "api/session_natives.h"
#include "apps/springboard.h"
#include "bridge/connection.h"
#include "bridge/console.h"
#include "bridge/java_text.h"
#include "bridge/printable.h"
#include "device/lockdown_queries.h"
#include "diagnose/transfer_sysdiagnose.h"
#include "worker/forward.h"

using namespace tw;

namespace {

struct Session {
  DevicePtr device;
  LockdownPtr lockdown;
};

// What a handle names: the session itself (in-process), or the worker that holds it.
struct SessionHandle {
  Session* here = nullptr;
  SessionWorker* worker = nullptr;
};

// The worker's one session.
Session* workerSession = nullptr;

// What sessionOpen gives Java when no session opened: negative, as a failed call's result is.
constexpr jlong kNoSession = -1;

jlong handleValue(SessionHandle* handle) {
  return handle ? static_cast<jlong>(reinterpret_cast<std::intptr_t>(handle)) : kNoSession;
}

SessionHandle& handleOf(jlong handle) {
  return *reinterpret_cast<SessionHandle*>(static_cast<std::intptr_t>(handle));
}

Session* openSession(JNIEnv* env, jstring judid) {
  UtfChars udid(env, judid);
  if (!requireText(udid, "sessionOpen", "udid")) return nullptr;
  DevicePtr device = openDevice(udid.get());
  if (!device) return nullptr;
  LockdownPtr lockdown = openLockdown(device.get(), kInfoLabel);
  if (!lockdown) return nullptr;
  auto* session = new (std::nothrow) Session{std::move(device), std::move(lockdown)};
  if (!session) consolePrintf("ERROR: Out of memory for a device session\n");
  return session;
}

jbyteArray domainOf(JNIEnv* env, Session& session, jstring jdomain) {
  UtfChars domain(env, jdomain);
  if (jdomain && !domain) return nullptr;  // OutOfMemoryError pending
  lockdownd_error_t answered = LOCKDOWN_E_SUCCESS;
  jbyteArray bytes = domainBytes(env, session.lockdown.get(), domain.get(), &answered);
  if (answered != LOCKDOWN_E_SUCCESS) {
    consolePrintf("ERROR: Could not read from lockdownd the domain %s, error code %d\n",
                  domain ? Printable(domain.get()).get() : "(default)", answered);
  }
  return bytes;
}

// The relay, started anew for each request on the session's lockdown client.
ServiceDescriptorPtr startSessionRelay(Session& session) {
  lockdownd_error_t started = LOCKDOWN_E_UNKNOWN_ERROR;
  ServiceDescriptorPtr relay = startRelay(session.lockdown.get(), &started);
  if (!relay || relay->port == 0) {
    consolePrintf("ERROR: Could not start com.apple.mobile.diagnostics_relay, error code %d\n",
                  started);
    return nullptr;
  }
  return relay;
}

jstring gasGaugeOf(JNIEnv* env, Session& session) {
  ServiceDescriptorPtr relay = startSessionRelay(session);
  if (!relay) return nullptr;
  return gasGaugeReport(env, session.device.get(), relay.get());
}

jstring registryOf(JNIEnv* env, Session& session, jstring jentryName, jstring jentryClass) {
  UtfChars entryName(env, jentryName);
  if (jentryName && !entryName) return nullptr;  // OutOfMemoryError pending
  UtfChars entryClass(env, jentryClass);
  if (jentryClass && !entryClass) return nullptr;
  ServiceDescriptorPtr relay = startSessionRelay(session);
  if (!relay) return nullptr;
  return ioRegistryReport(env, session.device.get(), relay.get(), entryName.get(),
                          entryClass.get());
}

jstring appsOf(JNIEnv* env, Session& session) {
  return appInventoryOn(env, session.device.get(), session.lockdown.get());
}

// The services of the per-call natives, started from the session's lockdown client: a service
// under TLS of its own still has its own handshake, the session's is not repeated.
void iconOf(JNIEnv* env, Session& session, jstring jbundleId, jstring joutputPath) {
  StandardUtf8 bundleId(env, jbundleId);
  if (!requireText(bundleId, "getAppIcon", "bundleId")) return;
  StandardUtf8 outputPath(env, joutputPath);
  if (!requireText(outputPath, "getAppIcon", "outputPath")) return;
  SpringBoardPtr springBoard = openSpringBoardOn(session.device.get(), session.lockdown.get());
  if (!springBoard) return;
  saveIconOn(springBoard.get(), bundleId.get(), outputPath.get());
}

jstring layoutOf(JNIEnv* env, Session& session) {
  SpringBoardPtr springBoard = openSpringBoardOn(session.device.get(), session.lockdown.get());
  if (!springBoard) return nullptr;
  return layoutOn(env, springBoard.get());
}

AfcPtr sessionAfc(void* session) {
  Session& open = *static_cast<Session*>(session);
  return openAfcOn(open.device.get(), open.lockdown.get());
}

void mediaSizesOf(JNIEnv* env, Session& session, jobject listener) {
  mediaSizesWithFilesOn(env, listener, sessionAfc, &session);
}

jint deleteOf(JNIEnv* env, Session& session, jstring path, jobject listener) {
  return deletePathOn(env, listener, path, sessionAfc, &session);
}

jint transferOf(JNIEnv* env, Session& session, jbyteArray outputDirectory, jobject listener) {
  return transferSysDiagnoseOn(env, outputDirectory, listener, session.device.get(),
                               session.lockdown.get());
}

// A session call: run by the session's worker, or here.
template <typename Result, typename Here, typename... Args>
Result sessionCall(JNIEnv* env, jlong handle, Result (*inWorker)(JNIEnv*, jclass, Args...),
                   Here here, Args... args) {
  SessionHandle& session = handleOf(handle);
  if (!session.worker) return here(env, *session.here, args...);
  const WorkerOutcome outcome = callInSessionWorker(
      env, *session.worker, reinterpret_cast<AnyNative>(inWorker), {static_cast<jobject>(args)...});
  if constexpr (std::is_void_v<Result>) {
    return;
  } else if constexpr (std::is_pointer_v<Result>) {
    return static_cast<Result>(outcome.object);
  } else {
    return outcome.code;
  }
}

jlong openInWorker(JNIEnv* env, jstring udid) {
  SessionWorker* worker = startSessionWorker();
  if (!worker) return kNoSession;
  const WorkerOutcome opened =
      callInSessionWorker(env, *worker, reinterpret_cast<AnyNative>(sessionOpenHere), {udid});
  auto* handle = opened.code == 1 ? new (std::nothrow) SessionHandle{nullptr, worker} : nullptr;
  if (!handle) endSessionWorker(worker);
  return handleValue(handle);
}

jlong openHere(JNIEnv* env, jstring udid) {
  if (refusedHere("sessionOpen")) return kNoSession;
  Session* session = openSession(env, udid);
  if (!session) return kNoSession;
  auto* handle = new (std::nothrow) SessionHandle{session, nullptr};
  if (!handle) {
    consolePrintf("ERROR: Out of memory for a device session\n");
    delete session;
  }
  return handleValue(handle);
}

}  // namespace

namespace tw {

jint sessionOpenHere(JNIEnv* env, jclass, jstring udid) {
  workerSession = openSession(env, udid);
  return workerSession ? 1 : -1;
}

jbyteArray sessionDomainHere(JNIEnv* env, jclass, jstring domain) {
  return domainOf(env, *workerSession, domain);
}

jstring sessionGasGaugeHere(JNIEnv* env, jclass) { return gasGaugeOf(env, *workerSession); }

jstring sessionRegistryHere(JNIEnv* env, jclass, jstring entryName, jstring entryClass) {
  return registryOf(env, *workerSession, entryName, entryClass);
}

jstring sessionAppsHere(JNIEnv* env, jclass) { return appsOf(env, *workerSession); }

void sessionIconHere(JNIEnv* env, jclass, jstring bundleId, jstring outputPath) {
  iconOf(env, *workerSession, bundleId, outputPath);
}

jstring sessionLayoutHere(JNIEnv* env, jclass) { return layoutOf(env, *workerSession); }

void sessionMediaSizesHere(JNIEnv* env, jclass, jobject listener) {
  mediaSizesOf(env, *workerSession, listener);
}

jint sessionDeleteHere(JNIEnv* env, jclass, jstring path, jobject listener) {
  return deleteOf(env, *workerSession, path, listener);
}

jint sessionTransferHere(JNIEnv* env, jclass, jbyteArray outputDirectory, jobject listener) {
  return transferOf(env, *workerSession, outputDirectory, listener);
}

}  // namespace tw

extern "C" {

JNIEXPORT jlong JNICALL Java_org_tarnwick_device_Natives_sessionOpen(JNIEnv* env, jclass,
                                                                     jstring udid) {
  ConsoleCollector collect;
  if (!udid) {
    printMissingArgument("sessionOpen", "udid");
    return kNoSession;
  }
  return forwardingEnabled() ? openInWorker(env, udid) : openHere(env, udid);
}

JNIEXPORT jbyteArray JNICALL Java_org_tarnwick_device_Natives_sessionDomain(JNIEnv* env, jclass,
                                                                            jlong handle,
                                                                            jstring domain) {
  ConsoleCollector collect;
  return sessionCall(env, handle, sessionDomainHere, domainOf, domain);
}

JNIEXPORT jstring JNICALL Java_org_tarnwick_device_Natives_sessionGasGauge(JNIEnv* env, jclass,
                                                                           jlong handle) {
  ConsoleCollector collect;
  return sessionCall(env, handle, sessionGasGaugeHere, gasGaugeOf);
}

JNIEXPORT jstring JNICALL Java_org_tarnwick_device_Natives_sessionRegistry(JNIEnv* env, jclass,
                                                                           jlong handle,
                                                                           jstring entryName,
                                                                           jstring entryClass) {
  ConsoleCollector collect;
  return sessionCall(env, handle, sessionRegistryHere, registryOf, entryName, entryClass);
}

JNIEXPORT jstring JNICALL Java_org_tarnwick_device_Natives_sessionApps(JNIEnv* env, jclass,
                                                                       jlong handle) {
  ConsoleCollector collect;
  return sessionCall(env, handle, sessionAppsHere, appsOf);
}

JNIEXPORT void JNICALL Java_org_tarnwick_device_Natives_sessionIcon(JNIEnv* env, jclass,
                                                                    jlong handle, jstring bundleId,
                                                                    jstring outputPath) {
  ConsoleCollector collect;
  sessionCall(env, handle, sessionIconHere, iconOf, bundleId, outputPath);
}

JNIEXPORT jstring JNICALL Java_org_tarnwick_device_Natives_sessionLayout(JNIEnv* env, jclass,
                                                                         jlong handle) {
  ConsoleCollector collect;
  return sessionCall(env, handle, sessionLayoutHere, layoutOf);
}

JNIEXPORT void JNICALL Java_org_tarnwick_device_Natives_sessionMediaSizes(JNIEnv* env, jclass,
                                                                          jlong handle,
                                                                          jobject listener) {
  ConsoleCollector collect;
  sessionCall(env, handle, sessionMediaSizesHere, mediaSizesOf, listener);
}

JNIEXPORT jint JNICALL Java_org_tarnwick_device_Natives_sessionDelete(JNIEnv* env, jclass,
                                                                      jlong handle, jstring path,
                                                                      jobject listener) {
  ConsoleCollector collect;
  return sessionCall(env, handle, sessionDeleteHere, deleteOf, path, listener);
}

JNIEXPORT jint JNICALL Java_org_tarnwick_device_Natives_sessionTransfer(JNIEnv* env, jclass,
                                                                        jlong handle,
                                                                        jbyteArray outputDirectory,
                                                                        jobject listener) {
  ConsoleCollector collect;
  return sessionCall(env, handle, sessionTransferHere, transferOf, outputDirectory, listener);
}

// The lockdown client first, then the device handle; a worker ends its session as it exits.
JNIEXPORT void JNICALL Java_org_tarnwick_device_Natives_sessionClose(JNIEnv*, jclass,
                                                                     jlong handle) {
  ConsoleCollector collect;
  SessionHandle* session = &handleOf(handle);
  endSessionWorker(session->worker);
  delete session->here;
  delete session;
}

}  // extern "C"
