// The crash sweep: the transfer runs in a child process that is killed (SIGKILL) at the k-th
// device request, and at the k-th step it takes on the host (a file or folder created, opened,
// written, synced, closed, renamed or removed), for every k. After every kill each archive is
// still on the device or whole under its final name on the host, no final name holds a part of a
// file, and the next transfer into the same folder brings the rest over whatever the killed one
// left behind. Then what a copy leaves when it fails, and the order of sync and removal.
//
// The children are forked by a starter process that exists before any thread does. The host steps
// are counted through the linker (--wrap for this executable only): the natives' calls reach the
// wrappers below, which kill the process at the chosen one.
#include <DeviceBattery.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/openat2.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "fake_jvm.h"
#include "support/crash_reports.h"
#include "support/stdout_capture.h"
#include "support/virtual_device.h"
#include "transfer_harness.h"

namespace {

bool counting = false;  // only the transfer's own steps count
int hostSteps = 0;
int killAtHostStep = 0;  // 0: none
std::mutex stepsMutex;
std::vector<std::string>* stepLog = nullptr;  // when set, each step by name

// Counts one host step, and ends the process there when it is the chosen one.
void step(const std::string& what) {
  if (!counting) return;
  if (stepLog) {
    std::lock_guard<std::mutex> lock(stepsMutex);
    stepLog->push_back(what);
  }
  if (++hostSteps == killAtHostStep) raise(SIGKILL);
}

bool isFolder(int fd) {
  struct stat status;
  return fstat(fd, &status) == 0 && S_ISDIR(status.st_mode);
}

}  // namespace

extern "C" {
int __real_open(const char* path, int flags, ...);
int __real_openat(int directory, const char* path, int flags, ...);
ssize_t __real_write(int fd, const void* data, size_t size);
int __real_close(int fd);
int __real_fsync(int fd);
int __real_renameat(int from, const char* oldName, int to, const char* newName);
int __real_unlinkat(int directory, const char* name, int flags);
int __real_mkdir(const char* path, mode_t mode);
int __real_mkdirat(int directory, const char* name, mode_t mode);
long __real_syscall(long number, long a, long b, long c, long d, long e, long f);

int __wrap_open(const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = (flags & O_CREAT) ? mode_t(va_arg(arguments, unsigned)) : 0;
  va_end(arguments);
  step("open " + std::string(path));
  return __real_open(path, flags, mode);
}

int __wrap_openat(int directory, const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = (flags & O_CREAT) ? mode_t(va_arg(arguments, unsigned)) : 0;
  va_end(arguments);
  step(((flags & O_CREAT) ? "create " : "open ") + std::string(path));
  return __real_openat(directory, path, flags, mode);
}

// The chosen write is torn: half of it reaches the file before the process dies.
ssize_t __wrap_write(int fd, const void* data, size_t size) {
  if (counting && hostSteps + 1 == killAtHostStep) __real_write(fd, data, size / 2);
  step("write");
  return __real_write(fd, data, size);
}

int __wrap_close(int fd) {
  step("close");
  return __real_close(fd);
}

int __wrap_fsync(int fd) {
  step(isFolder(fd) ? "sync folder" : "sync file");
  return __real_fsync(fd);
}

int __wrap_renameat(int from, const char* oldName, int to, const char* newName) {
  step("rename " + std::string(newName));
  return __real_renameat(from, oldName, to, newName);
}

int __wrap_unlinkat(int directory, const char* name, int flags) {
  step("unlink " + std::string(name));
  return __real_unlinkat(directory, name, flags);
}

int __wrap_mkdir(const char* path, mode_t mode) {
  step("mkdir " + std::string(path));
  return __real_mkdir(path, mode);
}

int __wrap_mkdirat(int directory, const char* name, mode_t mode) {
  step("mkdir " + std::string(name));
  return __real_mkdirat(directory, name, mode);
}

// syscall(2) takes up to six arguments of the machine's word; openat2 of a folder beneath the
// output folder is a host step (the virtual device's, in this process for the ordering test, only
// looks at paths: O_PATH), the rest passes as it is.
long __wrap_syscall(long number, long a, long b, long c, long d, long e, long f) {
  if (number == SYS_openat2 && (reinterpret_cast<const open_how*>(c)->flags & O_PATH) == 0) {
    step("open " + std::string(reinterpret_cast<const char*>(b)));
  }
  return __real_syscall(number, a, b, c, d, e, f);
}
}

