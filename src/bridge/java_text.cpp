#include "bridge/java_text.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "bridge/console.h"
#include "bridge/handles.h"

namespace tw {
namespace {

bool isContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Length of the well-formed modified UTF-8 sequence at text, 0 when there is none.
size_t modifiedSequenceLength(const unsigned char* text) {
  const unsigned char lead = text[0];
  if (lead < 0x80) return 1;
  if (lead == 0xC0 && text[1] == 0x80) return 2;  // modified UTF-8's encoded NUL
  if (lead >= 0xC2 && lead <= 0xDF) return isContinuation(text[1]) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    if (!isContinuation(text[1]) || !isContinuation(text[2])) return 0;
    return (lead == 0xE0 && text[1] < 0xA0) ? 0 : 3;  // overlong
  }
  return 0;
}

// Code point of a well-formed four-byte UTF-8 sequence at text, 0 when there is none.
uint32_t fourByteCodePoint(const unsigned char* text) {
  const unsigned char lead = text[0];
  if (lead < 0xF0 || lead > 0xF4) return 0;
  if (!isContinuation(text[1]) || !isContinuation(text[2]) || !isContinuation(text[3])) return 0;
  const uint32_t code = (uint32_t(lead & 0x07) << 18) | (uint32_t(text[1] & 0x3F) << 12) |
                        (uint32_t(text[2] & 0x3F) << 6) | uint32_t(text[3] & 0x3F);
  return (code >= 0x10000 && code <= 0x10FFFF) ? code : 0;
}

char* putThreeByte(char* out, uint32_t unit) {
  *out++ = char(0xE0 | (unit >> 12));
  *out++ = char(0x80 | ((unit >> 6) & 0x3F));
  *out++ = char(0x80 | (unit & 0x3F));
  return out;
}

// True when none of the eight bytes at text has its high bit set: all ASCII.
bool asciiWord(const unsigned char* text) {
  uint64_t word;
  std::memcpy(&word, text, sizeof word);
  return (word & 0x8080808080808080u) == 0;
}

// True when all length bytes (at least eight) are ASCII: the whole words, then the last eight
// bytes, which overlap the last whole word instead of leaving a tail to check byte by byte.
bool allAscii(const unsigned char* text, size_t length) {
  for (size_t at = 0; at + 8 <= length; at += 8) {
    if (!asciiWord(text + at)) return false;
  }
  return asciiWord(text + length - 8);
}

// Device text (XML property lists of several kilobytes, a walk's path for every directory) is
// mostly ASCII, so runs of it are checked eight bytes at a time; only the bytes around other
// characters are decoded one by one.
bool isModifiedUtf8(const char* text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  const size_t length = std::strlen(text);
  if (length >= 8 && allAscii(bytes, length)) return true;
  const unsigned char* const end = bytes + length;
  while (bytes < end) {
    if (end - bytes >= 8 && asciiWord(bytes)) {
      bytes += 8;
      continue;
    }
    const size_t length = modifiedSequenceLength(bytes);
    if (length == 0) return false;
    bytes += length;
  }
  return true;
}

// Writes the modified UTF-8 form of text, NUL-terminated, into out, which holds at least
// 3 * strlen(text) + 1 bytes: no sequence grows more than threefold.
void writeModifiedUtf8(const char* text, char* out) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  while (*bytes) {
    if (const size_t length = modifiedSequenceLength(bytes)) {
      std::memcpy(out, bytes, length);
      out += length;
      bytes += length;
    } else if (const uint32_t code = fourByteCodePoint(bytes)) {
      const uint32_t offset = code - 0x10000;
      out = putThreeByte(out, 0xD800 | (offset >> 10));
      out = putThreeByte(out, 0xDC00 | (offset & 0x3FF));
      bytes += 4;
    } else {
      out = putThreeByte(out, 0xFFFD);
      bytes += 1;
    }
  }
  *out = '\0';
}

// A surrogate of modified UTF-8 (three bytes, ED A0..BF xx) at text, high or low.
bool isSurrogate(const unsigned char* text, unsigned char low, unsigned char high) {
  return text[0] == 0xED && text[1] >= low && text[1] <= high && isContinuation(text[2]);
}

uint32_t threeByteUnit(const unsigned char* text) {
  return (uint32_t(text[0] & 0x0F) << 12) | (uint32_t(text[1] & 0x3F) << 6) |
         uint32_t(text[2] & 0x3F);
}

// A high surrogate followed by a low one: the six bytes of one supplementary character.
bool isSurrogatePair(const unsigned char* text) {
  return isSurrogate(text, 0xA0, 0xAF) && isSurrogate(text + 3, 0xB0, 0xBF);
}

bool hasSurrogatePair(const char* text) {
  for (const auto* bytes = reinterpret_cast<const unsigned char*>(text); *bytes; ++bytes) {
    if (isSurrogatePair(bytes)) return true;
  }
  return false;
}

// Writes text with each surrogate pair as its four-byte sequence, NUL-terminated, into out, which
// holds strlen(text) + 1 bytes: six bytes become four, everything else is copied. A lone
// surrogate has no standard form and is kept as it is.
void writeStandardUtf8(const char* text, char* out) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  while (*bytes) {
    if (!isSurrogatePair(bytes)) {
      *out++ = char(*bytes++);
      continue;
    }
    const uint32_t code =
        0x10000 + ((threeByteUnit(bytes) - 0xD800) << 10) + (threeByteUnit(bytes + 3) - 0xDC00);
    *out++ = char(0xF0 | (code >> 18));
    *out++ = char(0x80 | ((code >> 12) & 0x3F));
    *out++ = char(0x80 | ((code >> 6) & 0x3F));
    *out++ = char(0x80 | (code & 0x3F));
    bytes += 6;
  }
  *out = '\0';
}

}  // namespace

StandardUtf8::StandardUtf8(JNIEnv* env, jstring text) : chars_(env, text) {
  if (!chars_ || !hasSurrogatePair(chars_.get())) return;
  const size_t length = std::strlen(chars_.get());
  converted_.reset(static_cast<char*>(std::malloc(length + 1)));
  if (!converted_) {
    consolePrintf("ERROR: Out of memory for a text of %zu bytes\n", length);
    outOfMemory_ = true;
    return;
  }
  writeStandardUtf8(chars_.get(), converted_.get());
}

std::string standardUtf8(const char* chars) {
  if (!hasSurrogatePair(chars)) return chars;
  std::string converted(std::strlen(chars), '\0');
  writeStandardUtf8(chars, converted.data());
  converted.resize(std::strlen(converted.c_str()));
  return converted;
}

jstring newJavaString(JNIEnv* env, const char* text) {
  if (isModifiedUtf8(text)) return env->NewStringUTF(text);
  MallocPtr<char> converted(static_cast<char*>(std::malloc(3 * std::strlen(text) + 1)));
  if (!converted) {
    consolePrintf("ERROR: Out of memory for a text of %zu bytes\n", std::strlen(text));
    return nullptr;
  }
  writeModifiedUtf8(text, converted.get());
  return env->NewStringUTF(converted.get());
}

}  // namespace tw
