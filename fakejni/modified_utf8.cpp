#include "modified_utf8.h"

#include <cstdint>
#include <cstdio>

namespace fakejni {
namespace {

bool isTrailByte(unsigned char byte) { return (byte >> 6) == 0b10; }

// Sequence length announced by a lead byte; 0 for bytes that cannot lead.
size_t announcedLength(unsigned char lead) {
  if (lead >= 0x01 && lead <= 0x7F) return 1;
  if ((lead >> 5) == 0b110) return 2;
  if ((lead >> 4) == 0b1110) return 3;
  return 0;
}

uint32_t decode(std::string_view sequence) {
  const auto byte = [&](size_t i) { return uint32_t(static_cast<unsigned char>(sequence[i])); };
  if (sequence.size() == 2) return ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
  return ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
}

// Overlong forms are rejected, except the two-byte NUL that modified UTF-8 uses.
bool isShortestForm(std::string_view sequence) {
  if (sequence.size() == 1) return true;
  const uint32_t value = decode(sequence);
  if (sequence.size() == 2) return value == 0 || value >= 0x80;
  return value >= 0x800;
}

}  // namespace

std::optional<size_t> firstMalformedByte(std::string_view bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    const size_t length = announcedLength(static_cast<unsigned char>(bytes[at]));
    if (length == 0 || at + length > bytes.size()) return at;
    for (size_t i = 1; i < length; ++i) {
      if (!isTrailByte(static_cast<unsigned char>(bytes[at + i]))) return at;
    }
    if (!isShortestForm(bytes.substr(at, length))) return at;
    at += length;
  }
  return std::nullopt;
}

std::string escapeBytes(std::string_view bytes) {
  std::string out;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F) {
      out += c;
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", byte);
      out += hex;
    }
  }
  return out;
}

}  // namespace fakejni