namespace fakejni {
namespace {

using tw_test::kSampleUdid;

const std::string kFolder = tw_test::kSysdiagnoseFolder;
const std::string kTemporaryEnding = ".partial";
// Device path below the folder -> content: one archive of two chunks, one in a subfolder.
const std::map<std::string, std::string> kArchives = {
    {"A/sysdiagnose_a.tar.gz", tw_test::pattern(1000, "a")},
    {"sysdiagnose_top.tar.gz", tw_test::pattern(70000, "top")},
};
const std::map<std::string, std::string> kOthers = {
    {"A/stackshot.ips", tw_test::pattern(100, "stackshot")},
};

std::set<std::string> archivesOnDevice() {
  std::set<std::string> device;
  for (const std::string& path : tw_test::deviceCrashReports(kSampleUdid)) {
    if (path.rfind("/" + kFolder, 0) == 0) device.insert(path.substr(kFolder.size() + 1));
  }
  return device;
}

// Whether the process is gone or a zombie: dead, though not reaped by its parent.
bool isDead(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  const size_t end = text.rfind(')');
  return end == std::string::npos || end + 2 >= text.size() || text[end + 2] == 'Z' ||
         text[end + 2] == 'X';
}

// The device's requests, counted by the simulator's observer; at the chosen one the child is
// killed, and its death awaited before the simulator answers.
struct RequestKiller {
  std::atomic<pid_t> child{0};
  std::atomic<int> requests{0};
  std::atomic<int> killAt{0};

