#include "worker/confinement.h"

#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <linux/landlock.h>
#include <linux/seccomp.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

// Debian 12's headers know Landlock up to ABI 2; the running kernel may know more.
#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)
#endif
#ifndef LANDLOCK_ACCESS_FS_IOCTL_DEV
#define LANDLOCK_ACCESS_FS_IOCTL_DEV (1ULL << 15)
#endif
#ifndef LANDLOCK_ACCESS_FS_RESOLVE_UNIX
#define LANDLOCK_ACCESS_FS_RESOLVE_UNIX (1ULL << 16)
#endif
#ifndef LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET
#define LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET (1ULL << 0)
#endif
#ifndef LANDLOCK_SCOPE_SIGNAL
#define LANDLOCK_SCOPE_SIGNAL (1ULL << 1)
#endif

namespace tw::worker {
namespace {

// landlock_ruleset_attr as ABI 6 has it; a kernel of a lower ABI takes it when the fields it does
// not know are zero.
struct RulesetAttributes {
  uint64_t handledAccessFs;
  uint64_t handledAccessNet;  // never handled: usbmuxd may be reached over TCP
  uint64_t scoped;
};

constexpr uint64_t kRead = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;
constexpr uint64_t kReadFileAndExecute = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_EXECUTE;
// What callgrind needs beneath the benchmark's dump folder: its output files, made afresh.
constexpr uint64_t kWriteFiles = kRead | LANDLOCK_ACCESS_FS_WRITE_FILE |
                                 LANDLOCK_ACCESS_FS_MAKE_REG | LANDLOCK_ACCESS_FS_REMOVE_FILE |
                                 LANDLOCK_ACCESS_FS_TRUNCATE;

// The ABI from which on Landlock handles each right or scope.
constexpr int kAbiRefer = 2, kAbiTruncate = 3, kAbiIoctlDev = 5, kAbiScopes = 6,
              kAbiResolveUnix = 9;

uint64_t handledAccess(int abi) {
  uint64_t rights = (LANDLOCK_ACCESS_FS_MAKE_SYM << 1) - 1;  // ABI 1: execute to make_sym
  if (abi >= kAbiRefer) rights |= LANDLOCK_ACCESS_FS_REFER;
  if (abi >= kAbiTruncate) rights |= LANDLOCK_ACCESS_FS_TRUNCATE;
  if (abi >= kAbiIoctlDev) rights |= LANDLOCK_ACCESS_FS_IOCTL_DEV;
  if (abi >= kAbiResolveUnix) rights |= LANDLOCK_ACCESS_FS_RESOLVE_UNIX;
  return rights;
}

uint64_t scopes(int abi) {
  return abi >= kAbiScopes ? LANDLOCK_SCOPE_SIGNAL | LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET : 0;
}

int runningLandlockAbi() {
  static const int abi = [] {
    const long version =
        syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    return version < 0 ? 0 : int(version);
  }();
  return abi;
}

bool seccompFiltersAvailable() {
  static const bool available = [] {
    uint32_t action = SECCOMP_RET_ERRNO;
    return syscall(SYS_seccomp, SECCOMP_GET_ACTION_AVAIL, 0, &action) == 0;
  }();
  return available;
}

// What seccomp refuses beside the terminal input, which it refuses on every kernel.
struct Coverage {
  bool signals;     // Landlock does not scope them
  bool ptrace;      // no Landlock, which refuses ptrace outside its domain
  bool truncation;  // Landlock does not handle truncate
  bool operator<(const Coverage& other) const {
    return std::tie(signals, ptrace, truncation) <
           std::tie(other.signals, other.ptrace, other.truncation);
  }
};

Coverage coverageFor(int abi) { return {abi < kAbiScopes, abi == 0, abi < kAbiTruncate}; }

// The sanitizers' LeakSanitizer ptraces the worker's own threads; Landlock, where there is one,
// still keeps it inside the worker.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kPtraceNeeded = true;
#else
constexpr bool kPtraceNeeded = false;
#endif

// Stands for the worker's pid in the filter until the child, which alone knows it, patches it in.
// Above any pid the kernel gives (at most 2^22).
constexpr uint32_t kPidPlaceholder = 0x7e3a91c5;

// --- seccomp --------------------------------------------------------------------------------

bool refuse(scmp_filter_ctx filter, int call, std::initializer_list<scmp_arg_cmp> conditions) {
  return seccomp_rule_add_array(filter, SCMP_ACT_ERRNO(EPERM), call, unsigned(conditions.size()),
                                conditions.begin()) == 0;
}

// The kernel reads an ioctl's request as 32 bits, whatever the register's upper half holds.
bool refuseTerminalInput(scmp_filter_ctx filter) {
  return refuse(filter, SCMP_SYS(ioctl), {SCMP_A1(SCMP_CMP_MASKED_EQ, 0xffffffff, TIOCSTI)}) &&
         refuse(filter, SCMP_SYS(ioctl), {SCMP_A1(SCMP_CMP_MASKED_EQ, 0xffffffff, TIOCLINUX)});
}

// A signal only to the worker itself: raise() and abort() (tgkill of its own pid) still end it.
// Any pid but its own, 0 and negative ones (process groups) included, is refused.
bool refuseSignalsToOthers(scmp_filter_ctx filter) {
  for (const int call :
       {SCMP_SYS(kill), SCMP_SYS(tgkill), SCMP_SYS(rt_sigqueueinfo), SCMP_SYS(rt_tgsigqueueinfo)}) {
    if (!refuse(filter, call, {SCMP_A0(SCMP_CMP_NE, kPidPlaceholder)})) return false;
  }
  // Their targets (a thread id, a pidfd) cannot be told apart in a filter.
  return refuse(filter, SCMP_SYS(tkill), {}) && refuse(filter, SCMP_SYS(pidfd_send_signal), {});
}

bool refuseTracing(scmp_filter_ctx filter) {
  if (!kPtraceNeeded && !refuse(filter, SCMP_SYS(ptrace), {})) return false;
  return refuse(filter, SCMP_SYS(process_vm_readv), {}) &&
         refuse(filter, SCMP_SYS(process_vm_writev), {});
}

// Writes are refused by Landlock on every ABI; truncation from ABI 3 on.
bool refuseTruncation(scmp_filter_ctx filter) {
  return refuse(filter, SCMP_SYS(truncate), {}) && refuse(filter, SCMP_SYS(creat), {}) &&
         refuse(filter, SCMP_SYS(open), {SCMP_A1(SCMP_CMP_MASKED_EQ, O_TRUNC, O_TRUNC)}) &&
         refuse(filter, SCMP_SYS(openat), {SCMP_A2(SCMP_CMP_MASKED_EQ, O_TRUNC, O_TRUNC)}) &&
         refuse(filter, SCMP_SYS(openat2), {});  // its flags are behind a pointer
}

// libseccomp writes the program to a descriptor: a memory file, read back.
bool exportProgram(scmp_filter_ctx filter, std::vector<sock_filter>* program) {
  const int file = memfd_create("tarnwick-seccomp", MFD_CLOEXEC);
  if (file < 0) return false;
  bool exported = seccomp_export_bpf(filter, file) == 0;
  const off_t size = lseek(file, 0, SEEK_END);
  exported = exported && size > 0 && size % sizeof(sock_filter) == 0;
  if (exported) {
    program->resize(size_t(size) / sizeof(sock_filter));
    exported = pread(file, program->data(), size_t(size), 0) == size;
  }
  close(file);
  return exported;
}

std::vector<sock_filter> buildFilter(Coverage coverage) {
  std::vector<sock_filter> program;
  scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
  if (!filter) return program;
  const bool built = refuseTerminalInput(filter) &&
                     (!coverage.signals || refuseSignalsToOthers(filter)) &&
                     (!coverage.ptrace || refuseTracing(filter)) &&
                     (!coverage.truncation || refuseTruncation(filter));
  if (!built || !exportProgram(filter, &program)) program.clear();
  seccomp_release(filter);
  return program;
}

// Built once for each coverage a process asks for; empty when libseccomp could not build it.
std::vector<sock_filter> filterFor(Coverage coverage) {
  static std::mutex lock;
  static std::map<Coverage, std::vector<sock_filter>> built;
  std::lock_guard<std::mutex> held(lock);
  auto found = built.find(coverage);
  if (found == built.end()) found = built.emplace(coverage, buildFilter(coverage)).first;
  return found->second;
}

// --- Landlock's rules -----------------------------------------------------------------------

// The system's library and configuration folders: /usr, /etc, and /lib* as this system has them.
const std::vector<std::string>& systemFolders() {
  static const std::vector<std::string> folders = [] {
    std::vector<std::string> found = {"/usr", "/etc"};
    if (DIR* root = opendir("/")) {
      while (const dirent* entry = readdir(root)) {
        if (std::strncmp(entry->d_name, "lib", 3) == 0)
          found.push_back("/" + std::string(entry->d_name));
      }
      closedir(root);
    }
    return found;
  }();
  return folders;
}

// Where a stand-in's interpreter may be besides: /bin and /sbin where they are folders of their
// own.
const std::vector<std::string>& standInFolders() {
  static const std::vector<std::string> folders = [] {
    std::vector<std::string> found = systemFolders();
    found.insert(found.end(), {"/bin", "/sbin"});
    return found;
  }();
  return folders;
}

// The ELF interpreter that the worker's file names (PT_INTERP), or "" for a static program.
std::string interpreterOf(int file) {
  Elf64_Ehdr header;
  if (pread(file, &header, sizeof header, 0) != sizeof header) return "";
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
      header.e_phentsize != sizeof(Elf64_Phdr)) {
    return "";
  }
  for (unsigned i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr segment;
    const off_t at = off_t(header.e_phoff + i * sizeof segment);
    if (pread(file, &segment, sizeof segment, at) != sizeof segment) return "";
    if (segment.p_type != PT_INTERP || segment.p_filesz == 0 || segment.p_filesz > 4096) continue;
    std::string path(segment.p_filesz, '\0');
    if (pread(file, path.data(), path.size(), off_t(segment.p_offset)) != ssize_t(path.size())) {
      return "";
    }
    return path.c_str();  // up to its terminating zero
  }
  return "";
}

thread_local const char* workersUsbmuxdAddress = nullptr;

// The path of usbmuxd's socket as the device stack will connect to it; "" for TCP.
std::string usbmuxdSocket() {
  const char* address =
      workersUsbmuxdAddress ? workersUsbmuxdAddress : std::getenv("USBMUXD_SOCKET_ADDRESS");
  if (!address || !*address) return "/var/run/usbmuxd";  // libusbmuxd's own default
  if (std::strncmp(address, "UNIX:", 5) == 0) return address + 5;
  return "";
}

struct BenchmarkAllowance {
  std::string readable;
  std::string writable;
};

std::mutex benchmarkLock;
BenchmarkAllowance benchmarkAllowance;

BenchmarkAllowance benchmarkAllowanceNow() {
  std::lock_guard<std::mutex> held(benchmarkLock);
  return benchmarkAllowance;
}

class Ruleset {
 public:
  Ruleset(int fd, uint64_t handled) : fd_(fd), handled_(handled) {}

