// Well-formed requests that no native's grants allow, or that JNI forbids where they come, as a
// worker taken over by a device might send them. Each case ends waiting for the parent to end
// the call; one that is not refused goes on to a result, so that the test sees it was served.
#pragma once

#include <string>

#include "worker/protocol.h"

namespace rogue {

// True when rogue names one of these cases (it has then been sent).
bool sendHostileRequests(const std::string& rogue, tw::worker::MessageReader& replies);

}  // namespace rogue