  void observe(const devicesim::Event& event) {
    if (event.kind != devicesim::Event::Kind::Request || event.udid != kSampleUdid) return;
    const pid_t pid = child.load();
    if (pid == 0 || ++requests != killAt.load()) return;
    kill(pid, SIGKILL);
    while (!isDead(pid)) usleep(100);
  }
};

struct ChildRun {
  bool killed = false;
  jint result = 0;
  int hostSteps = 0;
};

// What a transfer child is given, and what the starter and the child report, over pipes.
struct ChildOrder {
  char socket[256];
  char output[512];
  int killAtStep;
};
struct ChildReport {
  enum Kind { Started, Counts, Ended } kind;
  int first;   // the child's pid; the transfer's result; the wait status
  int second;  // the host steps it took
};

// The transfer children are forked by a starter process that the test forks before it starts
// any thread: a child forked from the test process itself could inherit a lock (the allocator's,
// say) that a simulator thread held at that moment, and hang.
class ChildStarter {
 public:
  ChildStarter() {
    int orders[2], reports[2];
    if (pipe(orders) != 0 || pipe(reports) != 0) return;
    std::fflush(stdout);
    pid_ = fork();
    if (pid_ == 0) {
      close(orders[1]);
      close(reports[0]);
      serve(orders[0], reports[1]);
    }
    close(orders[0]);
    close(reports[1]);
    orders_ = orders[1];
    reports_ = reports[0];
  }
  ~ChildStarter() {
    close(orders_);
    close(reports_);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  ChildStarter(const ChildStarter&) = delete;
  ChildStarter& operator=(const ChildStarter&) = delete;

  // One transfer into output, killed at the given device request or host step (0: neither).
  ChildRun run(RequestKiller& killer, const std::string& output, int killAtRequest,
               int killAtStep) {
    ChildOrder order{};
    std::snprintf(order.socket, sizeof order.socket, "%s", getenv("USBMUXD_SOCKET_ADDRESS"));
    std::snprintf(order.output, sizeof order.output, "%s", output.c_str());
    order.killAtStep = killAtStep;
    killer.requests = 0;
    killer.killAt = killAtRequest;
    EXPECT_EQ(write(orders_, &order, sizeof order), ssize_t(sizeof order));
    ChildRun run;
    bool counted = false;
    for (ChildReport report{}; read(reports_, &report, sizeof report) == sizeof report;) {
      if (report.kind == ChildReport::Started) {
        killer.child = report.first;
        kill(report.first, SIGCONT);
      } else if (report.kind == ChildReport::Counts) {
        counted = true;
        run.result = report.first;
        run.hostSteps = report.second;
      } else {
        killer.child = 0;
        const int status = report.first;
        run.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
        // Under memcheck a child's errors give its exit status.
        if (!run.killed) {
          EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
          EXPECT_TRUE(counted);
        }
        return run;
      }
    }
    ADD_FAILURE() << "the starter is gone";
    return run;
  }

 private:
  [[noreturn]] static void serve(int orders, int reports) {
    for (ChildOrder order{}; read(orders, &order, sizeof order) == sizeof order;) {
      const pid_t child = fork();
      if (child == 0) transfer(order, reports);
      int status = 0;
      waitpid(child, &status, WUNTRACED);  // stopped, until the test knows its pid
      report(reports, {ChildReport::Started, child, 0});
      waitpid(child, &status, 0);
      report(reports, {ChildReport::Ended, status, 0});
    }
    _exit(0);
  }

  static void report(int reports, ChildReport message) {
    if (__real_write(reports, &message, sizeof message) != ssize_t(sizeof message)) _exit(5);
  }

  [[noreturn]] static void transfer(const ChildOrder& order, int reports) {
    raise(SIGSTOP);
    setenv("USBMUXD_SOCKET_ADDRESS", order.socket, 1);
    dup2(__real_open("/dev/null", O_WRONLY, 0), STDOUT_FILENO);
    FakeJvm jvm;
    const jobject listener = progressListener(jvm);
    hostSteps = 0;
    killAtHostStep = order.killAtStep;
    counting = true;
    const jint result = runTransfer(jvm, kSampleUdid, order.output, listener);
    counting = false;
    report(reports, {ChildReport::Counts, result, hostSteps});
    _exit(0);
  }

  pid_t pid_ = -1;
  int orders_ = -1;
  int reports_ = -1;
};

class CrashSweep : public testing::Test {
 protected:
  void SetUp() override {
    for (const auto& [path, content] : kArchives) area_.file(kFolder + path, content);
    for (const auto& [path, content] : kOthers) area_.file(kFolder + path, content);
  }

  std::unique_ptr<tw_test::VirtualDevices> freshDevice() {
    devicesim::DeviceDescription device = tw_test::crashReportDevice(area_.root());
    device.session_tls = false;  // the sweep makes many transfers; TLS adds nothing here
    return std::make_unique<tw_test::VirtualDevices>(
        std::vector<devicesim::DeviceDescription>{device},
        [this](const devicesim::Event& event) { killer_.observe(event); });
  }

  ChildRun runChild(tw_test::VirtualDevices& devices, const std::string& output, int killAtRequest,
                    int killAtStep) {
    EXPECT_TRUE(devices.allClosed());
    return starter_.run(killer_, output, killAtRequest, killAtStep);
  }

