// Workers that would keep their call, and the calling thread, past the deadline: ones that never
// read what the calling side answers, one that reads without end (but not from a device), and
// ones that claim device bytes. Each goes on until the parent ends the call, except ClaimsThatGrow,
// which claims growing totals for TW_ROGUE_CLAIM_MS and then gives the call its result.
#pragma once

#include <string>

namespace rogue {

// True when rogue names one of these cases (it has then run).
bool holdTheCall(const std::string& rogue);

}  // namespace rogue
