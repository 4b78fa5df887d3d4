#include "plist_service.h"

#include "plist_io.h"

namespace devicesim {
namespace {

// False: the connection is to close.
bool write_answers(Tunnel& tunnel, const PlistRequests& service, const PlistAnswers& answers) {
  if (answers.empty()) return false;
  for (const PlistPtr& answer : answers) {
    if (!write_framed_plist(tunnel, answer.get(), service.format)) return false;
  }
  return !service.after_answer || service.after_answer(answers.back().get());
}

}  // namespace

PlistAnswers one_answer(PlistPtr answer) {
  PlistAnswers answers;
  answers.push_back(std::move(answer));
  return answers;
}

void serve_plist_requests(Tunnel& tunnel, const PlistRequests& service) {
  while (PlistPtr message = read_framed_plist(tunnel)) {
    const PlistRequest request{dict_string(message.get(), service.request_key).value_or(""),
                               message.get()};
    const std::optional<FailMode> fault =
        tunnel.begin_request(request.name, service.fields(message.get()));
    if (fault == FailMode::CloseConnection) return;
    const PlistAnswers answers = fault ? service.error_answer(request) : service.answer(request);
    if (!write_answers(tunnel, service, answers)) return;
  }
}

}  // namespace devicesim
