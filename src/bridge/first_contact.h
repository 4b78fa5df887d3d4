// libusbmuxd 2.0.2 fills in the program name for its messages on the first message a process
// sends, without a lock: first messages sent at once from several threads each make a copy, and
// all copies but one leak. So until one call has reached usbmuxd, calls make their first request
// one at a time; after that they run freely, and an uncontended atomic load is all they pay.
//
//   DevicePtr device = aloneUntilFirstContact([&] { return openDevice(udid); },
//                                             [](const DevicePtr& d) { return d != nullptr; });
#pragma once

#include <atomic>
#include <mutex>

namespace tw {

std::atomic<bool>& usbmuxdContacted();
std::mutex& firstContactLock();

// Runs call; while no call has yet reached usbmuxd, under the lock. reached(result) tells
// whether this call's result shows that a message was sent (a device found, a list read).
template <typename Call, typename Reached>
auto aloneUntilFirstContact(Call call, Reached reached) -> decltype(call()) {
  if (usbmuxdContacted().load(std::memory_order_acquire)) return call();
  std::lock_guard<std::mutex> lock(firstContactLock());
  auto result = call();
  if (reached(result)) usbmuxdContacted().store(true, std::memory_order_release);
  return result;
}

}  // namespace tw
