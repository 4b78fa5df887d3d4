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
