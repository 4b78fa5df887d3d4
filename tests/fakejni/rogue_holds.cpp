#include "rogue_holds.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include "rogue_channel.h"
#include "worker/native_entry.h"
#include "worker/protocol.h"

using namespace tw::worker;

namespace rogue {
namespace {

constexpr auto kClaimInterval = std::chrono::milliseconds(100);

void claim(uint64_t total) { tell(Op::DeviceBytes, Writer().put64(total)); }

std::chrono::milliseconds claimTime() {
  const char* text = std::getenv("TW_ROGUE_CLAIM_MS");
  return std::chrono::milliseconds(text ? std::atol(text) : 0);
}

// Totals that grow by a TLS record every interval, for claimTime().
void claimGrowingTotals() {
  const auto until = std::chrono::steady_clock::now() + claimTime();
  for (uint64_t total = 16384; std::chrono::steady_clock::now() < until; total += 16384) {
    claim(total);
    std::this_thread::sleep_for(kClaimInterval);
  }
}

using Case = std::function<void()>;

// The call is deletePath(udid 1, path 2, listener 3); a string made after them is handle 4, and
// handle 4 again once it is deleted.
const std::map<std::string, Case>& cases() {
  static const std::map<std::string, Case> all = {
      {"RequestsWithoutReadingReplies",
       [] {
         for (;;) {
           tell(Op::NewStringUTF, Writer().put64(4).putText("never read"));
           tell(Op::DeleteLocalRef, Writer().put64(4));
         }
       }},
      {"ConsoleWithoutReadingReplies",
       [] {
         std::string line(16383, 'c');
         line.push_back('\n');
         for (;;) tell(Op::Console, Writer().putBytes(line.data(), line.size()));
       }},
      // What the calling side once took for the device: the worker's reads, of anything.
      {"ReadsWithoutAnswering",
       [] {
         // A file the confined worker may read (it may not read /dev/zero), read over and over.
         const int file = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
         std::vector<char> buffer(1u << 20);
         for (;;) {
           if (pread(file, buffer.data(), buffer.size(), 0) <= 0) _exit(1);
           std::this_thread::sleep_for(std::chrono::milliseconds(10));
         }
       }},
      {"ClaimsThatDoNotGrow",
       [] {
         for (;;) {
           claim(1u << 20);
           std::this_thread::sleep_for(kClaimInterval);
         }
       }},
      {"ClaimsThatShrink",
       [] {
         for (uint64_t total = 1ull << 40;; total -= 16384) {
           claim(total);
           std::this_thread::sleep_for(kClaimInterval);
         }
       }},
      {"ClaimsThatStop", [] { claimGrowingTotals(); }},
      {"ClaimsThatGrow",
       [] {
         claimGrowingTotals();
         tell(Op::Result, Writer().put64(uint64_t(ResultKind::Int)).put64(0));
         _exit(0);
       }},
      // What the worker does past a whole result is no longer the call's.
      {"ResultThenHang",
       [] {
         tell(Op::Result, Writer().put64(uint64_t(ResultKind::Int)).put64(0));
         for (;;) pause();
       }},
      {"ResultThenCrash",
       [] {
         tell(Op::Result, Writer().put64(uint64_t(ResultKind::Int)).put64(0));
         abort();
       }},
      {"ResultThenFail",
       [] {
         tell(Op::Result, Writer().put64(uint64_t(ResultKind::Int)).put64(0));
         _exit(3);
       }},
  };
  return all;
}

}  // namespace

bool holdTheCall(const std::string& rogue) {
  const auto found = cases().find(rogue);
  if (found == cases().end()) return false;
  found->second();
  return true;
}

}  // namespace rogue
