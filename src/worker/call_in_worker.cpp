// The parent's side of a forwarded call: start a worker, hand it the call, serve its JNI
// requests and console lines on the calling thread until its result, and reap it.
#include <jni.h>
#include <poll.h>
#include <signal.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "bridge/console_sink.h"
#include "worker/forward.h"
#include "worker/natives.h"
#include "worker/process.h"
#include "worker/protocol.h"
#include "worker/settings.h"

namespace tw {
namespace worker {
namespace {

using Clock = std::chrono::steady_clock;

// How often a waiting parent looks at the worker's progress.
constexpr int kWatchIntervalMs = 100;
// A worker that has sent its result has nothing left but exit.
constexpr int kExitGraceMs = 5000;
// A worker that broke off mid-message, or stopped reading, because it is dying.
constexpr int kDeathNoticeMs = 200;

enum class Ending { Result, Closed, Broken, Overran };

// The deadline: a worker whose reads have not grown for the deadline, while the parent waits for
// it, has been waiting on a silent device. Its reads are its rchar less what the parent sent it.
class Watch {
 public:
  Watch(pid_t pid, int seconds) : pid_(pid), deadline_(std::chrono::seconds(seconds)) {}
  void sent(size_t bytes) { sent_ += bytes; }
  void activity() { last_ = Clock::now(); }
  bool overran() const { return overran_; }

  // Waits until fd is readable; false once the deadline has passed.
  bool waitReadable(int fd) {
    for (;;) {
      pollfd watched{fd, POLLIN, 0};
      const int ready = poll(&watched, 1, kWatchIntervalMs);
      if (ready > 0) return true;
      if (ready < 0 && errno != EINTR) return true;  // the read reports it
      if (!stillWithinDeadline()) return false;
    }
  }

 private:
  bool stillWithinDeadline() {
    uint64_t read = 0;
    if (bytesRead(pid_, &read)) {
      const int64_t progress = int64_t(read) - int64_t(sent_);
      if (progress > mostProgress_) {
        mostProgress_ = progress;
        activity();
      }
    }
    overran_ = Clock::now() - last_ > deadline_;
    return !overran_;
  }

  pid_t pid_;
  Clock::duration deadline_;
  Clock::time_point last_ = Clock::now();
  uint64_t sent_ = 0;
  int64_t mostProgress_ = INT64_MIN;
  bool overran_ = false;
};

bool waitWithWatch(int fd, void* watch) { return static_cast<Watch*>(watch)->waitReadable(fd); }

struct Method {
  jmethodID id;
  std::string kinds;
};

struct HeldChars {
  uint64_t string;
  const char* chars;
};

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

class Call {
 public:
  Call(JNIEnv* env, const NativeEntry& native, std::initializer_list<jobject> args)
      : env_(env), native_(native), arguments_(args.size()) {
    for (jobject arg : args) handles_.push_back(arg);
  }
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
    if (worker_ != &own_ && worker_->pid < 0) {
      printLine("ERROR: %s failed: the session's worker process has ended\n", native_.name);
      return failure();
    }
    std::string error;
    const std::string program = workerProgram();
    if (worker_ == &own_ && !startWorker(program, worker_, &error)) {
      printLine("ERROR: %s failed: cannot start its worker %s: %s\n", native_.name, program.c_str(),
                error.c_str());
      return failure();
    }
    watch_.emplace(worker_->pid, deadlineSeconds());
    if (!send(Op::Call, callMessage())) return ended(Ending::Closed);
    const Ending ending = serve();
    if (ending != Ending::Result) return ended(ending);
    if (worker_ != &own_) return outcome_;
    int status = 0;
    if (!reapWithin(worker_, kExitGraceMs, &status)) status = killAndReap(worker_);
    if (status != 0) return died(status);
    return outcome_;
  }

 private:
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
    call.put64(arguments_);
    for (size_t handle = 1; handle <= arguments_; ++handle) {
      call.put64(handles_[handle - 1] ? handle : 0);
    }
    return call.bytes();
  }

  bool send(Op op, const std::string& payload) {
    watch_->sent(payload.size() + 5);
    return sendMessage(worker_->socket, op, payload);
  }
  bool reply(const Writer& message) { return send(Op::Reply, message.bytes()); }

