// The framing between a native's calling thread and its worker process: one socket, one reader on
// each side, messages of a 4-byte payload length and a 1-byte operation. The parent checks every
// length, count and handle the worker sends before it acts on it or allocates for it.
//
//   Writer message;
//   message.put64(handle).putText("java/lang/String");
//   sendMessage(fd, Op::FindClass, message.bytes());
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tw::worker {

// Raised whenever a message changes meaning, so a worker of another build refuses the call.
inline constexpr uint32_t kProtocolVersion = 1;
// The largest message of a call: a result of the most bytes a native may return (64 MiB, the
// native table's limit) with room for its fields. A longer one is broken, so a worker cannot make
// the calling side buffer more.
inline constexpr uint32_t kMaxPayload = (64u << 20) + (64u << 10);
// The most bytes of one console message; the worker's console buffer is no larger.
inline constexpr uint32_t kMaxConsoleBytes = 1u << 20;
// The worker's end of the socket, where it finds it after exec.
inline constexpr int kWorkerSocketFd = 3;

enum class Op : uint8_t {
  // parent -> worker
  Call = 1,
  Reply,
  // worker -> parent
  Result,
  Console,      // flushed console bytes: the parent writes and flushes them, then replies
  ConsoleTail,  // what the call left unflushed, just before its result: written, not flushed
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
  Last = DeleteLocalRef,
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

// Blocking send of one message; false when the peer is gone.
bool sendMessage(int fd, Op op, const std::string& payload);
// One message appended to out, to be sent with others in one write (sendBytes).
void appendMessage(std::string* out, Op op, const std::string& payload);
bool sendBytes(int fd, const std::string& bytes);

enum class Received { Message, Closed, Broken };

// Waits for the socket to become readable; false ends the receive as Broken (a deadline passed).
using ReadableWait = bool (*)(int fd, void* context);

// The one reader of a socket: reads what is there in large pieces and hands out one message at a
// time, so that messages sent together cost one read.
class MessageReader {
 public:
  explicit MessageReader(int fd) : fd_(fd) {}
  // Closed: the peer closed between messages; Broken: a message cut short, a length over
  // kMaxPayload, an unknown operation, a read error, or wait returned false.
  Received next(Op* op, std::string* payload, ReadableWait wait = nullptr, void* context = nullptr);

 private:
  // Reads more into the buffer: 1 read something, 0 the end of the stream, -1 an error.
  int fill(ReadableWait wait, void* context);

  int fd_;
  std::vector<char> buffer_;
  size_t start_ = 0;  // where the next message begins in buffer_
  size_t end_ = 0;    // the end of what was read
};

}  // namespace tw::worker
