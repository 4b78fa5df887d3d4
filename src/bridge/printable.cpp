#include "bridge/printable.h"

#include <cstdlib>
#include <cstring>

namespace tw {
namespace {

constexpr char kHex[] = "0123456789abcdef";
// Shown for a text whose escaped copy cannot be made: never the raw text.
constexpr char kUnprintable[] = "(a name with control characters)";

// The length of the well-formed UTF-8 sequence at text[at], or 0 when the bytes there are none.
size_t sequenceLength(std::string_view text, size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  size_t length = 0;
  unsigned char low = 0x80, high = 0xbf;  // the second byte's range
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;  // no surrogates
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  if (at + length > text.size()) return 0;
  for (size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[at + i]);
    if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xbf)) return 0;
  }
  return length;
}

bool isC1(std::string_view text, size_t at, size_t length) {
  return length == 2 && static_cast<unsigned char>(text[at]) == 0xc2 &&
         static_cast<unsigned char>(text[at + 1]) <= 0x9f;
}

// Calls each(piece, escape) for every run of plain text and every escape, in order.
template <typename Each>
void forEachPiece(std::string_view text, Each each) {
  size_t plain = 0;
  for (size_t at = 0; at < text.size();) {
    const auto byte = static_cast<unsigned char>(text[at]);
    char escape[8] = {};
    size_t step = 1;
    if (byte < 0x20 || byte == 0x7f) {
      const char* named = byte == '\n' ? "\\n" : byte == '\t' ? "\\t" : byte == '\r' ? "\\r" : "";
      if (*named) {
        std::memcpy(escape, named, 3);
      } else {
        escape[0] = '\\', escape[1] = 'x', escape[2] = kHex[byte >> 4], escape[3] = kHex[byte & 15];
      }
    } else if (byte == '\\') {
      std::memcpy(escape, "\\\\", 3);
    } else if (byte >= 0x80) {
      step = sequenceLength(text, at);
      if (step == 0) {
        step = 1;
        escape[0] = '\\', escape[1] = 'x', escape[2] = kHex[byte >> 4], escape[3] = kHex[byte & 15];
      } else if (isC1(text, at, step)) {
        const auto code = static_cast<unsigned char>(text[at + 1]);
        std::memcpy(escape, "\\u00", 4);
        escape[4] = kHex[code >> 4], escape[5] = kHex[code & 15];
      }
    }
    if (escape[0]) {
      if (at > plain) each(text.substr(plain, at - plain));
      each(std::string_view(escape));
      plain = at + step;
    }
    at += step;
  }
  if (text.size() > plain) each(text.substr(plain));
}

bool isControlAt(std::string_view text, size_t at, size_t* step) {
  const auto byte = static_cast<unsigned char>(text[at]);
  *step = 1;
  if (byte < 0x20 || byte == 0x7f) return true;
  if (byte < 0x80) return false;
  *step = sequenceLength(text, at);
  if (*step == 0) {
    *step = 1;
    return true;
  }
  return isC1(text, at, *step);
}

}  // namespace

bool needsEscaping(std::string_view text) {
  for (size_t at = 0, step = 1; at < text.size(); at += step) {
    if (isControlAt(text, at, &step)) return true;
  }
  return false;
}

Printable::Printable(std::string_view text) : shown_(text.data()), length_(text.size()) {
  if (!needsEscaping(text)) return;
  size_t length = 0;
  forEachPiece(text, [&length](std::string_view piece) { length += piece.size(); });
  owned_ = static_cast<char*>(std::malloc(length + 1));
  if (!owned_) {
    shown_ = kUnprintable;
    length_ = sizeof kUnprintable - 1;
    return;
  }
  size_t at = 0;
  forEachPiece(text, [this, &at](std::string_view piece) {
    std::memcpy(owned_ + at, piece.data(), piece.size());
    at += piece.size();
  });
  owned_[at] = '\0';
  shown_ = owned_;
  length_ = at;
}

Printable::~Printable() { std::free(owned_); }

}  // namespace tw
