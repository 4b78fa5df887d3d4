#include "worker/protocol.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/uio.h>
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

// The descriptor goes with the message's first bytes; the rest, if the socket takes less at once,
// as any message.
bool sendMessageWithDescriptor(int fd, Op op, const std::string& payload, int descriptor,
                               WritableWait wait, void* context) {
  if (payload.size() > kMaxPayload) return false;
  std::string message;
  appendMessage(&message, op, payload);
  iovec bytes{message.data(), message.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof descriptor)] = {};
  msghdr header{};
  header.msg_iov = &bytes;
  header.msg_iovlen = 1;
  header.msg_control = control;
  header.msg_controllen = sizeof control;
  cmsghdr* rights = CMSG_FIRSTHDR(&header);
  rights->cmsg_level = SOL_SOCKET;
  rights->cmsg_type = SCM_RIGHTS;
  rights->cmsg_len = CMSG_LEN(sizeof descriptor);
  std::memcpy(CMSG_DATA(rights), &descriptor, sizeof descriptor);
  ssize_t sent;
  for (;;) {
    sent = sendmsg(fd, &header, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && errno == EAGAIN && wait) {
      if (!wait(fd, context)) return false;
      continue;
    }
    break;
  }
  if (sent <= 0) return false;
  return sendBytes(fd, message.substr(size_t(sent)), wait, context);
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
    const ssize_t got = readSome(buffer_.size() - end_);
    // A socket that waits is non-blocking: a wake-up without data waits again.
    if (got < 0 && (errno == EINTR || (wait && errno == EAGAIN))) continue;
    if (got > 0) end_ += size_t(got);
    return got > 0 ? 1 : got == 0 ? 0 : -1;
  }
}

ssize_t MessageReader::readSome(size_t room) {
  if (!descriptors_) return read(fd_, buffer_.data() + end_, room);
  iovec bytes{buffer_.data() + end_, room};
  // Room for more than the one descriptor a reply carries, so that extra ones reach the taker,
  // which closes them.
  alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))];
  msghdr header{};
  header.msg_iov = &bytes;
  header.msg_iovlen = 1;
  header.msg_control = control;
  header.msg_controllen = sizeof control;
  const ssize_t got = recvmsg(fd_, &header, MSG_CMSG_CLOEXEC);
  if (got < 0) return got;
  for (cmsghdr* rights = CMSG_FIRSTHDR(&header); rights; rights = CMSG_NXTHDR(&header, rights)) {
    if (rights->cmsg_level != SOL_SOCKET || rights->cmsg_type != SCM_RIGHTS) continue;
    const size_t count = (rights->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int descriptor;
      std::memcpy(&descriptor, CMSG_DATA(rights) + i * sizeof(int), sizeof descriptor);
      descriptors_->push_back(descriptor);
    }
  }
  return got;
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
