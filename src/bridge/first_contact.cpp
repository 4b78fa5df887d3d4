#include "bridge/first_contact.h"

namespace tw {

// Process-wide, like the unguarded state in libusbmuxd that they stand guard over.
std::atomic<bool>& usbmuxdContacted() {
  static std::atomic<bool> contacted{false};
  return contacted;
}

std::mutex& firstContactLock() {
  static std::mutex lock;
  return lock;
}

}  // namespace tw
