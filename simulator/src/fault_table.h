// Per-device request counters and the one fault each counter may fire.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "devicesim/devicesim.h"

namespace devicesim {

class FaultTable {
 public:
  // Setting a fault restarts that counter, so index k means "the k-th request from now".
  void set(const std::string& udid, RequestFault fault);
  // Counts one request; returns the fault mode when this is the faulted request. A Stall comes
  // back as *stall, a plain flag beside the mode (an empty optional's mode is never read).
  std::optional<FailMode> count_request(const std::string& udid, bool* stall);
  int count(const std::string& udid) const;

 private:
  struct Slot {
    int count = 0;
    RequestFault fault;
  };
  mutable std::mutex mutex_;
  std::map<std::string, Slot> slots_;
};

}  // namespace devicesim
