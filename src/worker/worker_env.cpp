#include "worker/worker_env.h"

#include <jni.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bridge/failure.h"
#include "worker/device_bytes.h"
#include "worker/native_entry.h"
#include "worker/protocol.h"
#include "worker/worker_host_files.h"

namespace tw::worker {
namespace {

// Exit statuses of a worker that could not finish its call; the parent reports them.
constexpr int kLostParent = 70;
constexpr int kBadCall = 71;
constexpr int kUnsupportedFunction = 72;

int channel = -1;
std::optional<MessageReader> replies;
std::vector<int> descriptors;  // what came with the replies, not yet taken
// Requests without a result wait here and go with the next one that has one (or the result):
// one write and one wake-up of the parent instead of several, in the same order.
std::string unsent;
std::vector<std::string> methodKinds;       // method handle m: methodKinds[m - 1]
std::map<const char*, uint64_t> heldChars;  // our copy -> the parent's chars handle
bool consoleTail = false;
size_t consoleUnanswered = 0;  // flushed console bytes since the last answer (kConsoleWindow)
// The worker names the references its native makes: handle arguments + 1 + i is taken when
// takenHandles[i]. The lowest free one is taken, so none is above what the call may hold.
uint64_t arguments = 0;
std::vector<bool> takenHandles;
// A native with a listener makes strings only as its callbacks' arguments, and its listener's
// class only to look the callbacks up. Where either cannot be made, the native stops at its null
// check in-process; in the worker it learns of it at the request that follows (the exception
// check after the callback, the method lookup), which reads as that failure, so neither waits for
// an answer. Other natives go on after a string (the device list prints a line), so theirs wait.
bool aheadOfAnswers = false;

[[noreturn]] void lost() { _exit(kLostParent); }

void tell(Op op, const Writer& message) {
  if (message.bytes().size() > kMaxPayload) _exit(kBadCall);
  appendMessage(&unsent, op, message.bytes());
}

void sendUnsent() {
  if (!sendBytes(channel, unsent)) lost();
  unsent.clear();
}

// Waits in poll, not in a blocking read: a read that sleeps on the socket is woken each time the
// calling side takes in what this worker sent (the socket's room grew), and on one CPU every such
// wake-up is two switches between the processes for nothing; poll sleeps until there is a reply.
bool readable(int fd, void*) {
  pollfd socket{fd, POLLIN, 0};
  while (poll(&socket, 1, -1) < 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

std::string awaitReply() {
  Op answer{};
  std::string payload;
  if (replies->next(&answer, &payload, readable) != Received::Message || answer != Op::Reply) {
    lost();
  }
  consoleUnanswered = 0;
  return payload;
}

std::string ask(Op op, const Writer& message) {
  tell(op, message);
  sendUnsent();
  return awaitReply();
}

uint64_t askHandle(Op op, const Writer& message) {
  const std::string payload = ask(op, message);
  Reader reader(payload);
  const uint64_t handle = reader.get64();
  if (!reader.finished()) lost();
  return handle;
}

uint64_t handleOf(const void* ref) { return reinterpret_cast<uintptr_t>(ref); }
template <typename Ref>
Ref refOf(uint64_t handle) {
  return reinterpret_cast<Ref>(static_cast<uintptr_t>(handle));
}

uint64_t takeHandle() {
  const auto free = std::find(takenHandles.begin(), takenHandles.end(), false);
  const size_t index = size_t(free - takenHandles.begin());
  if (free == takenHandles.end()) {
    takenHandles.push_back(true);
  } else {
    *free = true;
  }
  return arguments + 1 + index;
}

void giveBack(uint64_t handle) {
  if (handle > arguments && handle - arguments <= takenHandles.size()) {
    takenHandles[handle - arguments - 1] = false;
  }
}

// The reference the calling side made under handle, as its answer says: null when it made none.
template <typename Ref>
Ref madeUnder(uint64_t handle, uint64_t answer) {
  if (answer == 0) {
    giveBack(handle);
    return nullptr;
  }
  if (answer != handle) lost();
  return refOf<Ref>(handle);
}

// A request that makes a reference, its handle first, sent ahead when ahead else asked.
template <typename Ref>
Ref makeReference(Op op, Op opAhead, bool ahead, const Writer& fields) {
  const uint64_t handle = takeHandle();
  Writer message;
  message.put64(handle);
  const std::string request = message.bytes() + fields.bytes();
  if (request.size() > kMaxPayload) _exit(kBadCall);
  if (ahead) {
    appendMessage(&unsent, opAhead, request);
    return refOf<Ref>(handle);
  }
  appendMessage(&unsent, op, request);
  sendUnsent();
  const std::string payload = awaitReply();  // the reader reads it where it lies
  Reader reader(payload);
  const uint64_t answer = reader.get64();
  if (!reader.finished()) lost();
  return madeUnder<Ref>(handle, answer);
}

template <typename Ref>
Ref askReference(Op op, const Writer& fields) {
  return makeReference<Ref>(op, op, false, fields);
}

jclass JNICALL FindClass(JNIEnv*, const char* name) {
  return askReference<jclass>(Op::FindClass, Writer().putText(name));
}

jclass JNICALL GetObjectClass(JNIEnv*, jobject object) {
  return makeReference<jclass>(Op::GetObjectClass, Op::GetObjectClassAhead, aheadOfAnswers,
                               Writer().put64(handleOf(object)));
}

jmethodID JNICALL GetMethodID(JNIEnv*, jclass type, const char* name, const char* signature) {
  std::string kinds;
  if (!parameterKinds(signature, &kinds)) _exit(kUnsupportedFunction);
  const uint64_t method =
      askHandle(Op::GetMethodID, Writer().put64(handleOf(type)).putText(name).putText(signature));
  if (method == 0) return nullptr;
  if (method != methodKinds.size() + 1) lost();
  methodKinds.push_back(kinds);
  return refOf<jmethodID>(method);
}

jstring JNICALL NewStringUTF(JNIEnv*, const char* text) {
  return makeReference<jstring>(Op::NewStringUTF, Op::NewStringUTFAhead, aheadOfAnswers,
                                Writer().putText(text));
}

const char* JNICALL GetStringUTFChars(JNIEnv*, jstring string, jboolean* isCopy) {
  const std::string payload = ask(Op::GetStringUTFChars, Writer().put64(handleOf(string)));
  Reader reader(payload);
  const uint64_t held = reader.get64();
  if (held == 0) return nullptr;
  const std::string text = reader.getBytes();
  if (!reader.finished()) lost();
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (!copy) lost();
  std::memcpy(copy, text.c_str(), text.size() + 1);
  heldChars[copy] = held;
  if (isCopy) *isCopy = JNI_TRUE;
  return copy;
}

void JNICALL ReleaseStringUTFChars(JNIEnv*, jstring string, const char* chars) {
  auto found = heldChars.find(chars);
  if (found == heldChars.end()) _exit(kBadCall);
  tell(Op::ReleaseStringUTFChars, Writer().put64(handleOf(string)).put64(found->second));
  std::free(const_cast<char*>(chars));
  heldChars.erase(found);
}

jsize JNICALL GetStringUTFLength(JNIEnv*, jstring string) {
  return jsize(int64_t(askHandle(Op::GetStringUTFLength, Writer().put64(handleOf(string)))));
}

const std::string& kindsOf(jmethodID method) {
  const uint64_t handle = handleOf(method);
  if (handle == 0 || handle > methodKinds.size()) _exit(kBadCall);
  return methodKinds[handle - 1];
}

// Doubles travel as their bits, references as handles, the other primitives widened.
void JNICALL CallVoidMethodV(JNIEnv*, jobject object, jmethodID method, va_list args) {
  Writer call;
  call.put64(handleOf(object)).put64(handleOf(method));
  for (char kind : kindsOf(method)) {
    uint64_t raw = 0;
    if (kind == 'L' || kind == 'S') {
      raw = handleOf(va_arg(args, jobject));
    } else if (kind == 'D' || kind == 'F') {
      const double value = va_arg(args, double);
      std::memcpy(&raw, &value, sizeof raw);
    } else if (kind == 'J') {
      raw = uint64_t(va_arg(args, jlong));
    } else {
      raw = uint64_t(uint32_t(va_arg(args, int)));
    }
    call.put64(raw);
  }
  tell(Op::CallVoidMethod, call);
}

void JNICALL CallVoidMethod(JNIEnv* env, jobject object, jmethodID method, ...) {
  va_list args;
  va_start(args, method);
  CallVoidMethodV(env, object, method, args);
  va_end(args);
}

jboolean JNICALL ExceptionCheck(JNIEnv*) {
  return askHandle(Op::ExceptionCheck, Writer()) ? JNI_TRUE : JNI_FALSE;
}

jsize JNICALL GetArrayLength(JNIEnv*, jarray array) {
  return jsize(int64_t(askHandle(Op::GetArrayLength, Writer().put64(handleOf(array)))));
}

void JNICALL GetByteArrayRegion(JNIEnv*, jbyteArray array, jsize start, jsize length,
                                jbyte* buffer) {
  const std::string payload = ask(Op::GetByteArrayRegion, Writer()
                                                              .put64(handleOf(array))
                                                              .put64(uint64_t(int64_t(start)))
                                                              .put64(uint64_t(int64_t(length))));
  Reader reader(payload);
  const std::string bytes = reader.getBytes();
  if (!reader.finished() || int64_t(bytes.size()) != int64_t(length)) lost();
  std::memcpy(buffer, bytes.data(), bytes.size());
}

void JNICALL SetByteArrayRegion(JNIEnv*, jbyteArray array, jsize start, jsize length,
                                const jbyte* buffer) {
  if (length < 0) _exit(kBadCall);
  tell(Op::SetByteArrayRegion, Writer()
                                   .put64(handleOf(array))
                                   .put64(uint64_t(int64_t(start)))
                                   .putBytes(buffer, size_t(length)));
}

jbyteArray JNICALL NewByteArray(JNIEnv*, jsize length) {
  return askReference<jbyteArray>(Op::NewByteArray, Writer().put64(uint64_t(int64_t(length))));
}

jobjectArray JNICALL NewObjectArray(JNIEnv*, jsize length, jclass type, jobject initial) {
  return askReference<jobjectArray>(
      Op::NewObjectArray,
      Writer().put64(uint64_t(int64_t(length))).put64(handleOf(type)).put64(handleOf(initial)));
}

void JNICALL SetObjectArrayElement(JNIEnv*, jobjectArray array, jsize index, jobject value) {
  tell(Op::SetObjectArrayElement,
       Writer().put64(handleOf(array)).put64(uint64_t(int64_t(index))).put64(handleOf(value)));
}

void JNICALL DeleteLocalRef(JNIEnv*, jobject ref) {
  tell(Op::DeleteLocalRef, Writer().put64(handleOf(ref)));
  giveBack(handleOf(ref));
}

// Every other slot: a native that calls a function the worker does not forward ends its worker,
// and the parent reports the call as failed.
void unsupported() {
  static const char message[] = "tarnwick-worker: a JNI function that is not forwarded\n";
  (void)!write(STDERR_FILENO, message, sizeof message - 1);
  _exit(kUnsupportedFunction);
}

JNINativeInterface_ forwardingTable() {
  JNINativeInterface_ table;
  void** slots = reinterpret_cast<void**>(&table);
  for (size_t i = 0; i < sizeof table / sizeof(void*); ++i) {
    slots[i] = reinterpret_cast<void*>(&unsupported);
  }
  table.FindClass = FindClass;
  table.GetObjectClass = GetObjectClass;
  table.GetMethodID = GetMethodID;
  table.NewStringUTF = NewStringUTF;
  table.GetStringUTFChars = GetStringUTFChars;
  table.ReleaseStringUTFChars = ReleaseStringUTFChars;
  table.GetStringUTFLength = GetStringUTFLength;
  table.CallVoidMethod = CallVoidMethod;
  table.CallVoidMethodV = CallVoidMethodV;
  table.ExceptionCheck = ExceptionCheck;
  table.GetArrayLength = GetArrayLength;
  table.GetByteArrayRegion = GetByteArrayRegion;
  table.SetByteArrayRegion = SetByteArrayRegion;
  table.NewByteArray = NewByteArray;
  table.NewObjectArray = NewObjectArray;
  table.SetObjectArrayElement = SetObjectArrayElement;
  table.DeleteLocalRef = DeleteLocalRef;
  return table;
}

// The native's printf output. Flushed bytes are sent before the native goes on, with the requests
// before them: the calling side takes messages in order, so they reach its standard output before
// anything the native did next, and before the news of the worker's death. The tail, what the
// call left in the buffer, goes unflushed just before the result.
ssize_t writeConsole(void*, const char* bytes, size_t length) {
  // In pieces the calling side takes: a console message has a limit.
  for (size_t done = 0; done < length;) {
    const size_t piece = std::min(length - done, size_t(kMaxConsoleBytes));
    Writer message;
    message.putBytes(bytes + done, piece);
    if (consoleTail) {
      tell(Op::ConsoleTail, message);
    } else {
      tell(Op::Console, message);
      sendUnsent();
      consoleUnanswered += piece;
      if (consoleUnanswered >= kConsoleWindow) awaitReply();
    }
    done += piece;
  }
  return ssize_t(length);
}

bool routeConsole(uint64_t mode, uint64_t size) {
  cookie_io_functions_t functions{nullptr, writeConsole, nullptr, nullptr};
  FILE* console = fopencookie(nullptr, "w", functions);
  if (!console) return false;
  if (mode != _IOFBF && mode != _IOLBF && mode != _IONBF) return false;
  if (size == 0 || size > kMaxConsoleBytes) size = BUFSIZ;
  if (setvbuf(console, nullptr, int(mode), size_t(size)) != 0) return false;
  // A session's earlier call left its console stream flushed and empty.
  static FILE* routed = nullptr;
  if (routed) std::fclose(routed);
  routed = console;
  stdout = console;
  return true;
}

// From inside a receive of the device stack: the device is not silent. Requests that wait go
// with it; the channel's own reads and sends are not the device's.
void sendDeviceBytes(uint64_t total) {
  tell(Op::DeviceBytes, Writer().put64(total));
  sendUnsent();
}

int serveReceivedCall(const std::string& payload);

// Texts longer than the calling side takes are cut: the record is a cause, not a transcript.
void tellFailure() {
  const FailureRecord failure = takeFailure();
  if (failure.kind == FailureKind::None) return;
  auto cut = [](const std::string& text) { return text.substr(0, kMaxFailureText); };
  Writer message;
  message.put64(uint64_t(failure.kind)).put64(uint64_t(failure.code));
  for (const std::string* text :
       {&failure.step, &failure.service, &failure.path, &failure.address}) {
    const std::string shown = cut(*text);
    message.putBytes(shown.data(), shown.size());
  }
  tell(Op::Failure, message);
}

void startServing(int fd) {
  channel = fd;
  replies.emplace(fd, &descriptors);
  routeHostFilesToCaller();
}

}  // namespace

std::string askCaller(Op op, const Writer& message) { return ask(op, message); }

void lostCaller() { lost(); }

void tellCaller(Op op, const Writer& message) { tell(op, message); }

int takeDescriptor() {
  const int taken = descriptors.empty() ? -1 : descriptors.front();
  for (size_t i = 1; i < descriptors.size(); ++i) close(descriptors[i]);
  descriptors.clear();
  return taken;
}

int serveCall(int fd) {
  startServing(fd);
  Op op{};
  std::string payload;
  if (replies->next(&op, &payload) != Received::Message || op != Op::Call) return kLostParent;
  return serveReceivedCall(payload);
}

int serveSession(int fd) {
  startServing(fd);
  for (;;) {
    Op op{};
    std::string payload;
    const Received received = replies->next(&op, &payload);
    if (received == Received::Closed) return 0;
    if (received != Received::Message || op != Op::Call) return kLostParent;
    // Handles of methods are the parent's per call.
    methodKinds.clear();
    consoleTail = false;
    consoleUnanswered = 0;
    if (const int status = serveReceivedCall(payload)) return status;
  }
}

namespace {

int serveReceivedCall(const std::string& payload) {
  Reader call(payload);
  if (call.get64() != kProtocolVersion) return kBadCall;
  const NativeEntry* native = nativeAt(call.get64());
  const uint64_t mode = call.get64();
  const uint64_t size = call.get64();
  const uint64_t count = call.get64();
  if (!call.ok() || !native || count != native->arity) return kBadCall;
  std::vector<uint64_t> handles(count + 1);
  for (uint64_t i = 0; i < count; ++i) handles[i] = call.get64();
  if (!call.finished() || !routeConsole(mode, size)) return kBadCall;
  arguments = count;
  takenHandles.clear();
  aheadOfAnswers = native->grants.listener >= 0;

  static JNINativeInterface_ table = forwardingTable();
  JNIEnv_ env{&table};
  startCountingDeviceBytes(sendDeviceBytes);
  clearFailure();  // a session's earlier call noted its own
  const uint64_t result = native->run(&env, handles.data());
  // The last bytes' total goes with the result, so the calling side knows all of them.
  if (const uint64_t total = stopCountingDeviceBytes()) {
    tell(Op::DeviceBytes, Writer().put64(total));
  }
  consoleTail = true;
  std::fflush(stdout);
  tellFailure();
  tell(Op::Result, Writer().put64(uint64_t(native->result)).put64(result));
  sendUnsent();
  return 0;
}

}  // namespace

}  // namespace tw::worker
