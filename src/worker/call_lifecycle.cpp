// The calling side of a forwarded call, from start to end: start a worker (or take the session's),
// hand it the call, serve its requests, host file steps and console lines on the calling thread
// until its result, release what the call obtained, and reap the worker (after the result, on the
// reaper's thread).
#include <jni.h>
#include <poll.h>
#include <signal.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bridge/console_sink.h"
#include "bridge/failure.h"
#include "bridge/printable.h"
#include "worker/call_host.h"
#include "worker/call_tables.h"
#include "worker/deadline_watch.h"
#include "worker/forward.h"
#include "worker/host_requests.h"
#include "worker/jni_requests.h"
#include "worker/native_entry.h"
#include "worker/placement.h"
#include "worker/process.h"
#include "worker/protocol.h"
#include "worker/reaper.h"
#include "worker/settings.h"
#include "worker/thread_interrupt.h"

namespace tw {
namespace worker {
namespace {

// A worker that has sent its result has nothing left but exit; the reaping thread waits this long.
constexpr int kExitGraceMs = 5000;
// A worker that broke off mid-message, or stopped reading, because it is dying.
constexpr int kDeathNoticeMs = 200;

enum class Ending { Result, Closed, Broken, Overran, Refused, Interrupted };

// The watch's own endings come first: a send or read it cut off is its doing.
Ending watchEnding(const DeadlineWatch& watch, Ending otherwise) {
  if (watch.interrupted()) return Ending::Interrupted;
  return watch.overran() ? Ending::Overran : otherwise;
}

bool interruptedJava(void* env) { return callInterrupted(static_cast<JNIEnv*>(env)); }

// A failure of the call's own (its worker's end, its deadline), for the typed API.
void noteWorkerFailure(FailureKind kind, const std::string& what, int64_t code = 0) {
  replaceFailure(FailureRecord{kind, code, what, {}, {}, {}});
}

// How the worker buffers its console: as the parent's standard output is buffered now.
void describeConsoleBuffering(Writer* call) {
  int mode = _IOFBF;
  size_t size = __fbufsize(stdout);
  if (__flbf(stdout)) {
    mode = _IOLBF;
  } else if (size == 1) {
    mode = _IONBF;
  }
  if (size == 0) {  // nothing written yet: what the C library will choose
    struct stat status {};
    const bool known = fstat(STDOUT_FILENO, &status) == 0 && status.st_blksize > 0;
    size = known ? size_t(status.st_blksize) : BUFSIZ;
    if (isatty(STDOUT_FILENO)) mode = _IOLBF;
  }
  call->put64(uint64_t(mode)).put64(size);
}

// The exit statuses of a worker that could not finish its call (worker_env.cpp), and what they
// mean for the call's line.
const char* exitReason(int status) {
  switch (status) {
    case 70:
      return "lost its caller";
    case 71:
      return "had a message over the limit of its socket";
    case 72:
      return "called a JNI function that is not forwarded";
    default:
      return nullptr;
  }
}

class Call : private ReplyChannel {
 public:
  Call(JNIEnv* env, const NativeEntry& native, std::initializer_list<jobject> args)
      : native_(native),
        tables_(native, args),
        host_(native),
        requests_(RequestContext{env, native, tables_, *this, host_, false, false, {}}) {}
  // A call of a device session, on the session's worker: started already, and left running after
  // the result. A call that fails ends the worker, and the session's later calls fail at once.
  Call(JNIEnv* env, const NativeEntry& native, std::initializer_list<jobject> args, Worker* session)
      : Call(env, native, args) {
    worker_ = session;
  }
  ~Call() {
    if (worker_ == &own_) killAndReap(worker_);
  }

  WorkerOutcome run() {
    WorkerOutcome outcome = runToTheEnd();
    if (watch_) outcome.deviceBytes = watch_->deviceBytes();
    return outcome;
  }