  Ending serve() {
    for (;;) {
      Op op{};
      std::string payload;
      const Received received =
          receiveMessage(worker_->socket, &op, &payload, waitWithWatch, &*watch_);
      if (received == Received::Closed) return Ending::Closed;
      if (received == Received::Broken) {
        return watch_->overran() ? Ending::Overran : Ending::Broken;
      }
      Reader reader(payload);
      if (op == Op::Result) return takeResult(reader) ? Ending::Result : Ending::Broken;
      if (!serveRequest(op, reader)) return Ending::Broken;
      watch_->activity();
    }
  }

  bool takeResult(Reader& reader) {
    const auto kind = ResultKind(reader.get64());
    const uint64_t value = reader.get64();
    if (!reader.finished() || kind != native_.result) return false;
    if (kind == ResultKind::Int) outcome_.code = jint(int32_t(uint32_t(value)));
    if (kind == ResultKind::Reference) {
      if (!reference(value, &outcome_.object)) return false;
    }
    return true;
  }

  // The reference a handle of this call names; false for a handle it never gave out.
  bool reference(uint64_t handle, jobject* ref) const {
    *ref = nullptr;
    if (handle == 0) return true;
    if (handle > handles_.size() || !handles_[handle - 1]) return false;
    *ref = handles_[handle - 1];
    return true;
  }
  uint64_t newHandle(jobject ref) {
    if (!ref) return 0;
    handles_.push_back(ref);
    return handles_.size();
  }

  bool serveRequest(Op op, Reader& in);
  bool serveConsole(Reader& in, bool flushed);
  bool serveFindClass(Reader& in);
  bool serveGetObjectClass(Reader& in);
  bool serveGetMethodID(Reader& in);
  bool serveNewStringUTF(Reader& in);
  bool serveGetStringUTFChars(Reader& in);
  bool serveReleaseStringUTFChars(Reader& in);
  bool serveGetStringUTFLength(Reader& in);
  bool serveCallVoidMethod(Reader& in);
  bool serveExceptionCheck(Reader& in);
  bool serveGetArrayLength(Reader& in);
  bool serveGetByteArrayRegion(Reader& in);
  bool serveSetByteArrayRegion(Reader& in);
  bool serveNewByteArray(Reader& in);
  bool serveNewObjectArray(Reader& in);
  bool serveSetObjectArrayElement(Reader& in);
  bool serveDeleteLocalRef(Reader& in);

  // A worker that died on its own is reported as such, even when the parent first noticed a
  // refused send or a cut message.
  WorkerOutcome ended(Ending ending) {
    int status = 0;
    if (ending == Ending::Overran) {
      killAndReap(worker_);
      printLine("ERROR: %s ended: the device sent nothing for %d s\n", native_.name,
                deadlineSeconds());
      return failure();
    }
    const int graceMs = ending == Ending::Closed ? kExitGraceMs : kDeathNoticeMs;
    if (reapWithin(worker_, graceMs, &status)) return died(status);
    killAndReap(worker_);
    printLine("ERROR: %s failed: its worker process broke off the call\n", native_.name);
    return failure();
  }

  WorkerOutcome died(int status) {
    if (WIFSIGNALED(status)) {
      printLine("ERROR: %s failed: its worker process was killed by signal %d (%s)\n", native_.name,
                WTERMSIG(status), strsignal(WTERMSIG(status)));
    } else {
      printLine("ERROR: %s failed: its worker process exited with status %d\n", native_.name,
                WIFEXITED(status) ? WEXITSTATUS(status) : status);
    }
    return failure();
  }

  // What the call made and still holds is given back, so a broken call leaves nothing behind.
  WorkerOutcome failure() {
    for (HeldChars& held : chars_) {
      if (held.chars) env_->ReleaseStringUTFChars(jstring(handles_[held.string - 1]), held.chars);
      held.chars = nullptr;
    }
    for (size_t handle = arguments_ + 1; handle <= handles_.size(); ++handle) {
      if (handles_[handle - 1]) env_->DeleteLocalRef(handles_[handle - 1]);
      handles_[handle - 1] = nullptr;
    }
    WorkerOutcome outcome;
    outcome.code = native_.failureCode;
    return outcome;
  }

