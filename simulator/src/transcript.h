// What clients did, in order, for tests and the program's --transcript output.
#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "devicesim/devicesim.h"

namespace devicesim {

class Transcript {
 public:
  void record(Event event);
  std::vector<Event> snapshot() const;
  void clear();
  void set_observer(std::function<void(const Event&)> observer);
  void set_kept(bool kept);  // false: events reach the observer only

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
  std::function<void(const Event&)> observer_;
  bool kept_ = true;
};

}  // namespace devicesim
