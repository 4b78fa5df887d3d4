#include "transcript.h"

#include <sstream>

namespace devicesim {
namespace {

const char* kind_name(Event::Kind kind) {
  switch (kind) {
    case Event::Kind::Opened:
      return "opened";
    case Event::Kind::Closed:
      return "closed";
    case Event::Kind::Request:
      return "request";
    case Event::Kind::Tls:
      return "tls-handshake";
    case Event::Kind::Mutated:
      return "mutated";
  }
  return "?";
}

}  // namespace

std::string format_event(const Event& event) {
  std::ostringstream line;
  line << '#' << event.connection << ' ' << kind_name(event.kind) << ' ' << event.service;
  if (event.tls) line << " tls";
  if (!event.udid.empty()) line << ' ' << event.udid;
  if (!event.request.empty()) line << ' ' << event.request;
  for (const auto& [key, value] : event.fields) line << ' ' << key << '=' << value;
  return line.str();
}

void Transcript::record(Event event) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The observer runs under the lock so that printed lines keep the recorded order.
  if (observer_) observer_(event);
  if (kept_) events_.push_back(std::move(event));
}

std::vector<Event> Transcript::snapshot() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

void Transcript::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  events_.clear();
}

void Transcript::set_kept(bool kept) {
  std::lock_guard<std::mutex> lock(mutex_);
  kept_ = kept;
  if (!kept_) events_.clear();
}

void Transcript::set_observer(std::function<void(const Event&)> observer) {
  std::lock_guard<std::mutex> lock(mutex_);
  observer_ = std::move(observer);
}

}  // namespace devicesim