  JNIEnv* env_;
  const NativeEntry& native_;
  size_t arguments_;
  std::vector<jobject> handles_;  // handle h names handles_[h - 1]; deleted ones are null
  std::vector<Method> methods_;   // method handle m names methods_[m - 1]
  std::vector<HeldChars> chars_;  // chars handle c names chars_[c - 1]
  Worker own_;
  Worker* worker_ = &own_;
  std::optional<Watch> watch_;
  WorkerOutcome outcome_;
};

bool Call::serveRequest(Op op, Reader& in) {
  switch (op) {
    case Op::Console:
      return serveConsole(in, true);
    case Op::ConsoleTail:
      return serveConsole(in, false);
    case Op::FindClass:
      return serveFindClass(in);
    case Op::GetObjectClass:
      return serveGetObjectClass(in);
    case Op::GetMethodID:
      return serveGetMethodID(in);
    case Op::NewStringUTF:
      return serveNewStringUTF(in);
    case Op::GetStringUTFChars:
      return serveGetStringUTFChars(in);
    case Op::ReleaseStringUTFChars:
      return serveReleaseStringUTFChars(in);
    case Op::GetStringUTFLength:
      return serveGetStringUTFLength(in);
    case Op::CallVoidMethod:
      return serveCallVoidMethod(in);
    case Op::ExceptionCheck:
      return serveExceptionCheck(in);
    case Op::GetArrayLength:
      return serveGetArrayLength(in);
    case Op::GetByteArrayRegion:
      return serveGetByteArrayRegion(in);
    case Op::SetByteArrayRegion:
      return serveSetByteArrayRegion(in);
    case Op::NewByteArray:
      return serveNewByteArray(in);
    case Op::NewObjectArray:
      return serveNewObjectArray(in);
    case Op::SetObjectArrayElement:
      return serveSetObjectArrayElement(in);
    case Op::DeleteLocalRef:
      return serveDeleteLocalRef(in);
    default:
      return false;
  }
}

bool Call::serveConsole(Reader& in, bool flushed) {
  const std::string bytes = in.getBytes();
  if (!in.finished()) return false;
  writeConsole(bytes.data(), bytes.size(), flushed);
  // A flushed line is on its way before the worker goes on, as it would be in-process.
  return !flushed || reply(Writer());
}

bool Call::serveFindClass(Reader& in) {
  const std::string name = in.getBytes();
  if (!in.finished()) return false;
  return reply(Writer().put64(newHandle(env_->FindClass(name.c_str()))));
}

bool Call::serveGetObjectClass(Reader& in) {
  jobject object;
  if (!reference(in.get64(), &object) || !in.finished()) return false;
  return reply(Writer().put64(newHandle(env_->GetObjectClass(object))));
}

bool Call::serveGetMethodID(Reader& in) {
  jobject type;
  const bool known = reference(in.get64(), &type);
  const std::string name = in.getBytes();
  const std::string signature = in.getBytes();
  std::string kinds;
  if (!known || !in.finished() || !parameterKinds(signature.c_str(), &kinds)) return false;
  jmethodID id = env_->GetMethodID(jclass(type), name.c_str(), signature.c_str());
  if (!id) return reply(Writer().put64(0));
  methods_.push_back({id, kinds});
  return reply(Writer().put64(methods_.size()));
}

bool Call::serveNewStringUTF(Reader& in) {
  const std::string text = in.getBytes();
  if (!in.finished()) return false;
  return reply(Writer().put64(newHandle(env_->NewStringUTF(text.c_str()))));
}

bool Call::serveGetStringUTFChars(Reader& in) {
  const uint64_t handle = in.get64();
  jobject string;
  if (!reference(handle, &string) || !in.finished()) return false;
  const char* chars = env_->GetStringUTFChars(jstring(string), nullptr);
  if (!chars) return reply(Writer().put64(0));
  chars_.push_back({handle, chars});
  return reply(Writer().put64(chars_.size()).putText(chars));
}

bool Call::serveReleaseStringUTFChars(Reader& in) {
  const uint64_t handle = in.get64();
  const uint64_t held = in.get64();
  jobject string;
  if (!reference(handle, &string) || !in.finished()) return false;
  if (held == 0 || held > chars_.size() || !chars_[held - 1].chars) return false;
  if (chars_[held - 1].string != handle) return false;
  env_->ReleaseStringUTFChars(jstring(string), chars_[held - 1].chars);
  chars_[held - 1].chars = nullptr;
  return true;
}

bool Call::serveGetStringUTFLength(Reader& in) {
  jobject string;
  if (!reference(in.get64(), &string) || !in.finished()) return false;
  return reply(Writer().put64(uint64_t(int64_t(env_->GetStringUTFLength(jstring(string))))));
}

bool Call::serveCallVoidMethod(Reader& in) {
  jobject object;
  const bool known = reference(in.get64(), &object);
  const uint64_t method = in.get64();
  if (!known || method == 0 || method > methods_.size()) return false;
  const std::string& kinds = methods_[method - 1].kinds;
  std::vector<jvalue> values(kinds.size());
  for (size_t i = 0; i < kinds.size(); ++i) {
    const uint64_t raw = in.get64();
    switch (kinds[i]) {
      case 'L':
        if (!reference(raw, &values[i].l)) return false;
        break;
      case 'D':
        std::memcpy(&values[i].d, &raw, sizeof values[i].d);
        break;
      case 'F': {
        double wide;
        std::memcpy(&wide, &raw, sizeof wide);
        values[i].f = float(wide);
        break;
      }
      case 'J':
        values[i].j = jlong(raw);
        break;
      default:
        values[i].i = jint(int32_t(uint32_t(raw)));
        break;
    }
  }
  if (!in.finished()) return false;
  env_->CallVoidMethodA(object, methods_[method - 1].id, values.data());
  return true;
}

bool Call::serveExceptionCheck(Reader& in) {
  if (!in.finished()) return false;
  return reply(Writer().put64(env_->ExceptionCheck() ? 1 : 0));
}

bool Call::serveGetArrayLength(Reader& in) {
  jobject array;
  if (!reference(in.get64(), &array) || !in.finished()) return false;
  return reply(Writer().put64(uint64_t(int64_t(env_->GetArrayLength(jarray(array))))));
}

bool Call::serveGetByteArrayRegion(Reader& in) {
  jobject array;
  const bool known = reference(in.get64(), &array);
  const auto start = jsize(int64_t(in.get64()));
  const auto length = int64_t(in.get64());
  if (!known || !in.finished() || length < 0 || length > int64_t(kMaxPayload) - 64) return false;
  std::vector<jbyte> bytes(static_cast<size_t>(length));
  env_->GetByteArrayRegion(jbyteArray(array), start, jsize(length), bytes.data());
  return reply(Writer().putBytes(bytes.data(), bytes.size()));
}

bool Call::serveSetByteArrayRegion(Reader& in) {
  jobject array;
  const bool known = reference(in.get64(), &array);
  const auto start = jsize(int64_t(in.get64()));
  const std::string bytes = in.getBytes();
  if (!known || !in.finished()) return false;
  env_->SetByteArrayRegion(jbyteArray(array), start, jsize(bytes.size()),
                           reinterpret_cast<const jbyte*>(bytes.data()));
  return true;
}

bool Call::serveNewByteArray(Reader& in) {
  const auto length = int64_t(in.get64());
  if (!in.finished() || length < 0 || length > INT32_MAX) return false;
  return reply(Writer().put64(newHandle(env_->NewByteArray(jsize(length)))));
}

bool Call::serveNewObjectArray(Reader& in) {
  const auto length = int64_t(in.get64());
  jobject type, initial;
  const bool known = reference(in.get64(), &type) && reference(in.get64(), &initial);
  if (!known || !in.finished() || length < 0 || length > INT32_MAX) return false;
  return reply(
      Writer().put64(newHandle(env_->NewObjectArray(jsize(length), jclass(type), initial))));
}

bool Call::serveSetObjectArrayElement(Reader& in) {
  jobject array, value;
  const bool known = reference(in.get64(), &array);
  const auto index = jsize(int64_t(in.get64()));
  if (!known || !reference(in.get64(), &value) || !in.finished()) return false;
  env_->SetObjectArrayElement(jobjectArray(array), index, value);
  return true;
}

bool Call::serveDeleteLocalRef(Reader& in) {
  const uint64_t handle = in.get64();
  jobject ref;
  if (!reference(handle, &ref) || !in.finished()) return false;
  if (!ref) return true;
  env_->DeleteLocalRef(ref);
  handles_[handle - 1] = nullptr;
  return true;
}

}  // namespace
}  // namespace worker

bool forwardingEnabled() { return !worker::insideWorker() && !worker::isolationOff(); }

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
  if (session && worker::startWorker(program, &session->process, &error, "--session")) {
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
