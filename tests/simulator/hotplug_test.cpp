// Devices plugged in and pulled out while the virtual device runs: what a usbmuxd subscriber,
// the device list and open tunnels see, and the program's commands on standard input.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <usbmuxd.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "sim_test_support.h"

namespace devicesim_test {
namespace {

// An owned copy of what the tests compare, made inside the callback, so it stays usable after the
// library's event struct is gone.
struct MuxEvent {
  int kind;  // UE_DEVICE_ADD, UE_DEVICE_REMOVE
  uint32_t handle;
  std::string udid;
};

// libusbmuxd's own subscription: the events arrive on its monitor thread.
class Subscriber {
 public:
  // The callback gets this object's address and may run on the monitor thread before the
  // constructor returns. That works because the member initialisers have finished by the time this
  // body starts.
  Subscriber() { usbmuxd_events_subscribe(&context_, &Subscriber::record, this); }
  // Unsubscribing belongs in the destructor body, which runs before the mutex and queue that
  // record() uses are destroyed.
  ~Subscriber() { usbmuxd_events_unsubscribe(context_); }

  // The next event of the given kind, skipping none; empty udid when none came within 5 s.
  MuxEvent next() {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate covers an event queued before the call as well as a spurious wakeup, so false
    // means the queue was still empty when the 5 s ran out.
    if (!arrived_.wait_for(lock, std::chrono::seconds(5), [this] { return !events_.empty(); })) {
      // Kind 0 is neither an add nor a remove, so a timeout shows up in expect_event() as a
      // mismatch instead of a hang.
      return MuxEvent{0, 0, ""};
    }
    MuxEvent event = events_.front();
    events_.pop_front();
    return event;
  }

 private:
  static void record(const usbmuxd_event_t* event, void* self) {
    auto* subscriber = static_cast<Subscriber*>(self);
    // Other kinds, such as a pairing notice, are dropped here; queued, they would shift the
    // sequence that expect_event() consumes one by one.
    if (event->event != UE_DEVICE_ADD && event->event != UE_DEVICE_REMOVE) return;
    std::lock_guard<std::mutex> lock(subscriber->mutex_);
    subscriber->events_.push_back({event->event, event->device.handle, event->device.udid});
    subscriber->arrived_.notify_all();
  }

  usbmuxd_subscription_context_t context_ = nullptr;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<MuxEvent> events_;
};

// Keeps the order in which the simulator lists the devices, which callers compare too. A negative
// count, the library's error result, skips the loop and gives an empty vector.
std::vector<std::string> listed_udids() {
  usbmuxd_device_info_t* list = nullptr;
  const int count = usbmuxd_get_device_list(&list);
  std::vector<std::string> udids;
  for (int i = 0; i < count; ++i) udids.push_back(list[i].udid);
  usbmuxd_device_list_free(&list);
  return udids;
}

// Takes exactly one event off the queue, so calls must follow the order in which the events are
// expected. The handle is the DeviceID the simulator gave the device.
void expect_event(Subscriber& subscriber, int kind, uint32_t handle, const std::string& udid) {
  MuxEvent event = subscriber.next();
  EXPECT_EQ(event.kind, kind) << udid;
  EXPECT_EQ(event.handle, handle) << udid;
  EXPECT_EQ(event.udid, udid);
}

using HotplugTest = SimulatorTest;

TEST_F(HotplugTest, SubscriberAndListFollowAttachAndDetachWithFreshDeviceIds) {
  start({sample_iphone()});
  {
    // The inner scope ends the subscription, and with it the subscriber's connection, before the
    // idle check below.
    Subscriber subscriber;
    // The iPhone was attached before anyone subscribed; a new subscriber is still told of it.
    expect_event(subscriber, UE_DEVICE_ADD, 1, kIphoneUdid);
    // Past the list fallback's 100 ms of silence: a subscriber is still served.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    sim().attach(sample_ipad());
    expect_event(subscriber, UE_DEVICE_ADD, 2, kIpadUdid);
    EXPECT_EQ(listed_udids(), (std::vector<std::string>{kIphoneUdid, kIpadUdid}));
    ASSERT_TRUE(sim().detach(kIphoneUdid));
    expect_event(subscriber, UE_DEVICE_REMOVE, 1, kIphoneUdid);
    EXPECT_EQ(listed_udids(), std::vector<std::string>{kIpadUdid});
    sim().attach(sample_iphone());
    expect_event(subscriber, UE_DEVICE_ADD, 3, kIphoneUdid);  // 1 is not given out again
    EXPECT_EQ(sim().attached_udids(), (std::vector<std::string>{kIpadUdid, kIphoneUdid}));
  }
  EXPECT_TRUE(sim().wait_until_idle(kIdleLimit));
}

TEST_F(HotplugTest, RefusesWhatAnAttachOrDetachCannotMean) {
  start({sample_iphone()});
  // An iPad whose only conflict is its DeviceID: the iPhone already received 1 when the simulator
  // started.
  devicesim::DeviceDescription taken_id = sample_ipad();
  taken_id.device_id = 1;
  devicesim::DeviceDescription no_udid = sample_ipad();
  no_udid.udid.clear();
  struct Case {
    const char* what;
    devicesim::DeviceDescription device;
    const char* message;
  } cases[] = {
      {"attached UDID", sample_iphone(), "is attached already"},
      {"DeviceID given out", taken_id, "DeviceID 1 was given out already"},
      {"empty UDID", no_udid, "empty UDID"},
  };
  for (auto& refused : cases) {
    try {
      sim().attach(refused.device);
      // Reached only when attach() did not throw. It records the failure without ending the loop,
      // so the remaining cases still run.
      ADD_FAILURE() << refused.what << ": attached";
    } catch (const std::runtime_error& error) {
      EXPECT_NE(std::string(error.what()).find(refused.message), std::string::npos)
          << refused.what << ": " << error.what();
    }
  }
  // An unknown UDID makes detach() return false, where a bad attach() throws. The list checked
  // next shows that none of the refused calls changed anything.
  EXPECT_FALSE(sim().detach(kIpadUdid));
  EXPECT_EQ(sim().attached_udids(), std::vector<std::string>{kIphoneUdid});
}

TEST_F(HotplugTest, DetachEndsTheDevicesTunnelsAsAnUnplug) {
  start({sample_iphone(), sample_ipad()});
  idevice_t raw = nullptr;
  ASSERT_EQ(idevice_new(&raw, kIphoneUdid), IDEVICE_E_SUCCESS);
  DevicePtr device(raw);
  lockdownd_client_t rawLockdown = nullptr;
  // Plain client_new opens the lockdown tunnel without starting a session, which is enough to have
  // a live connection when the device goes away.
  ASSERT_EQ(lockdownd_client_new(device.get(), &rawLockdown, "hotplug"), LOCKDOWN_E_SUCCESS);
  LockdownPtr lockdown(rawLockdown);
  ASSERT_TRUE(sim().detach(kIphoneUdid));
  plist_t value = nullptr;
  EXPECT_NE(lockdownd_get_value(lockdown.get(), nullptr, "DeviceName", &value), LOCKDOWN_E_SUCCESS);
  plist_free(value);
  // The client goes first because its connection was made through the device handle.
  lockdown.reset();
  device.reset();
  EXPECT_EQ(listed_udids(), std::vector<std::string>{kIpadUdid});
  idevice_t gone = nullptr;
  EXPECT_NE(idevice_new(&gone, kIphoneUdid), IDEVICE_E_SUCCESS);
  if (gone) idevice_free(gone);
}

// The program, its standard input a pipe written by the test.
struct CommandedProgram {
  // Stays -1 when a pipe or the fork fails, which the caller has to check before using the
  // streams.
  pid_t pid = -1;
  FILE* commands = nullptr;
  FILE* output = nullptr;

