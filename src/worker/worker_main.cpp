// tarnwick-worker: runs one native call of libtarnwickdevice, started by the library for that
// call (--serve), or the calls of one device session (--session), with its socket as descriptor
// 3. It is not meant to be started by hand.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "worker/protocol.h"
#include "worker/settings.h"
#include "worker/worker_env.h"

int main(int argc, char** argv) {
  const bool session = argc == 3 && std::strcmp(argv[1], "--session") == 0;
  if (argc != 3 || (!session && std::strcmp(argv[1], "--serve") != 0)) {
    std::fprintf(stderr, "tarnwick-worker: runs calls of libtarnwickdevice; not for use by hand\n");
    return 2;
  }
  // The caller gone (its VM killed) leaves nothing to work for.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != pid_t(std::atol(argv[2]))) return 70;
  signal(SIGPIPE, SIG_IGN);
  // A write past a file-size limit fails with EFBIG, as in-process, instead of killing the worker.
  signal(SIGXFSZ, SIG_IGN);
  close_range(tw::worker::kWorkerSocketFd + 1, ~0U, 0);
  tw::worker::markInsideWorker();
  if (session) return tw::worker::serveSession(tw::worker::kWorkerSocketFd);
  return tw::worker::serveCall(tw::worker::kWorkerSocketFd);
}