  // A path that does not exist (usbmuxd not running, a missing stand-in) gets no rule: the
  // call then fails as it would unconfined.
  bool allow(const std::string& path, uint64_t access) {
    const int target = open(path.c_str(), O_PATH | O_CLOEXEC);
    if (target < 0) return errno == ENOENT || errno == ENOTDIR || errno == EACCES;
    struct stat status {};
    if (fstat(target, &status) == 0 && !S_ISDIR(status.st_mode))
      access &= ~LANDLOCK_ACCESS_FS_READ_DIR;
    const bool added = allowOpen(target, access);
    close(target);
    return added;
  }

  // The file an open descriptor names, whatever its path names by now.
  bool allowOpen(int target, uint64_t access) {
    landlock_path_beneath_attr rule{access & handled_, target};
    return rule.allowed_access == 0 ||
           syscall(SYS_landlock_add_rule, fd_, LANDLOCK_RULE_PATH_BENEATH, &rule, 0) == 0;
  }

 private:
  int fd_;
  uint64_t handled_;
};

bool addRules(Ruleset& rules, const WorkerFile& program, int abi) {
  const std::vector<std::string>& folders = program.standIn ? standInFolders() : systemFolders();
  const uint64_t folderAccess = program.standIn ? kRead | LANDLOCK_ACCESS_FS_EXECUTE : kRead;
  for (const std::string& folder : folders) {
    if (!rules.allow(folder, folderAccess)) return false;
  }
  // The library's own worker runs from the descriptor it checked: that file, not the path's.
  const bool allowed = program.descriptor >= 0
                           ? rules.allowOpen(program.descriptor, kReadFileAndExecute)
                           : rules.allow(program.path, kReadFileAndExecute);
  if (!allowed) return false;
  if (program.descriptor >= 0) {
    const std::string interpreter = interpreterOf(program.descriptor);
    if (!interpreter.empty() && !rules.allow(interpreter, kReadFileAndExecute)) return false;
  }
  const std::string socket = usbmuxdSocket();
  if (abi >= kAbiResolveUnix && !socket.empty() &&
      !rules.allow(socket, LANDLOCK_ACCESS_FS_RESOLVE_UNIX)) {
    return false;
  }
  const BenchmarkAllowance bench = benchmarkAllowanceNow();
  return (bench.readable.empty() || rules.allow(bench.readable, kRead)) &&
         (bench.writable.empty() || rules.allow(bench.writable, kWriteFiles));
}

// The child puts its own descriptors on 0 to 3 before it enters the ruleset.
int clearOfChildsOwn(int fd) {
  constexpr int kFirstFree = 4;
  if (fd >= kFirstFree) return fd;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, kFirstFree);
  close(fd);
  return moved;
}

