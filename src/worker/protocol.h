// The framing between a native's calling thread and its worker process: one socket, one reader on
// each side, messages of a 4-byte payload length and a 1-byte operation. The parent checks every
// length, count and handle the worker sends before it acts on it or allocates for it. Descriptors
// go one way only, from the parent to the worker with the reply to a host file step: the parent's
// reader reads with read(2), which takes in no descriptor a worker might send.
//
//   Writer message;
//   message.put64(handle).putText("java/lang/String");  // the handle the worker names it by
//   sendMessage(fd, Op::FindClass, message.bytes());
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tw::worker {

// Raised whenever a message changes meaning, so a worker of another build refuses the call.
inline constexpr uint32_t kProtocolVersion = 5;
// The largest message of a call: a result of the most bytes a native may return (64 MiB, the
// native table's limit) with room for its fields. A longer one is broken, so a worker cannot make
// the calling side buffer more.
inline constexpr uint32_t kMaxPayload = (64u << 20) + (64u << 10);
// The most bytes of one console message; the worker's console buffer is no larger.
inline constexpr uint32_t kMaxConsoleBytes = 1u << 20;
// Console bytes go unanswered, up to this many since the worker's last answer: the calling side
// answers the console message that reaches it, and the worker waits for that answer, so that a
// worker that reads nothing it is sent fills its socket and is ended at the deadline.
inline constexpr uint32_t kConsoleWindow = 64u << 10;
// The most bytes of one text of a failure record (a step, a service, a device path, an address).
inline constexpr uint32_t kMaxFailureText = 4096;
// The worker's end of the socket, where it finds it after exec.
inline constexpr int kWorkerSocketFd = 3;
// While bytes arrive from the device, the worker reports their running total again once this much
// has passed since its last report: bytes that came later are reported no later than the next
// receive after that, or at the call's result. The calling side waits this much beyond the
// deadline, for a report that may still be on its way.
inline constexpr int kDeviceBytesIntervalMs = 250;

enum class Op : uint8_t {
  // parent -> worker
  Call = 1,
  Reply,
  // worker -> parent
  Result,
  Console,      // flushed console bytes: the parent writes and flushes them (kConsoleWindow)
  ConsoleTail,  // what the call left unflushed, just before its result: written, not flushed
  // The requests that make a reference carry first the handle the worker names it by: one above
  // the arguments that names nothing the call holds. The reply is that handle, or 0 for null.
  FindClass,
  GetObjectClass,
  GetMethodID,
  NewStringUTF,
  GetStringUTFChars,
  ReleaseStringUTFChars,
  GetStringUTFLength,
  CallVoidMethod,
  ExceptionCheck,
  GetArrayLength,
  GetByteArrayRegion,
  SetByteArrayRegion,
  NewByteArray,
  NewObjectArray,
  SetObjectArrayElement,
  DeleteLocalRef,
  // worker -> parent: the host file steps (bridge/host_files.h), each on a path or on a folder
  // the call opened; the parent replies with the step's result and errno, and the descriptor of
  // a file it opened for the worker. HostCloseFolder has no reply. A durable copy takes two:
  // HostCreateCopy (the final name's check and the temporary's creation) and HostPublishCopy (the
  // rename and the folder's sync).
  HostExists,
  HostMakeFolder,
  HostSyncFolderHolding,
  HostRemove,
  HostOpenFile,
  HostOpenFolder,
  HostOpenFolderBeneath,
  HostMakeFolderIn,
  HostEntryKind,
  HostCreateCopy,
  HostRemoveEntry,
  HostPublishCopy,
  HostSyncOpenFolder,
  HostCloseFolder,
  DeviceBytes,  // the running total of what the worker received from the device: no reply
  // NewStringUTF and GetObjectClass without a reply: the worker goes on with its handle. Where
  // the reference could not be made, the handle names a failed allocation: a callback on it is
  // not made, and the worker's next answered request reads as the failure (an exception check
  // true, a method lookup null).
  NewStringUTFAhead,
  GetObjectClassAhead,
  // worker -> parent, just before a result: what made the call fail (bridge/failure.h), as the
  // failing step noted it; no reply.
  Failure,
  Last = Failure,
};

class Writer {
 public:
  Writer& put64(uint64_t value);
  Writer& putBytes(const void* data, size_t length);  // its length first
  Writer& putText(const char* text);                  // without its NUL
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

// Reads what a Writer wrote; any read past the end leaves ok() false and yields zeros.
class Reader {
 public:
  explicit Reader(const std::string& bytes) : bytes_(bytes) {}
  uint64_t get64();
  std::string getBytes();
  bool ok() const { return ok_; }
  // True when everything was read and nothing is left over.
  bool finished() const { return ok_ && position_ == bytes_.size(); }

 private:
  const std::string& bytes_;
  size_t position_ = 0;
  bool ok_ = true;
};

// The kinds of a method signature's parameters, one letter each: 'S' for java.lang.String, 'L'
// for every other reference (objects and arrays), else the primitive's letter. False for a
// malformed signature.
bool parameterKinds(const char* signature, std::string* kinds);

// Waits for the socket to become writable; false ends the send as failed (a deadline passed).
using WritableWait = bool (*)(int fd, void* context);

// Sends one message; false when the peer is gone. On a non-blocking socket, wait is called
// whenever the socket is full.
bool sendMessage(int fd, Op op, const std::string& payload, WritableWait wait = nullptr,
                 void* context = nullptr);
// The same with a descriptor for the peer, which keeps its own copy of it.
bool sendMessageWithDescriptor(int fd, Op op, const std::string& payload, int descriptor,
                               WritableWait wait = nullptr, void* context = nullptr);
// One message appended to out, to be sent with others in one write (sendBytes).
void appendMessage(std::string* out, Op op, const std::string& payload);
bool sendBytes(int fd, const std::string& bytes, WritableWait wait = nullptr,
               void* context = nullptr);

enum class Received { Message, Closed, Broken };

// Waits for the socket to become readable; false ends the receive as Broken (a deadline passed).
using ReadableWait = bool (*)(int fd, void* context);

// The one reader of a socket: reads what is there in large pieces and hands out one message at a
// time, so that messages sent together cost one read.
class MessageReader {
 public:
  explicit MessageReader(int fd) : fd_(fd) {}
  // A reader that also takes the descriptors that come with the messages (close-on-exec), into
  // descriptors in the order they came; only the worker's reader takes any.
  MessageReader(int fd, std::vector<int>* descriptors) : fd_(fd), descriptors_(descriptors) {}
  // Closed: the peer closed between messages; Broken: a message cut short, a length over
  // kMaxPayload, an unknown operation, a read error, or wait returned false.
  Received next(Op* op, std::string* payload, ReadableWait wait = nullptr, void* context = nullptr);

 private:
  // Reads more into the buffer: 1 read something, 0 the end of the stream, -1 an error.
  int fill(ReadableWait wait, void* context);

  // One read into the buffer's room, with what descriptors came along when they are taken.
  ssize_t readSome(size_t room);

  int fd_;
  std::vector<int>* descriptors_ = nullptr;
  std::vector<char> buffer_;
  size_t start_ = 0;  // where the next message begins in buffer_
  size_t end_ = 0;    // the end of what was read
};

}  // namespace tw::worker
