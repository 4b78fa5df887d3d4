#include "support/device_names.h"

#include <algorithm>
#include <cstdio>

namespace tw_test {

const std::vector<DeviceName>& hostileNames() {
  static const std::vector<DeviceName> names = {
      {"a newline that forges a line", "mine\n  9.9 MiB  forged", "mine\\n  9.9 MiB  forged"},
      {"a window title and a cleared screen", "t\x1b]0;pwned\x07\x1b[2J",
       "t\\x1b]0;pwned\\x07\\x1b[2J"},
      {"DEL",
       "rub\x7f"
       "out",
       "rub\\x7fout"},
      {"C1 CSI (U+009B)",
       "c1\xc2\x9b"
       "2J",
       "c1\\u009b2J"},
      {"a tab and a backslash", "tab\there\\", "tab\\there\\\\"},
      {"a carriage return that overwrites the line", "fine\rforged", "fine\\rforged"},
  };
  return names;
}

const std::vector<DeviceName>& plainNames() {
  static const std::vector<DeviceName> names = {
      {"ASCII", "Photos", "Photos"},
      {"Latin with a dash", "Fotos \xe2\x80\x93 \xc3\x9c", "Fotos \xe2\x80\x93 \xc3\x9c"},
      {"CJK", "\xe7\x85\xa7\xe7\x89\x87", "\xe7\x85\xa7\xe7\x89\x87"},
      {"a backslash, not doubled", "back\\slash", "back\\slash"},
  };
  return names;
}

std::vector<DeviceName> allDeviceNames() {
  std::vector<DeviceName> names = hostileNames();
  names.insert(names.end(), plainNames().begin(), plainNames().end());
  return names;
}

std::vector<DeviceName> propertyListNames() {
  std::vector<DeviceName> names;
  for (const DeviceName& name : allDeviceNames()) {
    const bool changed = std::any_of(name.device.begin(), name.device.end(), [](char c) {
      const auto byte = static_cast<unsigned char>(c);
      return byte < 0x20 && byte != '\t' && byte != '\n';
    });
    if (!changed) names.push_back(name);
  }
  return names;
}

size_t terminalColumns(const std::string& text) {
  size_t columns = 0;
  for (size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const size_t length = lead < 0x80 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
    char32_t code = length == 1 ? lead : lead & (0x3f >> (length - 1));
    for (size_t k = 1; k < length && i + k < text.size(); ++k) {
      code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3f);
    }
    const bool wide = (code >= 0x1100 && code <= 0x115f) || (code >= 0x2e80 && code <= 0xa4cf) ||
                      (code >= 0xac00 && code <= 0xd7a3) || (code >= 0xf900 && code <= 0xfaff) ||
                      (code >= 0xff00 && code <= 0xff60) || (code >= 0xffe0 && code <= 0xffe6) ||
                      (code >= 0x1f300 && code <= 0x1f64f) ||
                      (code >= 0x1f680 && code <= 0x1f6ff) || (code >= 0x1f900 && code <= 0x1f9ff);
    columns += wide ? 2 : 1;
    i += length;
  }
  return columns;
}

std::string rawControlIn(const std::string& text, const std::string& allowed) {
  for (size_t at = 0; at < text.size(); ++at) {
    const auto byte = static_cast<unsigned char>(text[at]);
    const auto next = at + 1 < text.size() ? static_cast<unsigned char>(text[at + 1]) : 0;
    const bool c1 = byte == 0xc2 && next >= 0x80 && next <= 0x9f;
    const bool c0 = byte < 0x20 && allowed.find(char(byte)) == std::string::npos;
    if (c0 || byte == 0x7f || c1) {
      char described[64];
      std::snprintf(described, sizeof described, "%s 0x%02x at offset %zu", c1 ? "C1" : "control",
                    c1 ? unsigned(next) : unsigned(byte), at);
      return described;
    }
  }
  return "";
}

}  // namespace tw_test