// --- the child's raw steps ------------------------------------------------------------------

TW_CHILD_CODE int lastError() { return errno ? errno : EPERM; }

// The worker's own /proc/<pid>, which the sanitizers read (maps, environ...); opened in the
// child, whose /proc/self it is.
TW_CHILD_CODE int allowOwnProc(int ruleset, uint64_t access) {
  const long proc = syscall(SYS_openat, AT_FDCWD, "/proc/self", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0) return lastError();
  landlock_path_beneath_attr rule{access, int(proc)};
  const long added = syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0);
  const int error = added == 0 ? 0 : lastError();
  syscall(SYS_close, proc);
  return error;
}

TW_CHILD_CODE void patchPid(sock_filter* program, size_t length, uint32_t pid) {
  for (size_t i = 0; i < length; ++i) {
    if (program[i].code == (BPF_JMP | BPF_JEQ | BPF_K) && program[i].k == kPidPlaceholder) {
      program[i].k = pid;
    }
  }
}

}  // namespace

Confinement::~Confinement() {
  if (ruleset_ >= 0) close(ruleset_);
}

int landlockAbiInForce() {
  int abi = runningLandlockAbi();
  if (const char* limit = std::getenv("TARNWICK_LANDLOCK_ABI_LIMIT"); limit && *limit) {
    char* end = nullptr;
    const long value = std::strtol(limit, &end, 10);
    if (*end == '\0' && value >= 1) abi = std::min(abi, int(value));
  }
  return abi;
}

