#include "mutate.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "plist_io.h"
#include "tunnel.h"

namespace devicesim {

enum class Group { AfcHeader, AfcStrings, Plist, Framing, Usbmuxd };
// Which strings lists a strings mutation fits: a directory listing starts with "." and "..", an
// attribute list has st_ifmt among its keys.
enum class Fits { Any, Listing, Attributes, RegularFile };

struct Mangling::Mutation {
  const char* name;
  Group group;
  Fits fits = Fits::Any;
};

namespace {

using Mutation = Mangling::Mutation;

constexpr struct {
  const char* name;
  Group group;
} kGroups[] = {{"AfcHeader", Group::AfcHeader},
               {"AfcStrings", Group::AfcStrings},
               {"Plist", Group::Plist},
               {"Framing", Group::Framing},
               {"Usbmuxd", Group::Usbmuxd}};

const Mutation kMutations[] = {
    // AFC header: entire_length and this_length wrong every way, the operation, the body.
    {"EntireTooLarge", Group::AfcHeader},
    {"EntireHuge", Group::AfcHeader},
    {"EntireTooSmall", Group::AfcHeader},
    {"EntireZero", Group::AfcHeader},
    {"EntireBelowHeader", Group::AfcHeader},
    {"ThisTooLarge", Group::AfcHeader},
    {"ThisTooSmall", Group::AfcHeader},
    {"ThisZero", Group::AfcHeader},
    {"ThisBelowHeader", Group::AfcHeader},
    {"WrongOperation", Group::AfcHeader},
    {"ShortBody", Group::AfcHeader},
    // AFC strings lists.
    {"NoNul", Group::AfcStrings},
    {"SlashName", Group::AfcStrings, Fits::Listing},
    {"LongName", Group::AfcStrings, Fits::Listing},
    {"NotUtf8", Group::AfcStrings},
    {"LinkTargetOnFile", Group::AfcStrings, Fits::RegularFile},
    {"OddAttributes", Group::AfcStrings, Fits::Attributes},
    {"BadAttributeValue", Group::AfcStrings, Fits::Attributes},
    // Framed plists (lockdown and the plist services).
    {"MalformedXml", Group::Plist},
    {"MalformedBinary", Group::Plist},
    {"WrongType", Group::Plist},
    {"Nesting20k", Group::Plist},
    {"Nesting200k", Group::Plist},
    {"FrameLengthTooLarge", Group::Framing},
    {"FrameLengthTooSmall", Group::Framing},
    {"FrameLengthZero", Group::Framing},
    {"FrameLengthHuge", Group::Framing},
    // usbmuxd's own answers.
    {"MuxLengthTooLarge", Group::Usbmuxd},
    {"MuxLengthTooSmall", Group::Usbmuxd},
    {"MuxLengthZero", Group::Usbmuxd},
    {"MuxLengthBelowHeader", Group::Usbmuxd},
    {"MuxWrongVersion", Group::Usbmuxd},
    {"MuxWrongMessage", Group::Usbmuxd},
    {"MuxWrongTag", Group::Usbmuxd},
    {"MuxMalformedBody", Group::Usbmuxd},
    {"MuxWrongType", Group::Usbmuxd},
};

constexpr size_t kAfcHeaderSize = 40;
constexpr size_t kMuxHeaderSize = 16;
// Stands in for the node that a deep nest replaces until the plist is text.
constexpr char kNestMark[] = "devicesim-nest-mark-5f2c";

// Names that a walk must not join to its path blindly: each leaves the listed directory.
const char* const kSlashNames[] = {"../KEEP", "sub/../../KEEP", "/KEEP", "..", "a/b", "../../.."};
// Bytes that are not UTF-8, or not the modified UTF-8 that Java's NewStringUTF takes.
const char* const kNotUtf8[] = {"\xff\xfe",         "caf\xe9",  "\xc0\xaf", "\xed\xa0\x80",
                                "\xf0\x9f\x98\x80", "\xe2\x82", "a\x80z"};
const char* const kBadValues[] = {
    "-1", "abc", "", "18446744073709551615", "999999999999999999999999", "S_IFWHAT", "0x10"};
const char* const kLinkTargets[] = {"../../KEEP", "/private/var/KEEP", "Latest"};

uint64_t mix(uint64_t x) {  // splitmix64's finaliser: every seed and answer spreads out
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

bool targeted(const MutateFault& fault, const Mutation& mutation) {
  if (fault.targets.empty() || fault.targets.count(mutation.name)) return true;
  for (const auto& group : kGroups) {
    if (group.group == mutation.group && fault.targets.count(group.name)) return true;
  }
  return false;
}

Fits kind_of(const std::vector<std::string>& strings) {
  if (strings.size() >= 2 && strings[0] == "." && strings[1] == "..") return Fits::Listing;
  for (size_t i = 0; i + 1 < strings.size(); i += 2) {
    if (strings[i] == "st_ifmt")
      return strings[i + 1] == "S_IFREG" ? Fits::RegularFile : Fits::Attributes;
  }
  return Fits::Any;
}

bool fits(const Mutation& mutation, Fits kind) {
  switch (mutation.fits) {
    case Fits::Any:
      return true;
    case Fits::Listing:
      return kind == Fits::Listing;
    case Fits::Attributes:
      return kind == Fits::Attributes || kind == Fits::RegularFile;
    case Fits::RegularFile:
      return kind == Fits::RegularFile;
  }
  return false;
}

std::vector<const Mutation*> candidates(const MutateFault& fault,
                                        std::initializer_list<Group> groups,
                                        Fits kind = Fits::Any) {
  std::vector<const Mutation*> found;
  for (const Mutation& mutation : kMutations) {
    bool in_group = false;
    for (Group group : groups) in_group = in_group || mutation.group == group;
    if (in_group && targeted(fault, mutation) && fits(mutation, kind)) found.push_back(&mutation);
  }
  return found;
}

// Numbers a device's answers in the order they leave, over all its connections.
struct AnswerCounter {
  std::mutex mutex;
  uint64_t answers = 0;
  uint64_t next() {
    std::lock_guard<std::mutex> lock(mutex);
    return ++answers;
  }
};

std::shared_ptr<AnswerCounter> make_counter() { return std::make_shared<AnswerCounter>(); }

struct Choice {
  const Mutation* mutation = nullptr;
  uint64_t answer = 0;
  uint64_t seed = 0;
};

Choice choose(const MutateFault& fault, uint64_t answer,
              const std::vector<const Mutation*>& found) {
  if (fault.rate <= 0 || found.empty()) return {};
  const uint64_t state = mix(fault.seed ^ mix(answer));
  const double chance = static_cast<double>(mix(state) >> 11) * 0x1.0p-53;
  if (chance >= fault.rate) return {};
  return {found[mix(state + 1) % found.size()], answer, mix(state + 2)};
}

Event mutation_event(const Choice& choice) {
  Event event;
  event.kind = Event::Kind::Mutated;
  event.request = choice.mutation->name;
  event.fields = {{"Answer", std::to_string(choice.answer)}};
  return event;
}

Mangling mangle_tunnel_answer(Tunnel& tunnel, std::initializer_list<Group> groups,
                              Fits kind = Fits::Any) {
  const MutateFault& fault = tunnel.device().mutate;
  if (fault.rate <= 0) return {};
  const uint64_t answer =
      lasting_state<AnswerCounter>(tunnel, "mutate.answers", make_counter)->next();
  const Choice choice = choose(fault, answer, candidates(fault, groups, kind));
  if (!choice.mutation) return {};
  if (auto* socket = dynamic_cast<SocketTunnel*>(&tunnel)) socket->record(mutation_event(choice));
  return Mangling(choice.mutation, choice.seed);
}

uint64_t load_le64(const std::string& bytes, size_t at) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

void store_le64(std::string& bytes, size_t at, uint64_t value) {
  for (int i = 0; i < 8; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i) & 0xFF);
}

uint32_t load_u32(const std::string& bytes, size_t at) {
  uint32_t value = 0;
  std::memcpy(&value, bytes.data() + at, sizeof value);
  return value;
}

void store_u32(std::string& bytes, size_t at, uint32_t value) {
  std::memcpy(bytes.data() + at, &value, sizeof value);
}

// Every node of a plist with where it hangs, the root first; enough for large answers.
struct Slot {
  plist_t parent = nullptr;  // null: the root
  std::string key;           // in a dictionary parent
  uint32_t index = 0;        // in an array parent
  plist_t node = nullptr;
};

std::vector<Slot> slots_of(plist_t root) {
  constexpr size_t kMostSlots = 10000;
  std::vector<Slot> slots = {{nullptr, {}, 0, root}};
  for (size_t next = 0; next < slots.size() && slots.size() < kMostSlots; ++next) {
    plist_t node = slots[next].node;
    if (plist_get_node_type(node) == PLIST_ARRAY) {
      for (uint32_t i = 0; i < plist_array_get_size(node); ++i) {
        slots.push_back({node, {}, i, plist_array_get_item(node, i)});
      }
    } else if (plist_get_node_type(node) == PLIST_DICT) {
      for_each_entry(node, [&](const std::string& key, plist_t value) {
        slots.push_back({node, key, 0, value});
      });
    }
  }
  return slots;
}

// Puts replacement where slot was; returns the new root.
plist_t replace(plist_t root, const Slot& slot, plist_t replacement) {
  if (!slot.parent) {
    plist_free(root);
    return replacement;
  }
  if (plist_get_node_type(slot.parent) == PLIST_DICT) {
    plist_dict_set_item(slot.parent, slot.key.c_str(), replacement);
  } else {
    plist_array_set_item(slot.parent, replacement, slot.index);
  }
  return root;
}

plist_t node_of_other_type(plist_type avoid, uint64_t draw) {
  const plist_type kTypes[] = {PLIST_STRING, PLIST_UINT, PLIST_BOOLEAN, PLIST_REAL,
                               PLIST_DATA,   PLIST_DICT, PLIST_ARRAY};
  plist_type type = kTypes[draw % 7];
  if (type == avoid) type = kTypes[(draw + 1) % 7];
  switch (type) {
    case PLIST_STRING:
      return plist_new_string("wrong type");
    case PLIST_UINT:
      return plist_new_uint(4294967297ull);
    case PLIST_BOOLEAN:
      return plist_new_bool(1);
    case PLIST_REAL:
      return plist_new_real(0.5);
    case PLIST_DATA:
      return plist_new_data("\x00\x01", 2);
    case PLIST_DICT:
      return plist_new_dict();
    default:
      return plist_new_array();
  }
}

std::string replaced_text(std::string text, const std::string& mark, const std::string& with) {
  const size_t at = text.find(mark);
  if (at == std::string::npos) return text;
  return text.replace(at, mark.size(), with);
}

}  // namespace

std::optional<std::string> unknown_mutate_target(const std::set<std::string>& targets) {
  for (const std::string& target : targets) {
    bool known = false;
    for (const auto& group : kGroups) known = known || target == group.name;
    for (const Mutation& mutation : kMutations) known = known || target == mutation.name;
    if (!known) return target;
  }
  return std::nullopt;
}

bool Mangling::is(const char* name) const {
  return mutation_ && std::strcmp(mutation_->name, name) == 0;
}

uint64_t Mangling::next() { return mix(state_++); }

uint64_t Mangling::below(uint64_t bound) { return bound == 0 ? 0 : next() % bound; }

std::string Mangling::afc_strings(const std::vector<std::string>& strings) {
  std::vector<std::string> out = strings;
  const size_t listed_after_dots = out.size() >= 2 ? 2 : out.size();
  const auto insert_name = [&](const std::string& name) {
    out.insert(out.begin() +
                   static_cast<long>(listed_after_dots + below(out.size() - listed_after_dots + 1)),
               name);
  };
  // A value of the attribute list: the odd positions.
  const auto some_value = [&]() -> std::string* {
    if (out.size() < 2) return nullptr;
    return &out[1 + 2 * below(out.size() / 2)];
  };
  if (is("SlashName")) {
    insert_name(kSlashNames[below(std::size(kSlashNames))]);
  } else if (is("LongName")) {
    insert_name(std::string(5000, static_cast<char>('a' + below(26))));
  } else if (is("NotUtf8")) {
    const std::string bad = kNotUtf8[below(std::size(kNotUtf8))];
    std::string* value = kind_of(out) == Fits::Listing ? nullptr : some_value();
    if (value) {
      *value = bad;
    } else {
      insert_name(bad);
    }
  } else if (is("LinkTargetOnFile")) {
    out.push_back("LinkTarget");
    out.push_back(kLinkTargets[below(std::size(kLinkTargets))]);
  } else if (is("OddAttributes")) {
    if (below(2) && !out.empty()) {
      out.pop_back();  // a lone last key
    } else {
      out.push_back("st_size");
    }
  } else if (is("BadAttributeValue")) {
    if (std::string* value = some_value()) *value = kBadValues[below(std::size(kBadValues))];
  }
  std::string payload;
  for (const std::string& text : out) payload.append(text).push_back('\0');
  if (is("NoNul") && !payload.empty()) payload.pop_back();
  return payload;
}

bool Mangling::afc_packet(std::string& packet) {
  if (!mutation_ || mutation_->group != Group::AfcHeader || packet.size() < kAfcHeaderSize) {
    return false;
  }
  const uint64_t entire = load_le64(packet, 8);
  const uint64_t this_length = load_le64(packet, 16);
  const auto set_entire = [&](uint64_t value) { store_le64(packet, 8, value); };
  const auto set_this = [&](uint64_t value) { store_le64(packet, 16, value); };
  if (is("EntireTooLarge")) set_entire(entire + 1 + below(4096));
  if (is("EntireHuge")) set_entire((uint64_t{1} << 32) + entire);
  if (is("EntireTooSmall")) {
    set_entire(entire > kAfcHeaderSize ? kAfcHeaderSize + below(entire - kAfcHeaderSize) : 39);
  }
  if (is("EntireZero")) set_entire(0);
  if (is("EntireBelowHeader")) set_entire(1 + below(kAfcHeaderSize - 1));
  if (is("ThisTooLarge")) set_this(entire + 1 + below(64));
  if (is("ThisTooSmall")) {
    set_this(this_length > kAfcHeaderSize ? kAfcHeaderSize + below(this_length - kAfcHeaderSize)
                                          : below(kAfcHeaderSize));
  }
  if (is("ThisZero")) set_this(0);
  if (is("ThisBelowHeader")) set_this(1 + below(kAfcHeaderSize - 1));
  if (is("WrongOperation")) {
    const uint64_t kOperations[] = {0x00, 0x01, 0x02, 0x0E, 0x13, ~uint64_t{0}};
    const uint64_t operation = load_le64(packet, 32);
    uint64_t other = kOperations[below(std::size(kOperations))];
    if (other == operation) other = 0x13;
    store_le64(packet, 32, other);
  }
  if (is("ShortBody")) {
    packet.resize(kAfcHeaderSize + below(packet.size() - kAfcHeaderSize));
    return true;  // the rest never comes: the device hangs up
  }
  return false;
}

std::string Mangling::retyped(plist_t message) {
  plist_t root = plist_copy(message);
  const std::vector<Slot> slots = slots_of(root);
  const Slot& slot = slots[below(slots.size())];
  PlistPtr result(replace(root, slot, node_of_other_type(plist_get_node_type(slot.node), next())));
  return to_xml(result.get());
}

std::string Mangling::nested(plist_t message, uint32_t depth) {
  plist_t root = plist_copy(message);
  const std::vector<Slot> slots = slots_of(root);
  // The whole answer now and then; else one value inside it, so the answer still looks right.
  const Slot& slot =
      slots.size() == 1 || below(4) == 0 ? slots[0] : slots[1 + below(slots.size() - 1)];
  PlistPtr marked(replace(root, slot, plist_new_string(kNestMark)));
  // Written as text: building the nest as nodes would recurse 200,000 deep here too.
  const bool arrays = below(2) == 0;
  const std::string open = arrays ? "<array>" : "<dict><key>k</key>";
  const std::string close = arrays ? "</array>" : "</dict>";
  std::string nest;
  nest.reserve(depth * (open.size() + close.size()) + 8);
  for (uint32_t i = 0; i < depth; ++i) nest += open;
  nest += arrays ? "" : "<true/>";
  for (uint32_t i = 0; i < depth; ++i) nest += close;
  return replaced_text(to_xml(marked.get()), std::string("<string>") + kNestMark + "</string>",
                       nest);
}

std::string Mangling::broken_xml(plist_t message) {
  std::string xml = to_xml(message);
  // The parser ignores what follows the root node, so every break lies before the root's end.
  const size_t plist_end = xml.rfind("</plist>");
  const size_t root_end =
      xml.rfind('<', plist_end == std::string::npos ? xml.size() : plist_end - 1);
  if (root_end == std::string::npos || root_end < 2) return "<plist";
  std::vector<size_t> closings;
  for (size_t at = xml.find("</"); at != std::string::npos && at <= root_end;
       at = xml.find("</", at + 2)) {
    closings.push_back(at);
  }
  switch (closings.empty() ? 0 : below(3)) {
    case 0:  // cut off
      xml.resize(1 + below(root_end - 1));
      break;
    case 1:  // a closing tag misspelt
      xml[closings[below(closings.size())] + 2] = 'X';
      break;
    default:  // an element left open
      xml.insert(root_end, "<dict><key>");
      break;
  }
  return xml;
}

std::string Mangling::broken_binary(plist_t message) {
  std::string binary = to_binary(message);
  constexpr size_t kTrailer = 32;
  if (binary.size() <= 8 + kTrailer) return binary.substr(0, 8);
  switch (below(3)) {
    case 0:  // cut off
      binary.resize(8 + below(binary.size() - 8));
      break;
    case 1:  // sizes, counts or offsets of the trailer
      binary[binary.size() - 26 + below(26)] = static_cast<char>(0xFF);
      break;
    default:  // object bytes
      for (uint64_t flips = 1 + below(3); flips > 0; --flips) {
        binary[8 + below(binary.size() - 8 - kTrailer)] ^= static_cast<char>(0xFF);
      }
      break;
  }
  return binary;
}

std::optional<std::string> Mangling::plist_body(plist_t message, PlistFormat format) {
  if (!mutation_ || mutation_->group != Group::Plist) return std::nullopt;
  if (is("MalformedXml")) return broken_xml(message);
  if (is("MalformedBinary")) return broken_binary(message);
  if (is("Nesting20k")) return nested(message, 20000);
  if (is("Nesting200k")) return nested(message, 200000);
  std::string xml = retyped(message);
  if (format == PlistFormat::Xml) return xml;
  PlistPtr again = parse_plist(xml.data(), xml.size());
  return to_binary(again.get());
}

void Mangling::frame_length(std::string& frame) {
  if (!mutation_ || mutation_->group != Group::Framing || frame.size() < 4) return;
  uint32_t length_be = 0;
  std::memcpy(&length_be, frame.data(), sizeof length_be);
  const uint32_t length = __builtin_bswap32(length_be);
  uint32_t wrong = 0;
  if (is("FrameLengthTooLarge")) wrong = length + 1 + static_cast<uint32_t>(below(1000));
  if (is("FrameLengthTooSmall"))
    wrong = length > 1 ? 1 + static_cast<uint32_t>(below(length - 1)) : 0;
  if (is("FrameLengthHuge")) wrong = below(2) ? 0xFFFFFFFFu : 0x7FFFFFFFu;
  const uint32_t wrong_be = __builtin_bswap32(wrong);
  std::memcpy(frame.data(), &wrong_be, sizeof wrong_be);
}

std::optional<std::string> Mangling::usbmuxd_body(plist_t message) {
  if (is("MuxMalformedBody")) return broken_xml(message);
  if (is("MuxWrongType")) return retyped(message);
  return std::nullopt;
}

void Mangling::usbmuxd_header(std::string& frame) {
  if (!mutation_ || mutation_->group != Group::Usbmuxd || frame.size() < kMuxHeaderSize) return;
  const uint32_t length = load_u32(frame, 0);
  if (is("MuxLengthTooLarge")) store_u32(frame, 0, length + 1 + static_cast<uint32_t>(below(1000)));
  if (is("MuxLengthTooSmall")) {
    store_u32(frame, 0, kMuxHeaderSize + static_cast<uint32_t>(below(length - kMuxHeaderSize)));
  }
  if (is("MuxLengthZero")) store_u32(frame, 0, 0);
  if (is("MuxLengthBelowHeader")) store_u32(frame, 0, 1 + static_cast<uint32_t>(below(15)));
  if (is("MuxWrongVersion")) {
    const uint32_t kVersions[] = {0, 2, 0xFFFFFFFFu};
    store_u32(frame, 4, kVersions[below(std::size(kVersions))]);
  }
  if (is("MuxWrongMessage")) {
    const uint32_t kMessages[] = {1, 3, 4, 5, 0xFFFFFFFFu};
    store_u32(frame, 8, kMessages[below(std::size(kMessages))]);
  }
  if (is("MuxWrongTag"))
    store_u32(frame, 12, load_u32(frame, 12) + 1 + static_cast<uint32_t>(below(7)));
}

Mangling mangle_afc_reply(Tunnel& tunnel) {
  return mangle_tunnel_answer(tunnel, {Group::AfcHeader});
}

Mangling mangle_afc_strings(Tunnel& tunnel, const std::vector<std::string>& strings) {
  return mangle_tunnel_answer(tunnel, {Group::AfcHeader, Group::AfcStrings}, kind_of(strings));
}

Mangling mangle_framed_plist(Tunnel& tunnel) {
  return mangle_tunnel_answer(tunnel, {Group::Plist, Group::Framing});
}

Mangling mangle_usbmuxd_answer(Core& core, const Connection& connection) {
  // usbmuxd answers for all devices: they follow the first device whose Mutate reaches them.
  for (const auto& device : attached_devices(core)) {
    const MutateFault& fault = device->description.mutate;
    if (fault.rate <= 0 || candidates(fault, {Group::Usbmuxd}).empty()) continue;
    const uint64_t answer =
        std::static_pointer_cast<AnswerCounter>(lasting_object(*device, "mutate.answers", [] {
          return make_counter();
        }))->next();
    const Choice choice = choose(fault, answer, candidates(fault, {Group::Usbmuxd}));
    if (!choice.mutation) return {};
    Event event = mutation_event(choice);
    event.connection = connection.id;
    event.service = connection.service;
    event.udid = device->description.udid;
    core.transcript.record(std::move(event));
    return Mangling(choice.mutation, choice.seed);
  }
  return {};
}

}  // namespace devicesim
