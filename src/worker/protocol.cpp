#include "worker/protocol.h"

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace tw::worker {
namespace {

constexpr size_t kHeaderSize = 5;
constexpr size_t kReadSize = 64 * 1024;

}  // namespace

Writer& Writer::put64(uint64_t value) {
  bytes_.append(reinterpret_cast<const char*>(&value), sizeof value);
  return *this;
}

Writer& Writer::putBytes(const void* data, size_t length) {
  put64(length);
  bytes_.append(static_cast<const char*>(data), length);
  return *this;
}

Writer& Writer::putText(const char* text) { return putBytes(text, std::strlen(text)); }

uint64_t Reader::get64() {
  uint64_t value = 0;
  if (!ok_ || bytes_.size() - position_ < sizeof value) {
    ok_ = false;
    return 0;
  }
  std::memcpy(&value, bytes_.data() + position_, sizeof value);
  position_ += sizeof value;
  return value;
}

std::string Reader::getBytes() {
  const uint64_t length = get64();
  if (!ok_ || bytes_.size() - position_ < length) {
    ok_ = false;
    return {};
  }
  std::string bytes = bytes_.substr(position_, size_t(length));
  position_ += size_t(length);
  return bytes;
}

bool parameterKinds(const char* signature, std::string* kinds) {
  kinds->clear();
  if (*signature++ != '(') return false;
  while (*signature && *signature != ')') {
    const char* type = signature;
    while (*type == '[') ++type;
    if (*type == 'L') {
      type = std::strchr(type, ';');
      if (!type) return false;
    } else if (!std::strchr("ZBCSIJFD", *type) || !*type) {
      return false;
    }
    const bool reference = *signature == '[' || *signature == 'L';
    const bool string = std::strncmp(signature, "Ljava/lang/String;", 18) == 0;
    kinds->push_back(string ? 'S' : reference ? 'L' : *signature);
    signature = type + 1;
  }
  return *signature == ')';
}

void appendMessage(std::string* out, Op op, const std::string& payload) {
  const uint32_t length = uint32_t(payload.size());
  out->append(reinterpret_cast<const char*>(&length), sizeof length);
  out->push_back(char(op));
  out->append(payload);
}

bool sendBytes(int fd, const std::string& bytes, WritableWait wait, void* context) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t sent = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && errno == EAGAIN && wait) {
      if (!wait(fd, context)) return false;
      continue;
    }
    if (sent <= 0) return false;
    done += size_t(sent);
  }
  return true;
}

bool sendMessage(int fd, Op op, const std::string& payload, WritableWait wait, void* context) {
  if (payload.size() > kMaxPayload) return false;
  std::string message;
  appendMessage(&message, op, payload);
  return sendBytes(fd, message, wait, context);
}

int MessageReader::fill(ReadableWait wait, void* context) {
  if (start_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  // Grown only when short of room, so a read does not first clear the piece it reads into: a
  // walk's callbacks make two small reads a directory.
  if (buffer_.size() - end_ < kReadSize) buffer_.resize(end_ + kReadSize);
  for (;;) {
    if (wait && !wait(fd_, context)) return -1;
    const ssize_t got = read(fd_, buffer_.data() + end_, buffer_.size() - end_);
    // A socket that waits is non-blocking: a wake-up without data waits again.
    if (got < 0 && (errno == EINTR || (wait && errno == EAGAIN))) continue;
    if (got > 0) end_ += size_t(got);
    return got > 0 ? 1 : got == 0 ? 0 : -1;
  }
}

Received MessageReader::next(Op* op, std::string* payload, ReadableWait wait, void* context) {
  while (end_ - start_ < kHeaderSize) {
    const int filled = fill(wait, context);
    if (filled == 0 && end_ == start_) return Received::Closed;
    if (filled <= 0) return Received::Broken;
  }
  uint32_t length = 0;
  std::memcpy(&length, buffer_.data() + start_, sizeof length);
  const auto code = uint8_t(buffer_[start_ + 4]);
  if (length > kMaxPayload || code < uint8_t(Op::Call) || code > uint8_t(Op::Last)) {
    return Received::Broken;
  }
  while (end_ - start_ - kHeaderSize < length) {
    if (fill(wait, context) <= 0) return Received::Broken;
  }
  *op = Op(code);
  payload->assign(buffer_.data() + start_ + kHeaderSize, length);
  start_ += kHeaderSize + length;
  return Received::Message;
}

}  // namespace tw::worker
