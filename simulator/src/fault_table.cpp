#include "fault_table.h"

namespace devicesim {

void FaultTable::set(const std::string& udid, RequestFault fault) {
  std::lock_guard<std::mutex> lock(mutex_);
  slots_[udid] = Slot{0, fault};
}

std::optional<FailMode> FaultTable::count_request(const std::string& udid) {
  std::lock_guard<std::mutex> lock(mutex_);
  Slot& slot = slots_[udid];
  ++slot.count;
  if (slot.fault.index > 0 && slot.count == slot.fault.index) return slot.fault.mode;
  return std::nullopt;
}

int FaultTable::count(const std::string& udid) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = slots_.find(udid);
  return found == slots_.end() ? 0 : found->second.count;
}

}  // namespace devicesim
