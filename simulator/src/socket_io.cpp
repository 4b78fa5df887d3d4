#include "socket_io.h"

#include <sys/socket.h>

#include <cerrno>

namespace devicesim {

bool read_exact_fd(int fd, void* buffer, size_t length) {
  auto* bytes = static_cast<char*>(buffer);
  size_t done = 0;
  while (done < length) {
    ssize_t got = recv(fd, bytes + done, length - done, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

size_t read_some_fd(int fd, void* buffer, size_t length) {
  for (;;) {
    ssize_t got = recv(fd, buffer, length, 0);
    if (got < 0 && errno == EINTR) continue;
    return got > 0 ? static_cast<size_t>(got) : 0;
  }
}

bool write_all_fd(int fd, const void* data, size_t length) {
  const auto* bytes = static_cast<const char*>(data);
  size_t done = 0;
  while (done < length) {
    ssize_t sent = send(fd, bytes + done, length - done, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    done += static_cast<size_t>(sent);
  }
  return true;
}

void drain_until_closed(int fd) {
  char discarded[4096];
  while (read_some_fd(fd, discarded, sizeof discarded) > 0) {
  }
}

}  // namespace devicesim