 private:
  WorkerOutcome runToTheEnd() {
    if (worker_ != &own_ && worker_->pid < 0) {
      printLine("ERROR: %s failed: the session's worker process has ended\n", native_.name);
      noteWorkerFailure(FailureKind::Worker, "the session's worker process has ended");
      return failure();
    }
    std::string error;
    const std::string program = workerProgram();
    // A fresh worker's call waits on its socket before it starts; a session's is sent.
    std::string call;
    if (worker_ == &own_) appendMessage(&call, Op::Call, callMessage());
    if (worker_ == &own_ && !startWorker(program, worker_, &error, "--serve",
                                         WorkerConfinement::Full, call, callHost())) {
      printLine("ERROR: %s failed: cannot start its worker %s: %s\n", native_.name, program.c_str(),
                error.c_str());
      noteWorkerFailure(FailureKind::Worker, "cannot start its worker " + program + ": " + error);
      return failure();
    }
    if (!native_.grants.lasting) placement_.emplace(worker_->pid);
    watch_.emplace(native_.grants.lasting ? kNoDeadline : deadline_);
    if (callInterruptible()) watch_->checkInterrupts(interruptedJava, requests_.env);
    reader_.emplace(worker_->socket);
    if (worker_ != &own_ && !send(Op::Call, callMessage())) {
      return ended(watchEnding(*watch_, Ending::Closed));
    }
    const Ending ending = serve();
    if (ending != Ending::Result) return ended(ending);
    // The result is whole and checked: how the worker ends after it changes nothing of the call,
    // so the native need not wait for that end.
    if (worker_ == &own_) reapLater(worker_, kExitGraceMs);
    return outcome_;
  }

  template <typename... Args>
  static void printLine(const char* format, Args... args) {
    char line[1024];
    const int length = std::snprintf(line, sizeof line, format, args...);
    if (length > 0) writeConsole(line, std::min(size_t(length), sizeof line - 1), true);
  }

  std::string callMessage() const {
    Writer call;
    call.put64(kProtocolVersion).put64(indexOf(native_));
    describeConsoleBuffering(&call);
    call.put64(tables_.arguments());
    for (uint64_t handle = 1; handle <= tables_.arguments(); ++handle) {
      call.put64(tables_.held(handle, RefKind::Object) ? handle : 0);
    }
    return call.bytes();
  }

  // A worker that does not read what it is sent cannot hold the calling thread past the deadline.
  bool send(Op op, const std::string& payload) {
    return sendMessage(worker_->socket, op, payload, waitWritableWithWatch, &*watch_);
  }
  bool reply(const Writer& message) override {
    consoleUnanswered_ = 0;
    return send(Op::Reply, message.bytes());
  }
  bool replyWithDescriptor(const Writer& message, int descriptor) override {
    consoleUnanswered_ = 0;
    return sendMessageWithDescriptor(worker_->socket, Op::Reply, message.bytes(), descriptor,
                                     waitWritableWithWatch, &*watch_);
  }

  Ending serve() {
    for (;;) {
      Op op{};
      std::string payload;
      const Received received = reader_->next(&op, &payload, waitReadableWithWatch, &*watch_);
      if (received == Received::Closed) return Ending::Closed;
      if (received == Received::Broken) return watchEnding(*watch_, Ending::Broken);
      Reader reader(payload);
      if (op == Op::Result) return takeResult(reader) ? Ending::Result : Ending::Broken;
      if (!serveMessage(op, reader)) return whyServingFailed();
    }
  }

  Ending whyServingFailed() const {
    // its reply waited past the deadline, or was cut off by an interrupt
    return watchEnding(*watch_, requests_.refusal.empty() ? Ending::Broken : Ending::Refused);
  }

  bool serveMessage(Op op, Reader& in) {
    if (op == Op::DeviceBytes) return serveDeviceBytes(in);
    if (op == Op::Failure) return serveFailure(in);
    if (op == Op::Console) return serveConsole(in, true);
    if (op == Op::ConsoleTail) return serveConsole(in, false);
    // Not JNI: served while an exception is pending too, as a stopped walk removes its partial
    // copy then.
    if (isHostRequest(op)) return serveHostRequest(requests_, op, in);
    return serveRequest(requests_, op, in);
  }

  bool serveDeviceBytes(Reader& in) {
    const uint64_t total = in.get64();
    if (!in.finished()) return false;
    watch_->deviceBytes(total);
    return true;
  }

