// The events reach libusbmuxd's own monitor thread, which must not call into the VM: they are
// queued there and told to the sink from the calling thread.
#include "device/device_watch.h"

#include <usbmuxd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>

#include "bridge/console.h"
#include "bridge/failure.h"
#include "bridge/handles.h"
#include "bridge/java_text.h"
#include "bridge/jni_guards.h"
#include "bridge/listener.h"
#include "bridge/printable.h"
#include "worker/call_host.h"
#include "worker/deadline_watch.h"
#include "worker/forward.h"
#include "worker/settings.h"
#include "worker/thread_interrupt.h"

namespace tw {
namespace {

// More changes than any host has devices, waiting at once, mean a usbmuxd that floods: the watch
// ends rather than grow without bound.
constexpr size_t kMostWaitingChanges = 4096;

struct Change {
  int event = 0;  // libusbmuxd's UE_DEVICE_ADD or UE_DEVICE_REMOVE
  std::string udid;
  int connection = 0;
};

// libusbmuxd's udid field is a fixed array: its text ends at the first zero or at its end.
std::string udidOf(const usbmuxd_device_info_t& device) {
  return std::string(device.udid, strnlen(device.udid, sizeof device.udid));
}

class ChangeQueue {
 public:
  // On libusbmuxd's monitor thread.
  static void record(const usbmuxd_event_t* event, void* self) {
    if (event->event != UE_DEVICE_ADD && event->event != UE_DEVICE_REMOVE) return;  // paired
    auto* queue = static_cast<ChangeQueue*>(self);
    std::lock_guard<std::mutex> lock(queue->mutex_);
    if (queue->changes_.size() >= kMostWaitingChanges) {
      queue->flooded_ = true;
    } else {
      queue->changes_.push_back(
          Change{event->event, udidOf(event->device), int(event->device.conn_type)});
    }
    queue->arrived_.notify_one();
  }

  // False when nothing came within the wait, or when usbmuxd flooded the queue.
  bool next(Change* change, std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!arrived_.wait_for(lock, wait, [this] { return flooded_ || !changes_.empty(); })) {
      return false;
    }
    if (flooded_) return false;
    *change = std::move(changes_.front());
    changes_.pop_front();
    return true;
  }

  bool flooded() {
    std::lock_guard<std::mutex> lock(mutex_);
    return flooded_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<Change> changes_;
  bool flooded_ = false;
};

// Unsubscribing joins libusbmuxd's monitor thread when this was its last subscriber, so no event
// reaches the queue once the subscription is gone: declare it after the queue.
class Subscription {
 public:
  explicit Subscription(ChangeQueue& queue)
      : subscribed_(usbmuxd_events_subscribe(&context_, &ChangeQueue::record, &queue) == 0) {}
  ~Subscription() {
    if (subscribed_) usbmuxd_events_unsubscribe(context_);
  }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  explicit operator bool() const { return subscribed_; }

 private:
  usbmuxd_subscription_context_t context_ = nullptr;
  bool subscribed_;
};

struct DeviceInfoListFree {
  void operator()(usbmuxd_device_info_t* list) const { usbmuxd_device_list_free(&list); }
};
using DeviceInfoListPtr = std::unique_ptr<usbmuxd_device_info_t, DeviceInfoListFree>;

struct Sink {
  JNIEnv* env;
  jobject object;
  jmethodID method;

