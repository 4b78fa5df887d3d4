#include "worker/protocol.h"

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace tw::worker {
namespace {

constexpr size_t kHeaderSize = 5;

// Reads exactly length bytes. 0: done; 1: the stream ended before the first byte; -1: error, a
// short read or a refused wait.
int readExact(int fd, char* buffer, size_t length, ReadableWait wait, void* context) {
  size_t done = 0;
  while (done < length) {
    if (wait && !wait(fd, context)) return -1;
    const ssize_t got = read(fd, buffer + done, length - done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    if (got == 0) return done == 0 ? 1 : -1;
    done += size_t(got);
  }
  return 0;
}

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
    kinds->push_back(*signature == '[' || *signature == 'L' ? 'L' : *signature);
    signature = type + 1;
  }
  return *signature == ')';
}

bool sendMessage(int fd, Op op, const std::string& payload) {
  if (payload.size() > kMaxPayload) return false;
  std::string message(kHeaderSize, '\0');
  const uint32_t length = uint32_t(payload.size());
  std::memcpy(&message[0], &length, sizeof length);
  message[4] = char(op);
  message += payload;
  size_t done = 0;
  while (done < message.size()) {
    const ssize_t sent = send(fd, message.data() + done, message.size() - done, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    done += size_t(sent);
  }
  return true;
}

Received receiveMessage(int fd, Op* op, std::string* payload, ReadableWait wait, void* context) {
  char header[kHeaderSize];
  const int began = readExact(fd, header, sizeof header, wait, context);
  if (began != 0) return began == 1 ? Received::Closed : Received::Broken;
  uint32_t length = 0;
  std::memcpy(&length, header, sizeof length);
  const auto code = uint8_t(header[4]);
  if (length > kMaxPayload || code < uint8_t(Op::Call) || code > uint8_t(Op::Last)) {
    return Received::Broken;
  }
  *op = Op(code);
  payload->assign(length, '\0');
  if (length > 0 && readExact(fd, &(*payload)[0], length, wait, context) != 0) {
    return Received::Broken;
  }
  return Received::Message;
}

}  // namespace tw::worker
