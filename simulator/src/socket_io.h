// Blocking socket I/O that survives a vanished peer.
#pragma once

#include <cstddef>

namespace devicesim {

bool read_exact_fd(int fd, void* buffer, size_t length);   // false at end of stream or error
size_t read_some_fd(int fd, void* buffer, size_t length);  // 0 at end of stream or error
// One send call for the whole buffer where the kernel allows it, with MSG_NOSIGNAL so a closed
// peer yields false instead of SIGPIPE.
bool write_all_fd(int fd, const void* data, size_t length);
// Reads and drops whatever the peer sends until it closes (or the socket is shut down).
void drain_until_closed(int fd);

}  // namespace devicesim