  // After a run that may have been killed: each archive whole under its final name, or still on
  // the device; nothing else on the host but folders and temporaries; the rest of the device
  // untouched.
  void expectNothingLost(const std::string& output) {
    const auto device = archivesOnDevice();
    const auto host = tw_test::hostTree(output);
    for (const auto& [path, content] : kArchives) {
      const auto copy = host.find(path);
      if (copy != host.end()) {
        EXPECT_EQ(copy->second, content) << path << " is not whole under its final name";
      } else {
        EXPECT_TRUE(device.count(path)) << path << " is lost";
      }
    }
    for (const auto& [path, content] : kOthers) {
      EXPECT_TRUE(device.count(path)) << path << " was removed from the device";
    }
    for (const auto& [path, content] : host) {
      const bool temporary = path.size() > kTemporaryEnding.size() &&
                             path.compare(path.size() - kTemporaryEnding.size(), std::string::npos,
                                          kTemporaryEnding) == 0;
      EXPECT_TRUE(content == "/" || kArchives.count(path) || temporary)
          << path << " should not be on the host";
    }
  }

  // After the next, unkilled run: everything over, nothing left behind.
  void expectAllOver(const std::string& output) {
    const auto host = tw_test::hostTree(output);
    const auto device = archivesOnDevice();
    for (const auto& [path, content] : kArchives) {
      EXPECT_EQ(host.count(path) ? host.at(path) : "", content) << path;
      EXPECT_FALSE(device.count(path)) << path << " is still on the device";
    }
    for (const auto& [path, content] : host) {
      EXPECT_TRUE(content == "/" || kArchives.count(path)) << path << " was left on the host";
    }
  }

  // Kills the transfer at one point, then runs it again into the same folder.
  void crashAndResume(int killAtRequest, int killAtStep) {
    auto devices = freshDevice();
    tw_test::TempDirectory output;
    const ChildRun crashed = runChild(*devices, output.path(), killAtRequest, killAtStep);
    EXPECT_TRUE(crashed.killed);
    expectNothingLost(output.path());
    const ChildRun resumed = runChild(*devices, output.path(), 0, 0);
    EXPECT_FALSE(resumed.killed);
    EXPECT_GE(resumed.result, 0);
    expectAllOver(output.path());
  }