  // The worker's word on what failed: taken as data for the typed API, never acted on.
  bool serveFailure(Reader& in) {
    FailureRecord failure;
    const uint64_t kind = in.get64();
    failure.code = int64_t(in.get64());
    for (std::string* text : {&failure.step, &failure.service, &failure.path, &failure.address}) {
      *text = in.getBytes();
      if (text->size() > kMaxFailureText) return false;
    }
    if (!in.finished() || kind == 0 || kind > uint64_t(FailureKind::Last)) return false;
    failure.kind = FailureKind(kind);
    replaceFailure(std::move(failure));
    return true;
  }

  bool serveConsole(Reader& in, bool flushed) {
    const std::string bytes = in.getBytes();
    if (!in.finished()) return false;
    if (bytes.size() > kMaxConsoleBytes) {
      requests_.refusal = "a console message of " + std::to_string(bytes.size()) + " bytes";
      return false;
    }
    writeConsole(bytes.data(), bytes.size(), flushed);
    // The worker sent a flushed line before it went on, and messages are taken in order: it is
    // written before anything the worker did next, a callback or the report of its death.
    if (!flushed) return true;
    consoleUnanswered_ += bytes.size();
    return consoleUnanswered_ < kConsoleWindow || reply(Writer());
  }

  // The result, once checked; what else the call obtained is released, so that a call that
  // succeeds leaves no more behind than one that fails.
  bool takeResult(Reader& reader) {
    const auto kind = ResultKind(reader.get64());
    const uint64_t value = reader.get64();
    if (!reader.finished() || kind != native_.result) return false;
    if (kind == ResultKind::Int) outcome_.code = jint(int32_t(uint32_t(value)));
    uint64_t kept = 0;
    if (kind == ResultKind::Reference) {
      // A string that could not be made, returned as made: null, as in-process.
      const bool failed = tables_.failedAllocation(value, native_.resultReference);
      if (!failed && !tables_.nullableReference(value, native_.resultReference, &outcome_.object)) {
        return false;
      }
      if (tables_.isArgument(value)) return false;  // a native's result is its own
      kept = value;
    }
    tables_.releaseAll(requests_.env, kept);
    host_.closeAll();
    return true;
  }

  // A worker that died on its own is reported as such, even when the parent first noticed a
  // refused send or a cut message.
  WorkerOutcome ended(Ending ending) {
    int status = 0;
    if (ending == Ending::Overran) {
      killAndReap(worker_);
      printLine("ERROR: %s ended: the device sent nothing for %d s\n", native_.name, deadline_);
      noteWorkerFailure(FailureKind::Timeout, native_.name, deadline_);
      return failure();
    }
    if (ending == Ending::Interrupted) {
      killAndReap(worker_);
      host_.removeUnfinished();  // as the walk removes its temporary after a failure
      printLine("ERROR: %s ended: its thread was interrupted\n", native_.name);
      noteWorkerFailure(FailureKind::Interrupted, native_.name);
      return failure();
    }
    if (ending == Ending::Refused) {
      killAndReap(worker_);
      printLine(
          "ERROR: %s failed: its worker process asked for %s, which the call does not allow\n",
          native_.name, requests_.refusal.c_str());
      noteWorkerFailure(FailureKind::Worker, "its worker process asked for " + requests_.refusal);
      return failure();
    }
    const int graceMs = ending == Ending::Closed ? kExitGraceMs : kDeathNoticeMs;
    if (reapWithin(worker_, graceMs, &status)) return died(status);
    killAndReap(worker_);
    printLine("ERROR: %s failed: its worker process broke off the call\n", native_.name);
    noteWorkerFailure(FailureKind::Worker, "its worker process broke off the call");
    return failure();
  }

  // The record says how the worker ended as its line does, so that a caller can tell a worker
  // that Ctrl-C reached (the terminal signals the whole process group) from one that failed.
  WorkerOutcome died(int status) {
    char how[128];
    if (WIFSIGNALED(status)) {
      std::snprintf(how, sizeof how, "its worker process was killed by signal %d (%s)",
                    WTERMSIG(status), strsignal(WTERMSIG(status)));
    } else if (const char* reason = WIFEXITED(status) ? exitReason(WEXITSTATUS(status)) : nullptr) {
      std::snprintf(how, sizeof how, "its worker process %s (exit status %d)", reason,
                    WEXITSTATUS(status));
    } else {
      std::snprintf(how, sizeof how, "its worker process exited with status %d",
                    WIFEXITED(status) ? WEXITSTATUS(status) : status);
    }
    noteWorkerFailure(FailureKind::Worker, how, status);
    printLine("ERROR: %s failed: %s\n", native_.name, how);
    return failure();
  }

