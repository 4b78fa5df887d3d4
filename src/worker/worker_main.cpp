// tarnwick-worker: runs one native call of libtarnwickdevice, started by the library for that
// call (--serve), or the calls of one device session (--session), with its socket as descriptor
// 3; or forks a fresh worker for each call (--fork-server, worker/fork_server.h). It is not meant
// to be started by hand. The library has confined it before its first instruction
// (worker/confinement.h) and tied a call's worker to the calling thread.
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "worker/fork_server.h"
#include "worker/protocol.h"
#include "worker/settings.h"
#include "worker/worker_env.h"

namespace {

// A session outlives the thread that opened it, so its worker watches the calling process itself
// (the VM): when that is gone there is nothing left to work for. False when the watch cannot begin.
bool endWithProcess(pid_t caller) {
  const int process = int(syscall(SYS_pidfd_open, caller, 0));
  if (process < 0) return false;
  std::thread([process] {
    pollfd ended{process, POLLIN, 0};
    while (poll(&ended, 1, -1) < 0 && errno == EINTR) {
    }
    _exit(0);
  }).detach();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const bool session = argc == 3 && std::strcmp(argv[1], "--session") == 0;
  const bool forkServer = argc == 3 && std::strcmp(argv[1], "--fork-server") == 0;
  if (argc != 3 || (!session && !forkServer && std::strcmp(argv[1], "--serve") != 0)) {
    std::fprintf(stderr, "tarnwick-worker: runs calls of libtarnwickdevice; not for use by hand\n");
    return 2;
  }
  close_range(tw::worker::kWorkerSocketFd + 1, ~0U, 0);
  const pid_t caller = pid_t(std::atol(argv[2]));
  if (session && !endWithProcess(caller)) return 70;
  // Checked after the watch began: a caller gone before it leaves this worker another parent.
  if (getppid() != caller) return 70;
  // As the library's start sets them, for a worker started otherwise: a write past a file-size
  // limit fails with EFBIG, as in-process, instead of killing the worker.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
  tw::worker::markInsideWorker();
  if (session) return tw::worker::serveSession(tw::worker::kWorkerSocketFd);
  if (forkServer) return tw::worker::serveForks(caller);
  return tw::worker::serveCall(tw::worker::kWorkerSocketFd);
}