  ChildStarter starter_;  // first: before any thread of the test's
  tw_test::CrashArea area_;
  RequestKiller killer_;
};

TEST_F(CrashSweep, KilledAtEveryDeviceRequestAndEveryHostStep) {
  int requests = 0;
  int steps = 0;
  {
    auto devices = freshDevice();
    tw_test::TempDirectory output;
    const ChildRun whole = runChild(*devices, output.path(), 0, 0);
    ASSERT_FALSE(whole.killed);
    ASSERT_EQ(whole.result, int(kArchives.size()));
    requests = killer_.requests;
    steps = whole.hostSteps;
    expectAllOver(output.path());
  }
  ASSERT_GT(requests, 0);
  ASSERT_GT(steps, 0);
  for (int k = 1; k <= requests; ++k) {
    SCOPED_TRACE("killed at device request " + std::to_string(k) + " of " +
                 std::to_string(requests));
    crashAndResume(k, 0);
  }
  for (int k = 1; k <= steps; ++k) {
    SCOPED_TRACE("killed at host step " + std::to_string(k) + " of " + std::to_string(steps));
    crashAndResume(0, k);
  }
  std::printf("crash sweep over %d device requests and %d host steps\n", requests, steps);
}

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// One transfer in this process; its console lines.
std::vector<std::string> transferHere(const std::string& root, const std::string& rules,
                                      const std::string& output, jint expected) {
  tw_test::VirtualDevices devices({tw_test::crashReportDevice(root, rules)});
  FakeJvm jvm;
  tw_test::StdoutCapture capture;
  EXPECT_EQ(runTransfer(jvm, kSampleUdid, output, progressListener(jvm)), expected);
  EXPECT_TRUE(jvm.clean());
  EXPECT_TRUE(devices.allClosed());
  return capture.lines();
}

// A stale temporary is replaced, even one that is a link: the file it points to is not written.
TEST(CrashLeftovers, StaleTemporariesAreReplacedNotFollowed) {
  tw_test::CrashArea area;
  for (const auto& [path, content] : kArchives) area.file(kFolder + path, content);
  tw_test::TempDirectory output;
  tw_test::TempDirectory elsewhere;
  const std::string victim = elsewhere.path() + "/victim";
  writeFile(victim, "untouched");
  writeFile(output.path() + "/sysdiagnose_top.tar.gz.partial", "the first bytes of a killed run");
  std::filesystem::create_directories(output.path() + "/A");
  std::filesystem::create_symlink(victim, output.path() + "/A/sysdiagnose_a.tar.gz.partial");
  EXPECT_EQ(transferHere(area.root(), "", output.path(), 2), std::vector<std::string>{});
  EXPECT_EQ(tw_test::fileContent(victim), "untouched");
  const auto host = tw_test::hostTree(output.path());
  EXPECT_EQ(host.size(), 3u) << "A and the two archives, no temporary";
  for (const auto& [path, content] : kArchives) EXPECT_EQ(host.at(path), content) << path;
}

// A copy that fails leaves the older copy of the same name as it was.
TEST(CrashLeftovers, AFailedCopyKeepsTheOlderCopy) {
  tw_test::CrashArea area;
  area.file(kFolder + "sysdiagnose_1.tar.gz", tw_test::pattern(1000, "new"));
  tw_test::TempDirectory output;
  const std::string older = output.path() + "/sysdiagnose_1.tar.gz";
  writeFile(older, "an older, whole copy");
  const std::string rules = "<key>/" + kFolder +
                            "sysdiagnose_1.tar.gz</key><dict><key>Size</key><integer>2000</integer>"
                            "</dict>";
  EXPECT_EQ(transferHere(area.root(), rules, output.path(), 0),
            std::vector<std::string>{"File size mismatch. Skipping..."});
  EXPECT_EQ(tw_test::fileContent(older), "an older, whole copy");
  EXPECT_EQ(tw_test::hostTree(output.path()).size(), 1u) << "no temporary is left";
}

// The device's copy goes only after the host's is synced, renamed to its final name and its
// folder synced.
TEST(CrashLeftovers, TheDeviceCopyGoesOnlyOnceTheFinalNameIsOnTheDisk) {
  tw_test::CrashArea area;
  for (const auto& [path, content] : kArchives) area.file(kFolder + path, content);
  tw_test::TempDirectory output;
  std::vector<std::string> log;
  {
    tw_test::VirtualDevices devices(
        {tw_test::crashReportDevice(area.root())}, [&log](const devicesim::Event& event) {
          auto path = event.fields.find("Path");
          if (event.request != "REMOVE_PATH" || path == event.fields.end()) return;
          std::lock_guard<std::mutex> lock(stepsMutex);
          log.push_back("remove " + std::filesystem::path(path->second).filename().string());
        });
    FakeJvm jvm;
    tw_test::StdoutCapture quiet;
    stepLog = &log;
    counting = true;
    EXPECT_EQ(runTransfer(jvm, kSampleUdid, output.path(), progressListener(jvm)), 2);
    counting = false;
    stepLog = nullptr;
    quiet.text();
    EXPECT_TRUE(devices.allClosed());
  }
  for (const char* name : {"sysdiagnose_a.tar.gz", "sysdiagnose_top.tar.gz"}) {
    SCOPED_TRACE(name);
    const auto at = [&log](const std::string& entry, size_t from = 0) {
      for (size_t i = from; i < log.size(); ++i) {
        if (log[i] == entry) return i;
      }
      return log.size();
    };
    const size_t created = at("create " + std::string(name) + ".partial");
    const size_t fileSynced = at("sync file", created);
    const size_t renamed = at("rename " + std::string(name));
    const size_t folderSynced = at("sync folder", renamed);
    const size_t removed = at("remove " + std::string(name));
    EXPECT_LT(created, fileSynced);
    EXPECT_LT(fileSynced, renamed);
    EXPECT_LT(renamed, folderSynced);
    EXPECT_LT(folderSynced, removed);
    EXPECT_LT(removed, log.size());
  }
}

}  // namespace
}  // namespace fakejni