  // False when the sink threw (or its string could not be made): the watch ends.
  bool tell(WatchEvent kind, const std::string& udid, int connection) const {
    LocalRef<jstring> judid(env, newJavaString(env, udid.c_str()));
    if (!judid) return false;
    env->CallVoidMethod(object, method, jint(kind), judid.get(), jint(connection));
    return !env->ExceptionCheck();
  }
};

// 1 once the list is told; else the watch's end. The list the watch starts from; changes queued
// meanwhile follow it, and the sink's set of attached devices takes a device it already holds as no
// change.
jint tellList(const Sink& sink) {
  usbmuxd_device_info_t* raw = nullptr;
  const int count = usbmuxd_get_device_list(&raw);
  if (count < 0) {
    consolePrintf("ERROR: watchDevices failed: usbmuxd at %s gave no device list\n",
                  usbmuxdAddress().c_str());
    noteUsbmuxdUnreachable("usbmuxd_get_device_list", count);
    return kWatchUnreachable;
  }
  DeviceInfoListPtr list(raw);
  for (int i = 0; i < count && list.get()[i].handle != 0; ++i) {
    const usbmuxd_device_info_t& device = list.get()[i];
    if (!sink.tell(WatchEvent::Listed, udidOf(device), int(device.conn_type))) return kWatchThrew;
  }
  return sink.tell(WatchEvent::ListEnd, "", 0) ? 1 : kWatchThrew;
}

// libusbmuxd answers a lost connection to usbmuxd with a removal of every device, and then
// reconnects on its own: a removal is believed only while usbmuxd still answers, so that the
// sink can tell a device pulled out from a usbmuxd that went away (and starts again from a list).
bool usbmuxdAnswers() {
  usbmuxd_device_info_t* raw = nullptr;
  const int count = usbmuxd_get_device_list(&raw);
  DeviceInfoListPtr list(raw);
  return count >= 0;
}

jint tellChanges(JNIEnv* env, const Sink& sink, ChangeQueue& queue) {
  const auto wait = std::chrono::milliseconds(worker::kInterruptCheckMs);
  for (;;) {
    if (worker::callInterrupted(env)) return kWatchEnded;
    Change change;
    if (!queue.next(&change, wait)) {
      if (!queue.flooded()) continue;
      consolePrintf("ERROR: watchDevices ended: usbmuxd sent more than %zu changes at once\n",
                    kMostWaitingChanges);
      return kWatchEnded;
    }
    const bool attached = change.event == UE_DEVICE_ADD;
    if (!attached && !usbmuxdAnswers()) {
      consolePrintf("watchDevices: usbmuxd closed the connection\n");
      return kWatchEnded;
    }
    const WatchEvent kind = attached ? WatchEvent::Attached : WatchEvent::Detached;
    if (!sink.tell(kind, change.udid, change.connection)) return kWatchThrew;
  }
}

// In a worker, the address becomes the process's own before the stack first reads it; the
// in-process mode cannot do so without changing every other call of the VM.
bool useAddress(JNIEnv* env, jstring jaddress) {
  if (!jaddress) return true;
  UtfChars address(env, jaddress);
  if (!address) return false;
  if (worker::insideWorker()) return setenv("USBMUXD_SOCKET_ADDRESS", address.get(), 1) == 0;
  const char* own = std::getenv("USBMUXD_SOCKET_ADDRESS");
  if (own && std::strcmp(own, address.get()) == 0) return true;
  consolePrintf(
      "ERROR: watchDevices failed: the in-process mode reaches only this process's "
      "usbmuxd, not %s\n",
      address.get());
  return false;
}

// The watch's worker is a call of the address's host: it gets the address as its own
// USBMUXD_SOCKET_ADDRESS, and its rules admit that one address.
jint watchInWorker(JNIEnv* env, jstring jaddress, jobject sink) {
  UtfChars address(env, jaddress);
  if (jaddress && !address) return kWatchUnreachable;  // OutOfMemoryError pending
  worker::CallHostScope scope;
  if (address.get() && !worker::setCallHost(address.get())) {
    consolePrintf("ERROR: watchDevices failed: %s is not a usbmuxd address\n",
                  Printable(address.get()).get());
    return kWatchUnreachable;
  }
  return callInWorker(env, reinterpret_cast<AnyNative>(watchDevicesHere), {jaddress, sink}).code;
}

}  // namespace

jint watchDevicesHere(JNIEnv* env, jclass, jstring address, jobject sink) {
  if (!sink) {
    printMissingArgument("watchDevices", "sink");
    return kWatchRefused;
  }
  if (forwardingEnabled()) return watchInWorker(env, address, sink);
  if (!useAddress(env, address)) return kWatchRefused;
  jmethodID method = nullptr;
  if (!lookupListenerMethods(env, sink, {kDeviceEvent}, &method)) return kWatchThrew;
  ChangeQueue queue;
  Subscription subscription(queue);
  if (!subscription) {
    consolePrintf("ERROR: watchDevices failed: cannot subscribe to usbmuxd's events\n");
    return kWatchUnreachable;
  }
  const Sink told{env, sink, method};
  const jint listed = tellList(told);
  if (listed <= 0) return listed;
  return tellChanges(env, told, queue);
}

}  // namespace tw
