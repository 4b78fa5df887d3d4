// A hostile device: the Mutate fault mangles answers where they leave the device (the AFC send
// helpers, framed plists, usbmuxd's send), each answer with the fault's rate, in a way that a PRNG
// seeded from the fault's seed and the answer's number picks, so a seed replays the same answers.
//
//   Mangling mangling = mangle_framed_plist(tunnel);        // decides, records "mutated ..."
//   std::string body = mangling.plist_body(message, format).value_or(to_xml(message));
//   mangling.frame_length(frame);                           // patches the length prefix, if chosen
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core.h"
#include "devicesim/devicesim.h"

namespace devicesim {

// The first name that is neither a group nor a mutation, if any (for the device-file parser).
std::optional<std::string> unknown_mutate_target(const std::set<std::string>& targets);

class Mangling {
 public:
  struct Mutation;
  Mangling() = default;  // mangles nothing
  Mangling(const Mutation* mutation, uint64_t seed) : mutation_(mutation), state_(seed) {}

  // AFC: the strings list's payload (NUL-terminated strings), mangled or as it is.
  std::string afc_strings(const std::vector<std::string>& strings);
  // AFC: patches a whole packet (header and body) in place. True: hang up after sending it.
  bool afc_packet(std::string& packet);
  // A framed plist's body when the mutation replaces it (malformed, retyped, deeply nested).
  std::optional<std::string> plist_body(plist_t message, PlistFormat format);
  // Patches the 4-byte big-endian length in front of a framed plist.
  void frame_length(std::string& frame);
  // usbmuxd: the XML body when the mutation replaces it; patches the 16-byte header.
  std::optional<std::string> usbmuxd_body(plist_t message);
  void usbmuxd_header(std::string& frame);

 private:
  bool is(const char* name) const;
  uint64_t next();
  uint64_t below(uint64_t bound);  // 0 when bound is 0
  std::string retyped(plist_t message);
  std::string nested(plist_t message, uint32_t depth);
  std::string broken_xml(plist_t message);
  std::string broken_binary(plist_t message);

  const Mutation* mutation_ = nullptr;
  uint64_t state_ = 0;
};

// Each decides for one answer of its kind and records a chosen mutation in the transcript.
Mangling mangle_afc_reply(Tunnel& tunnel);
Mangling mangle_afc_strings(Tunnel& tunnel, const std::vector<std::string>& strings);
Mangling mangle_framed_plist(Tunnel& tunnel);
Mangling mangle_usbmuxd_answer(Core& core, const Connection& connection);

}  // namespace devicesim
