// The request loop of the services that speak length-prefixed plists: lockdown, the diagnostics
// relay, the installation proxy and SpringBoard services. Each request is read, counted against
// the device and recorded (Tunnel::begin_request), then answered with what the service makes of
// it or, when the fault table fails it with ErrorAnswer, with the service's own error; on
// CloseConnection the connection closes unanswered.
//
//   PlistRequests relay;
//   relay.answer = [&](const PlistRequest& request) { return one_answer(answer_for(request)); };
//   relay.error_answer = [](const PlistRequest&) { return one_answer(status_answer("Failure")); };
//   serve_plist_requests(tunnel, relay);
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "devicesim/devicesim.h"

namespace devicesim {

struct PlistRequest {
  std::string name;  // the value under the service's request key; "" when there is none
  plist_t message;   // the whole request, borrowed
};

// What one request is answered with, message by message; none: the connection closes unanswered.
using PlistAnswers = std::vector<PlistPtr>;
PlistAnswers one_answer(PlistPtr answer);

struct PlistRequests {
  const char* request_key = "Request";  // the key that names a request
  PlistFormat format = PlistFormat::Xml;
  // The request's fields in the transcript.
  std::function<std::map<std::string, std::string>(plist_t)> fields = describe_fields;
  std::function<PlistAnswers(const PlistRequest&)> answer;
  std::function<PlistAnswers(const PlistRequest&)> error_answer;  // FailMode::ErrorAnswer
  // Optional: called with the last message of each answer once it is written; false closes.
  std::function<bool(plist_t)> after_answer;
};

// Serves requests until the client closes the tunnel, a write fails, or an answer closes it.
void serve_plist_requests(Tunnel& tunnel, const PlistRequests& service);

}  // namespace devicesim
