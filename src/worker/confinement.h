// The worker's confinement. A device can run code in the worker (the device stack has real memory
// faults), so the library confines the worker between its clone and its exec, before the
// worker's first instruction, whatever program the worker file holds:
//
//   - no_new_privs: no program it runs gains privileges;
//   - Landlock, every filesystem right the running ABI knows handled: read of the system's
//     libraries and configuration (/usr, /lib*, /etc) and of its own /proc/<pid>, execute of its
//     own file and its ELF interpreter, connect to usbmuxd's socket; nothing can be written,
//     made, removed or truncated anywhere; signals and abstract UNIX sockets scoped to the worker;
//   - seccomp, for what Landlock cannot do on the running kernel: signals to other processes
//     where Landlock does not scope them, ptrace and process_vm_* where there is no Landlock,
//     truncation where Landlock does not handle it, and input pushed into a terminal (standard
//     output and error may be the user's terminal, opened before any Landlock rule).
//
// A layer the kernel lacks is left out and the call still works; confinementLayers() tells which
// are in force.
#pragma once

#include <linux/filter.h>

#include <cstdint>
#include <string>
#include <vector>

// Code that runs in the child between clone(CLONE_VM | CLONE_VFORK) and exec: it shares the
// parent's memory, so it must not touch the sanitizers' state.
#define TW_CHILD_CODE __attribute__((no_sanitize("address", "undefined")))

namespace tw::worker {

// The program a worker runs, as the library opened and checked it (see process.cpp).
struct WorkerFile {
  std::string path;
  int descriptor = -1;   // the library's own worker, run from this descriptor; -1 for a stand-in
  bool standIn = false;  // named by TARNWICK_WORKER: it may run an interpreter or valgrind
};

// Whose confinement: a worker's, or the fork server's (worker/fork_server.h). The server's layers
// are a worker's widened just enough that each child it forks can enter a worker's layers of its
// own on top: every /proc/<pid> readable (a child's own pid is not known before it is forked),
// every path-named socket reachable (the caller's usbmuxd address may change between calls), and
// no signal filter (its pid in it would refuse a child's signals to itself). The server parses
// nothing that a device sent; its children enter the layers a call's worker gets.
enum class Confined { Worker, ForkServer };

// What one child needs to confine itself, prepared in the parent, where allocating is safe. A
// forked call worker gets its ruleset from its caller, prepared as for a spawned one, and enters
// it as its own.
class Confinement {
 public:
  Confinement() = default;
  Confinement(const Confinement&) = delete;
  Confinement& operator=(const Confinement&) = delete;
  ~Confinement();

  // False, with the reason, when the kernel refuses what it said it offers.
  bool prepare(const WorkerFile& program, std::string* error, Confined whose = Confined::Worker);
  // The Landlock ruleset, -1 without Landlock; the caller keeps it, and its /proc/<pid> rule is
  // added only by the child that enters it, so a ruleset is never shared between children.
  int ruleset() const { return ruleset_; }
  // In a forked child, given the ruleset its caller prepared (adopted: closed with this), the
  // filter for the Landlock ABI in force, as prepare makes them.
  bool adopt(int ruleset, std::string* error);

  // In the child: raw system calls only, nothing allocated. 0, or the errno of the step that
  // failed; the child must not exec then.
  TW_CHILD_CODE int enter();

 private:
  bool prepareLandlock(const WorkerFile& program, int abi, Confined whose, std::string* error);
  bool prepareSeccomp(int abi, Confined whose, std::string* error);
  TW_CHILD_CODE int enterLandlock();
  TW_CHILD_CODE int enterSeccomp();

  int ruleset_ = -1;  // Landlock's, with every rule but the child's own /proc/<pid>
  uint64_t procAccess_ = 0;
  std::vector<sock_filter> filter_;  // this child's copy: it patches its own pid in
  // The same as the child reads it, without the vector's (instrumented) members.
  sock_filter* program_ = nullptr;
  size_t programLength_ = 0;
};

// The usbmuxd address (as USBMUXD_SOCKET_ADDRESS gives it) that the workers this thread starts
// within the scope are told to reach, so that their rules admit its socket; null: the process's
// own. The worker is handed the address with its call.
class WorkersReachUsbmuxdAt {
 public:
  explicit WorkersReachUsbmuxdAt(const char* address);
  ~WorkersReachUsbmuxdAt();
  WorkersReachUsbmuxdAt(const WorkersReachUsbmuxdAt&) = delete;
  WorkersReachUsbmuxdAt& operator=(const WorkersReachUsbmuxdAt&) = delete;

 private:
  const char* previous_;
};

// Builds the seccomp filter a worker gets now, so that a process forked later finds it made (the
// fork server, for its children).
void prepareWorkerFilter();

// The layers a worker started now is confined by, for example
// "no_new_privs, landlock ABI 6 (signals scoped), seccomp (terminal input)".
std::string confinementLayers();

// The Landlock ABI a worker started now gets: the running kernel's, lowered by the tests'
// TARNWICK_LANDLOCK_ABI_LIMIT (at least 1, so that nothing can be written all the same); 0
// without Landlock.
int landlockAbiInForce();

// For the instruction benchmark's stand-in, which runs the worker under valgrind's callgrind:
// callgrind reads the built worker and writes its counts beneath dumpFolder when the worker exits.
// Only the benchmark's own code calls this, never the library: no setting lets a worker write.
void allowCallgrindOfWorkers(const std::string& builtWorker, const std::string& dumpFolder);

}  // namespace tw::worker