  // What the call made and still holds is given back, so a broken call leaves nothing behind.
  WorkerOutcome failure() {
    tables_.releaseAll(requests_.env);
    host_.closeAll();
    WorkerOutcome outcome;
    outcome.code = native_.failureCode;
    return outcome;
  }

  const NativeEntry& native_;
  const int deadline_ = deadlineSeconds();
  CallTables tables_;
  HostRequests host_;
  RequestContext requests_;
  Worker own_;
  Worker* worker_ = &own_;
  std::optional<SharedCpu> placement_;
  std::optional<DeadlineWatch> watch_;
  std::optional<MessageReader> reader_;
  WorkerOutcome outcome_;
  size_t consoleUnanswered_ = 0;  // flushed console bytes since the last answer (kConsoleWindow)
};

}  // namespace
}  // namespace worker

bool forwardingEnabled() { return !worker::insideWorker() && !worker::isolationOff(); }

bool refusedHere(const char* native) {
  const std::string& host = worker::callHost();
  if (worker::insideWorker() || host.empty()) return false;
  char line[1024];
  const int length = std::snprintf(line, sizeof line,
                                   "ERROR: %s failed: usbmuxd at %s is another host's, which the "
                                   "in-process mode does not reach\n",
                                   native, Printable(host.c_str()).get());
  if (length > 0) writeConsole(line, std::min(size_t(length), sizeof line - 1), true);
  FailureRecord refused;
  refused.kind = FailureKind::Usbmuxd;
  refused.step = kInProcessStep;
  refused.address = host;
  replaceFailure(refused);
  return true;
}

bool refusedHere(AnyNative native, jint* failureCode) {
  const worker::NativeEntry* entry = worker::findNative(native);
  if (!entry) return false;
  *failureCode = entry->failureCode;
  return refusedHere(entry->name);
}

WorkerOutcome callInWorker(JNIEnv* env, AnyNative native, std::initializer_list<jobject> args) {
  const worker::NativeEntry* entry = worker::findNative(native);
  if (!entry || entry->arity != args.size()) return WorkerOutcome{};
  return worker::Call(env, *entry, args).run();
}

struct SessionWorker {
  worker::Worker process;
};

SessionWorker* startSessionWorker() {
  auto* session = new (std::nothrow) SessionWorker;
  std::string error;
  const std::string program = worker::workerProgram();
  if (session && worker::startWorker(program, &session->process, &error, "--session",
                                     worker::WorkerConfinement::Full, {}, worker::callHost())) {
    return session;
  }
  char line[1024];
  const int length = std::snprintf(line, sizeof line,
                                   "ERROR: sessionOpen failed: cannot start its worker %s: %s\n",
                                   program.c_str(), session ? error.c_str() : "out of memory");
  if (length > 0) writeConsole(line, std::min(size_t(length), sizeof line - 1), true);
  delete session;
  return nullptr;
}

WorkerOutcome callInSessionWorker(JNIEnv* env, SessionWorker& session, AnyNative native,
                                  std::initializer_list<jobject> args) {
  const worker::NativeEntry* entry = worker::findNative(native);
  if (!entry || entry->arity != args.size()) return WorkerOutcome{};
  return worker::Call(env, *entry, args, &session.process).run();
}

// The worker ends its session when its socket closes, and exits.
void endSessionWorker(SessionWorker* session) {
  if (!session) return;
  if (session->process.socket >= 0) close(session->process.socket);
  session->process.socket = -1;
  int status = 0;
  if (session->process.pid > 0 &&
      !worker::reapWithin(&session->process, worker::kExitGraceMs, &status)) {
    worker::killAndReap(&session->process);
  }
  delete session;
}

}  // namespace tw