bool Confinement::prepareLandlock(const WorkerFile& program, int abi, Confined whose,
                                  std::string* error) {
  uint64_t handled = handledAccess(abi);
  if (whose == Confined::ForkServer) handled &= ~LANDLOCK_ACCESS_FS_RESOLVE_UNIX;
  const RulesetAttributes attributes{handled, 0, scopes(abi)};
  const long ruleset = syscall(SYS_landlock_create_ruleset, &attributes, sizeof attributes, 0);
  if (ruleset < 0) {
    *error = std::string("its Landlock ruleset: ") + std::strerror(errno);
    return false;
  }
  ruleset_ = clearOfChildsOwn(int(ruleset));
  if (ruleset_ < 0) {
    *error = std::string("its Landlock ruleset: ") + std::strerror(errno);
    return false;
  }
  procAccess_ = kRead;
  Ruleset rules(ruleset_, attributes.handledAccessFs);
  if (!addRules(rules, program, abi) ||
      (whose == Confined::ForkServer && !rules.allow("/proc", kRead))) {
    *error = std::string("a Landlock rule: ") + std::strerror(errno);
    return false;
  }
  return true;
}

bool Confinement::prepareSeccomp(int abi, Confined whose, std::string* error) {
  if (!seccompFiltersAvailable()) return true;
  Coverage coverage = coverageFor(abi);
  if (whose == Confined::ForkServer) coverage.signals = false;
  filter_ = filterFor(coverage);
  if (filter_.empty()) {
    *error = "its seccomp filter could not be built";
    return false;
  }
  program_ = filter_.data();
  programLength_ = filter_.size();
  return true;
}

