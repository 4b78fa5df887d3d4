// Host file steps (bridge/host_files.h) that a native's host grant does not allow, as a worker
// taken over by a device might ask for them, and two that the calling side serves. The paths come
// from the test: TW_ROGUE_VICTIM an existing file outside the call's reach, TW_ROGUE_NEW a path
// that does not exist, TW_ROGUE_ICON_PATH the icon path the call was given.
#pragma once

#include <string>
#include <vector>

#include "worker/protocol.h"

namespace rogue {

// True when rogue names one of these cases (it has then been sent). descriptors holds what came
// with the replies.
bool sendHostRequests(const std::string& rogue, tw::worker::MessageReader& replies,
                      std::vector<int>& descriptors);

}  // namespace rogue
