// A worker that can write nowhere: started by the library in place of tarnwick-worker
// (TARNWICK_WORKER), it takes from itself with Landlock every right to change the file system
// (reading and running programs stay), makes sure a file can no longer be made, and runs the real
// worker in its place with the same arguments and socket.
#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

// Landlock's third version, which older kernel headers lack.
#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)
#endif

namespace {

// Distinct from the worker's own statuses (70 to 72).
constexpr int kNoLandlock = 80;
constexpr int kNotConfined = 81;

uint64_t writeRights(long abi) {
  uint64_t rights = LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR |
                    LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_MAKE_CHAR |
                    LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
                    LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO |
                    LANDLOCK_ACCESS_FS_MAKE_BLOCK | LANDLOCK_ACCESS_FS_MAKE_SYM;
  if (abi >= 2) rights |= LANDLOCK_ACCESS_FS_REFER;
  if (abi >= 3) rights |= LANDLOCK_ACCESS_FS_TRUNCATE;
  return rights;
}

bool confine() {
  const long abi =
      syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  if (abi < 1) return false;
  landlock_ruleset_attr attributes{};
  attributes.handled_access_fs = writeRights(abi);
  const int ruleset = int(syscall(SYS_landlock_create_ruleset, &attributes, sizeof attributes, 0));
  if (ruleset < 0) return false;
  const bool restricted = prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
                          syscall(SYS_landlock_restrict_self, ruleset, 0) == 0;
  close(ruleset);
  return restricted;
}

// A file made in the temporary folder would mean the worker could write after all.
bool canMakeAFile() {
  const char* folder = std::getenv("TMPDIR");
  const std::string probe = std::string(folder && *folder ? folder : "/tmp") +
                            "/tw-confined-probe-" + std::to_string(getpid());
  const int made = open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (made < 0) return false;
  close(made);
  unlink(probe.c_str());
  return true;
}

}  // namespace

int main(int, char** argv) {
  if (!confine()) {
    std::perror("tw_confined_worker: Landlock");
    return kNoLandlock;
  }
  if (canMakeAFile()) return kNotConfined;
  argv[0] = const_cast<char*>(TW_REAL_WORKER);
  execv(TW_REAL_WORKER, argv);
  std::perror("tw_confined_worker: " TW_REAL_WORKER);
  return 127;
}