  // Blocks until a whole line has come and keeps its newline, hence the "\n" in the expected
  // answers. End of output gives an empty string.
  std::string line() {
    char text[512] = {};
    return fgets(text, sizeof text, output) ? text : "";
  }
  std::string answer(const std::string& command) {
    std::fprintf(commands, "%s\n", command.c_str());
    // A stream on a pipe is fully buffered; without the flush the command would stay in this
    // process and line() would wait forever.
    std::fflush(commands);
    return line();
  }
};

CommandedProgram launch_commanded(const std::string& socket, const std::string& device) {
  int input[2], output[2];
  // Close-on-exec keeps the original pipe ends out of the program, while the dup2 copies on its
  // standard streams survive. If the program inherited the write end of its own input, closing
  // commands would never give it an end of file.
  if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(input[0], STDIN_FILENO);
    dup2(output[1], STDOUT_FILENO);
    execl(TW_SIM_PROGRAM, TW_SIM_PROGRAM, socket.c_str(), device.c_str(), nullptr);
    // Reached only if execl fails. _exit skips the test process's exit handlers and buffered
    // output, which the child has copies of.
    _exit(127);
  }
  // With the child's ends closed here, line() sees end of file once the program exits.
  close(input[0]);
  close(output[1]);
  return CommandedProgram{pid, fdopen(input[1], "w"), fdopen(output[0], "r")};
}

TEST(HotplugProgramTest, AnswersEachCommandInOrderAndServesOnAfterInputCloses) {
  TempDirectory dir;
  const std::string socket = dir.path() + "/mux.sock";
  CommandedProgram program = launch_commanded(socket, device_file("sample-iphone.plist"));
  ASSERT_GT(program.pid, 0);
  // Waiting for this line ensures the program is listening before a client connects.
  ASSERT_EQ(program.line().rfind("tarnwick-devicesim: listening on", 0), 0u);
  setenv("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + socket).c_str(), 1);
  const struct {
    std::string command;
    std::string answer;
  } steps[] = {
      {"attach " + device_file("sample-ipad.plist"), "ok\n"},
      {"attach " + device_file("sample-ipad.plist"),
       std::string("error a device with UDID ") + kIpadUdid + " is attached already\n"},
      {"detach " + std::string(kIphoneUdid), "ok\n"},
      {"detach " + std::string(kIphoneUdid),
       std::string("error no attached device has UDID ") + kIphoneUdid + "\n"},
      {"attach " + dir.path() + "/missing.plist", ""},  // the loader's own words follow "error"
      {"attach", "error attach needs a device file\n"},
      {"unplug everything", "error unknown command: unplug\n"},
  };
  // The steps build on one another: the second attach and the second detach are refused because
  // the first ones succeeded.
  for (const auto& step : steps) {
    const std::string answer = program.answer(step.command);
    if (step.answer.empty()) {
      EXPECT_EQ(answer.rfind("error ", 0), 0u) << step.command << ": " << answer;
    } else {
      EXPECT_EQ(answer, step.answer) << step.command;
    }
  }
  EXPECT_EQ(listed_udids(), std::vector<std::string>{kIpadUdid});
  fclose(program.commands);
  EXPECT_EQ(listed_udids(), std::vector<std::string>{kIpadUdid});
  kill(program.pid, SIGTERM);
  int status = 0;
  waitpid(program.pid, &status, 0);
  // A normal exit with status 0 is required, so dying from the signal itself would fail here.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  fclose(program.output);
}

}  // namespace
}  // namespace devicesim_test
