// The VM's own reading of NewStringUTF input: modified UTF-8 is one-, two- and three-byte
// sequences only (supplementary characters come as surrogate pairs, NUL as C0 80). Four-byte
// UTF-8, stray continuation bytes, truncated and overlong sequences are what a VM misreads.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace fakejni {

// Offset of the first byte that starts no well-formed sequence; empty when all are well formed.
std::optional<size_t> firstMalformedByte(std::string_view bytes);

// The bytes as printable text for messages: ASCII as is, everything else as \xNN.
std::string escapeBytes(std::string_view bytes);

}  // namespace fakejni
