// The rogue worker's side of its socket to the calling side: requests with and without an
// answer, and a result of a call's kind.
#pragma once

#include <cstdint>
#include <string>

#include "worker/native_entry.h"
#include "worker/protocol.h"

namespace rogue {

// The answer's payload; the worker ends when none comes.
std::string askPayload(tw::worker::MessageReader& replies, tw::worker::Op op,
                       const tw::worker::Writer& message);
// The first field of the answer: a handle, a length, or a host step's result.
uint64_t ask(tw::worker::MessageReader& replies, tw::worker::Op op,
             const tw::worker::Writer& message);
// A message without an answer; the worker ends when it cannot be sent.
void tell(tw::worker::Op op, const tw::worker::Writer& message);
// A result of the kind given, so that a request the calling side served shows as a call that
// succeeded.
void resultOfKind(tw::worker::ResultKind kind);

// The call as the calling side sent it, for the handles the rogue names its references by.
void takeCall(const std::string& call);
// A handle the call has not named yet: the first one above the call's arguments, then the next.
uint64_t newHandle();

}  // namespace rogue