WorkersReachUsbmuxdAt::WorkersReachUsbmuxdAt(const char* address)
    : previous_(workersUsbmuxdAddress) {
  if (address) workersUsbmuxdAddress = address;
}

WorkersReachUsbmuxdAt::~WorkersReachUsbmuxdAt() { workersUsbmuxdAddress = previous_; }

bool Confinement::prepare(const WorkerFile& program, std::string* error, Confined whose) {
  const int abi = landlockAbiInForce();
  if (abi > 0 && !prepareLandlock(program, abi, whose, error)) return false;
  return prepareSeccomp(abi, whose, error);
}

bool Confinement::adopt(int ruleset, std::string* error) {
  ruleset_ = ruleset;
  procAccess_ = kRead;
  const int abi = landlockAbiInForce();
  if (abi > 0 && ruleset_ < 0) {
    *error = "no Landlock ruleset came with the call";
    return false;
  }
  return prepareSeccomp(abi, Confined::Worker, error);
}

TW_CHILD_CODE int Confinement::enterLandlock() {
  if (ruleset_ < 0) return 0;
  if (const int error = allowOwnProc(ruleset_, procAccess_)) return error;
  return syscall(SYS_landlock_restrict_self, ruleset_, 0) == 0 ? 0 : lastError();
}

TW_CHILD_CODE int Confinement::enterSeccomp() {
  if (!program_) return 0;
  patchPid(program_, programLength_, uint32_t(syscall(SYS_getpid)));
  const sock_fprog filter{static_cast<unsigned short>(programLength_), program_};
  return syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter) == 0 ? 0 : lastError();
}

TW_CHILD_CODE int Confinement::enter() {
  if (syscall(SYS_prctl, PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return lastError();
  if (const int error = enterLandlock()) return error;
  return enterSeccomp();
}

void prepareWorkerFilter() {
  if (seccompFiltersAvailable()) filterFor(coverageFor(landlockAbiInForce()));
}

std::string confinementLayers() {
  const int abi = landlockAbiInForce();
  std::string layers = "no_new_privs";
  if (abi > 0) {
    layers += ", landlock ABI " + std::to_string(abi);
    if (abi >= kAbiScopes) layers += " (signals scoped)";
  }
  if (seccompFiltersAvailable()) {
    const Coverage coverage = coverageFor(abi);
    layers += ", seccomp (terminal input";
    if (coverage.signals) layers += ", signals";
    if (coverage.ptrace) layers += kPtraceNeeded ? ", process_vm" : ", ptrace, process_vm";
    if (coverage.truncation) layers += ", truncation";
    layers += ")";
  }
  return layers;
}

void allowCallgrindOfWorkers(const std::string& builtWorker, const std::string& dumpFolder) {
  std::lock_guard<std::mutex> held(benchmarkLock);
  benchmarkAllowance = {builtWorker, dumpFolder};
}

}  // namespace tw::worker
