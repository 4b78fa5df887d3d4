#include "fault_table.h"

namespace devicesim {

void FaultTable::set(const std::string& udid, RequestFault fault) {
  std::lock_guard<std::mutex> lock(mutex_);
  slots_[udid] = Slot{0, fault};
}

std::optional<FailMode> FaultTable::count_request(const std::string& udid, bool* stall) {
  std::lock_guard<std::mutex> lock(mutex_);
  Slot& slot = slots_[udid];
  ++slot.count;
  const bool faulted = slot.fault.index > 0 && slot.count == slot.fault.index;
  *stall = faulted && slot.fault.mode == FailMode::Stall;
  if (faulted) return slot.fault.mode;
  return std::nullopt;
}

int FaultTable::count(const std::string& udid) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = slots_.find(udid);
  return found == slots_.end() ? 0 : found->second.count;
}

}  // namespace devicesim
