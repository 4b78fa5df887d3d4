#include "support/plist_text.h"

#include <cstdlib>

namespace tw_test {

std::string toXml(plist_t node) {
  char* xml = nullptr;
  uint32_t length = 0;
  plist_to_xml(node, &xml, &length);
  std::string text(xml ? xml : "");
  std::free(xml);
  return text;
}

std::string binaryPlistAsXml(const std::vector<unsigned char>& bytes) {
  if (bytes.size() < 8 || std::string(bytes.begin(), bytes.begin() + 8) != "bplist00") return "";
  plist_t node = nullptr;
  plist_from_bin(reinterpret_cast<const char*>(bytes.data()), uint32_t(bytes.size()), &node);
  const std::string xml = node ? toXml(node) : "";
  plist_free(node);
  return xml;
}

}  // namespace tw_test
