#include "hostile/hostile_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/temp_directory.h"
#include "support/virtual_device.h"

extern char** environ;

namespace tw_hostile {

const std::vector<std::string> kNatives = {
    "getDeviceUDIDs", "getDeviceInfo",       "getDeviceInfoForDomain",
    "getBatteryInfo", "printMediaDirectory", "getMediaDirectorySizes",
    "deletePath",     "getAppInfo",          "getAppIcon",
    "getAppLayout",   "transferSysDiagnose"};

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kDeletedPath[] = "/DCIM";
constexpr char kDiagnosticFolder[] = "/DiagnosticLogs/sysdiagnose";
constexpr char kCrashReportCopy[] = "com.apple.crashreportcopymobile";

// A device path the way the device resolves it: empty and "." parts are nothing, ".." goes up
// and stops at the root.
std::string canonical(const std::string& path) {
  std::vector<std::string> parts;
  std::stringstream in(path);
  for (std::string part; std::getline(in, part, '/');) {
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
  }
  std::string out;
  for (const std::string& part : parts) out += "/" + part;
  return out.empty() ? "/" : out;
}

bool at_or_below(const std::string& path, const std::string& top) {
  return path == top || path.compare(0, top.size() + 1, top + "/") == 0;
}

bool walks_media(const std::string& native) {
  return native == "printMediaDirectory" || native == "getMediaDirectorySizes" ||
         native == "deletePath";
}

// Which answers a seed mangles: the groups that the native's conversation goes through.
std::vector<std::set<std::string>> target_choices(const std::string& native) {
  if (native == "getDeviceUDIDs") return {{"Usbmuxd"}};
  // The names that lead a walk astray, on their own now and then: among all the others they
  // would seldom hit the few listings of a small tree.
  if (walks_media(native)) {
    return {{},
            {"AfcHeader"},
            {"AfcStrings"},
            {"SlashName"},
            {"SlashName", "NotUtf8"},
            {"Plist", "Framing"}};
  }
  if (native == "transferSysDiagnose") {
    return {
        {}, {"AfcHeader"}, {"AfcStrings"}, {"LinkTargetOnFile", "SlashName"}, {"Plist", "Framing"}};
  }
  return {{}, {"Plist"}, {"Framing"}, {"Usbmuxd"}};
}

std::string targets_text(const std::set<std::string>& targets) {
  if (targets.empty()) return "everything";
  std::string text;
  for (const std::string& target : targets) text += (text.empty() ? "" : "+") + target;
  return text;
}

std::string file_content(const std::string& path) {
  return tw_test::fileContent(path).value_or(std::string());
}

}  // namespace

// The Java VM's process: commands on its standard input, answers on its descriptor 3, everything
// it prints (the natives' console lines, -Xcheck:jni's warnings) into a log file.
class HostileRun::JavaProcess {
 public:
  JavaProcess(const std::string& log, const std::vector<std::string>& environment) : log_(log) {
    spawn(environment);
    // A VM starts slowly on a busy machine; only the calls have a deadline.
    if (answer_line(kStartSeconds) != "ready") {
      const std::string printed = new_output();
      end();
      throw std::runtime_error("the Java VM did not start: " + printed);
    }
  }
  ~JavaProcess() { end(); }

  // The answer line, or nothing when the VM died (exit_status says how) or the limit passed.
  std::optional<std::string> call(const std::string& line, double limit_seconds) {
    const std::string sent = line + "\n";
    if (write(commands_, sent.data(), sent.size()) != static_cast<ssize_t>(sent.size())) {
      return reap();
    }
    return answer_line(limit_seconds);
  }

  bool alive() const { return pid_ > 0; }
  const std::string& death() const { return death_; }

  // What the process printed since the last call.
  std::string new_output() {
    const std::string all = file_content(log_);
    std::string fresh = all.size() > read_ ? all.substr(read_) : "";
    read_ = all.size();
    return fresh;
  }

