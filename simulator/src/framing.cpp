// Length-prefixed plists as lockdown and the plist services use them.
#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "devicesim/devicesim.h"
#include "mutate.h"
#include "plist_io.h"

namespace devicesim {
namespace {

// Far above any real message; keeps a garbage length from allocating gigabytes.
constexpr uint32_t kMaxFramedPlist = 64u << 20;

std::string field_value(plist_t node) {
  switch (plist_get_node_type(node)) {
    case PLIST_STRING: {
      char* raw = nullptr;
      plist_get_string_val(node, &raw);
      std::string text(raw ? raw : "");
      free(raw);
      return text;
    }
    case PLIST_UINT: {
      uint64_t value = 0;
      plist_get_uint_val(node, &value);
      return std::to_string(value);
    }
    case PLIST_BOOLEAN: {
      uint8_t value = 0;
      plist_get_bool_val(node, &value);
      return value ? "true" : "false";
    }
    default:
      return type_name(node);
  }
}

}  // namespace

PlistPtr read_framed_plist(Tunnel& tunnel) {
  uint32_t length_be = 0;
  if (!tunnel.read_exact(&length_be, sizeof length_be)) return nullptr;
  uint32_t length = ntohl(length_be);
  if (length == 0 || length > kMaxFramedPlist) return nullptr;
  std::string body(length, '\0');
  if (!tunnel.read_exact(body.data(), length)) return nullptr;
  return parse_plist(body.data(), body.size());
}

bool write_framed_plist(Tunnel& tunnel, plist_t message, PlistFormat format) {
  Mangling mangling = mangle_framed_plist(tunnel);
  std::string body =
      mangling.plist_body(message, format)
          .value_or(format == PlistFormat::Xml ? to_xml(message) : to_binary(message));
  uint32_t length_be = htonl(static_cast<uint32_t>(body.size()));
  std::string frame(sizeof length_be, '\0');
  std::memcpy(frame.data(), &length_be, sizeof length_be);
  frame += body;
  mangling.frame_length(frame);
  return tunnel.write_all(frame.data(), frame.size());
}

std::map<std::string, std::string> describe_fields(plist_t dict) {
  std::map<std::string, std::string> fields;
  if (!dict || plist_get_node_type(dict) != PLIST_DICT) return fields;
  for_each_entry(dict,
                 [&](const std::string& key, plist_t value) { fields[key] = field_value(value); });
  return fields;
}

}  // namespace devicesim
