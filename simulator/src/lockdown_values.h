// The values lockdown serves: GetValue, SetValue and RemoveValue over the device file's domains and
// what clients changed of them. Changes last for the Simulator's lifetime (a device keeps a name
// it was given), per device, and never reach the device file.
//
//   ValueExchange exchange{device, request.message, request.name, in_session};
//   PlistPtr answer = answer_value_request(exchange);
#pragma once

#include <string>

#include "core.h"

namespace devicesim {

struct ValueExchange {
  DeviceState& device;
  plist_t request;
  const std::string& name;  // GetValue, SetValue or RemoveValue
  bool in_session;          // a StartSession succeeded on this tunnel and no StopSession followed
};

// The lockdown answer: Request echoed, no Result, an Error string for a refusal.
PlistPtr answer_value_request(const ValueExchange& exchange);
PlistPtr value_error_answer(const ValueExchange& exchange, const std::string& error);

}  // namespace devicesim