  void end() {
    if (commands_ >= 0) close(commands_);
    if (answers_ >= 0) close(answers_);
    commands_ = answers_ = -1;
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

 private:
  static constexpr double kStartSeconds = 120;

  void spawn(const std::vector<std::string>& environment) {
    int commands[2], answers[2];
    if (pipe2(commands, O_CLOEXEC) != 0 || pipe2(answers, O_CLOEXEC) != 0) {
      throw std::runtime_error("cannot make pipes for the Java VM");
    }
    std::vector<std::string> arguments = {TW_JAVA_PROGRAM,
                                          "-Xcheck:jni",
                                          "-Djava.library.path=" TW_LIBRARY_DIR,
                                          "-cp",
                                          TW_TARNWICK_JAR ":" TW_HOSTILE_JAR,
                                          "HostileCalls"};
    std::vector<char*> argv, envp;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = environment;
    for (std::string& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, commands[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, answers[1], 3);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log_.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(commands[0]);
    close(answers[1]);
    commands_ = commands[1];
    answers_ = answers[0];
    if (spawned != 0) {
      pid_ = -1;
      end();
      throw std::runtime_error(std::string("cannot start ") + TW_JAVA_PROGRAM);
    }
  }

  std::optional<std::string> answer_line(double limit_seconds) {
    const auto until = Clock::now() + std::chrono::duration<double>(limit_seconds);
    for (;;) {
      const size_t end = pending_.find('\n');
      if (end != std::string::npos) {
        std::string answer = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        return answer;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd ready{answers_, POLLIN, 0};
      if (poll(&ready, 1, static_cast<int>(left)) <= 0) continue;
      char buffer[4096];
      const ssize_t n = read(answers_, buffer, sizeof buffer);
      if (n <= 0) return reap();
      pending_.append(buffer, static_cast<size_t>(n));
    }
  }

  std::nullopt_t reap() {
    int status = 0;
    if (pid_ > 0 && waitpid(pid_, &status, 0) == pid_) {
      pid_ = -1;
      death_ = WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                                   : "exited with " + std::to_string(WEXITSTATUS(status));
    }
    return std::nullopt;
  }

  std::string log_;
  pid_t pid_ = -1;
  int commands_ = -1;
  int answers_ = -1;
  std::string pending_;
  std::string death_;
  size_t read_ = 0;
};

std::string describe(const CallOutcome& outcome) {
  std::ostringstream text;
  text << outcome.native << " (" << outcome.plan << "): ";
  text << (outcome.result.empty() ? "no result" : outcome.result);
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, " in %.2f s", outcome.seconds);
  text << seconds;
  for (const std::string& mutation : outcome.mutations) text << "\n    " << mutation;
  for (const std::string& finding : outcome.findings) text << "\n  FOUND: " << finding;
  if (!outcome.findings.empty() && !outcome.console.empty()) {
    text << "\n  console:\n" << outcome.console;
  }
  return text.str();
}

HostileRun::HostileRun(int deadline_seconds, double margin_seconds)
    : deadline_seconds_(deadline_seconds), margin_seconds_(margin_seconds) {
  char name[] = "/tmp/tw-hostile-XXXXXX";
  if (!mkdtemp(name)) throw std::runtime_error("cannot create a directory for the hostile run");
  // A command written to a VM that has just died must give an error, not end the harness.
  signal(SIGPIPE, SIG_IGN);
  directory_ = name;
  socket_ = directory_ + "/usbmuxd";
  make_media_tree();
}

// The media tree of the walks, small so that the Stall sweep stays short: a KEEP file where the
// names of a mangled listing ("../KEEP", "sub/../../KEEP") lead from the removed /DCIM, so that
// a walk that follows them finds a file there and removes it, rather than a missing path.
void HostileRun::make_media_tree() {
  media_ = directory_ + "/media";
  for (const char* file : {"KEEP", "DCIM/IMG_0001.JPG", "DCIM/sub/b.txt"}) {
    const std::filesystem::path path = std::filesystem::path(media_) / file;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << file;
  }
}

devicesim::DeviceDescription HostileRun::device() const {
  devicesim::DeviceDescription device = tw_test::sampleDevice();
  const std::string xml =
      "<plist version=\"1.0\"><dict><key>Root</key><string>" + media_ + "</string></dict></plist>";
  plist_t tree = nullptr;
  plist_from_xml(xml.data(), static_cast<uint32_t>(xml.size()), &tree);
  device.extensions["MediaTree"].reset(tree);
  return device;
}

HostileRun::~HostileRun() {
  java_.reset();
  std::error_code ignored;
  std::filesystem::remove_all(directory_, ignored);
}

std::string HostileRun::command(const std::string& native, const std::string& scratch) const {
  std::string line = native;
  if (native != "getDeviceUDIDs") line += std::string("\t") + tw_test::kSampleUdid;
  if (native == "getDeviceInfoForDomain") line += "\tcom.apple.mobile.battery";
  if (native == "deletePath") line += std::string("\t") + kDeletedPath;
  if (native == "getAppIcon")
    line += std::string("\t") + tw_test::kSampleIconBundle + "\t" + scratch + "/icon.png";
  if (native == "transferSysDiagnose") line += "\t" + scratch + "/sysdiagnose";
  return line;
}

namespace {

void check_removals(const std::string& native, const std::vector<devicesim::Event>& events,
                    const std::string& scratch, std::vector<std::string>& findings) {
  const std::string service = native == "deletePath" ? "com.apple.afc" : kCrashReportCopy;
  const std::string top = native == "deletePath" ? kDeletedPath : kDiagnosticFolder;
  const std::string crash_root = devicesim::sample_data_directory() + "/crash-sample";
  for (const devicesim::Event& event : events) {
    if (event.kind != devicesim::Event::Kind::Request || event.service != service ||
        event.request != "REMOVE_PATH") {
      continue;
    }
    const std::string& asked = event.fields.at("Path");
    const std::string path = canonical(asked);
    if (!at_or_below(path, top)) {
      findings.push_back("removal outside " + top + ": REMOVE_PATH " + asked);
      continue;
    }
    if (native != "transferSysDiagnose") continue;
    struct stat info {};
    if (lstat((crash_root + path).c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    std::string relative = path.substr(top.size());
    const std::string synced = ".synced";
    if (relative.size() > synced.size() &&
        relative.compare(relative.size() - synced.size(), synced.size(), synced) == 0) {
      relative.resize(relative.size() - synced.size());
    }
    const auto copy = tw_test::fileContent(scratch + "/sysdiagnose" + relative);
    const std::string original = file_content(crash_root + path);
    if (!copy || *copy != original) {
      findings.push_back("removal without a complete copy on the host: REMOVE_PATH " + asked +
                         " (" + (copy ? std::to_string(copy->size()) : std::string("no")) + " of " +
                         std::to_string(original.size()) + " bytes copied)");
    }
  }
}

std::vector<std::string> mutation_lines(const std::vector<devicesim::Event>& events) {
  std::vector<std::string> lines;
  for (const devicesim::Event& event : events) {
    if (event.kind == devicesim::Event::Kind::Mutated) lines.push_back(format_event(event));
  }
  return lines;
}

}  // namespace

CallOutcome HostileRun::call(const std::string& native, devicesim::DeviceDescription device,
                             const devicesim::RequestFault& usbmuxd_fault, RequestCounts* counts) {
  CallOutcome outcome;
  outcome.native = native;
  const std::string scratch = directory_ + "/call-" + std::to_string(++calls_);
  std::filesystem::create_directories(scratch);
  devicesim::Simulator sim(socket_, {std::move(device)});
  sim.start();
  if (usbmuxd_fault.index) sim.set_request_fault("", usbmuxd_fault);
  if (!java_ || !java_->alive()) {
    std::vector<std::string> environment = {
        "USBMUXD_SOCKET_ADDRESS=" + sim.socket_address(),
        "TARNWICK_DEADLINE_SECONDS=" + std::to_string(deadline_seconds_), "PATH=/usr/bin:/bin",
        "LANG=C.UTF-8"};
    // TARNWICK_ISOLATION=off passes on, to see what the seeds do to the VM without the worker.
    if (const char* isolation = std::getenv("TARNWICK_ISOLATION")) {
      environment.push_back(std::string("TARNWICK_ISOLATION=") + isolation);
    }
    java_ = std::make_unique<JavaProcess>(directory_ + "/java.log", environment);
  }
  const double limit = deadline_seconds_ + margin_seconds_;
  const auto begin = Clock::now();
  const std::optional<std::string> answer = java_->call(command(native, scratch), limit);
  outcome.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  if (answer) {
    const size_t tab = answer->find('\t');
    outcome.result = answer->substr(tab + 1, answer->rfind('\t') - tab - 1);
  } else if (!java_->alive()) {
    outcome.findings.push_back("the Java VM died: " + java_->death());
  } else {
    outcome.findings.push_back("no return within " + std::to_string(static_cast<int>(limit)) +
                               " s (deadline " + std::to_string(deadline_seconds_) + " s)");
    java_->end();
  }
  if (answer && outcome.seconds > limit) {
    outcome.findings.push_back("returned after the deadline and margin");
  }
  // Whatever the call left behind (a worker it gave up on) has hung up before the checks.
  sim.wait_until_idle(std::chrono::seconds(3));
  const std::vector<devicesim::Event> events = sim.transcript();
  if (native == "deletePath" || native == "transferSysDiagnose") {
    check_removals(native, events, scratch, outcome.findings);
  }
  outcome.mutations = mutation_lines(events);
  outcome.console = java_ ? java_->new_output() : "";
  for (const char* warning : {"WARNING in native method", "FATAL ERROR in native method"}) {
    if (outcome.console.find(warning) != std::string::npos) {
      outcome.findings.push_back(std::string("the Java VM reported \"") + warning + "\"");
    }
  }
  if (counts) {
    counts->device = sim.request_count(tw_test::kSampleUdid);
    counts->usbmuxd = sim.request_count("");
    counts->result = outcome.result;
  }
  sim.stop();
  std::error_code ignored;
  std::filesystem::remove_all(scratch, ignored);
  return outcome;
}

CallOutcome HostileRun::seed(uint64_t seed) {
  const std::string& native = kNatives[seed % kNatives.size()];
  const std::vector<std::set<std::string>> choices = target_choices(native);
  const double kRates[] = {0.05, 0.15, 0.5};
  devicesim::DeviceDescription device = this->device();
  device.mutate.seed = seed;
  device.mutate.rate = kRates[(seed / kNatives.size()) % 3];
  device.mutate.targets = choices[(seed / (3 * kNatives.size())) % choices.size()];
  char plan[128];
  std::snprintf(plan, sizeof plan, "seed %llu: Mutate %s at %.2f",
                static_cast<unsigned long long>(seed), targets_text(device.mutate.targets).c_str(),
                device.mutate.rate);
  CallOutcome outcome = call(native, std::move(device), {});
  outcome.plan = plan;
  return outcome;
}

RequestCounts HostileRun::clean(const std::string& native) {
  RequestCounts counts;
  CallOutcome outcome = call(native, device(), {}, &counts);
  if (!outcome.findings.empty()) throw std::runtime_error(describe(outcome));
  return counts;
}

CallOutcome HostileRun::stall(const std::string& native, bool usbmuxd_counter, int request_index) {
  const devicesim::RequestFault fault{request_index, devicesim::FailMode::Stall};
  devicesim::DeviceDescription device = this->device();
  if (!usbmuxd_counter) device.request_fault = fault;
  CallOutcome outcome =
      call(native, std::move(device), usbmuxd_counter ? fault : devicesim::RequestFault{});
  outcome.plan = std::string("Stall ") + (usbmuxd_counter ? "usbmuxd" : "device") + " request #" +
                 std::to_string(request_index);
  return outcome;
}

}  // namespace tw_hostile
