#include "support/plist_text.h"

#include <cstdlib>
#include <fstream>
#include <iterator>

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

std::string reformattedXml(const std::string& xml) {
  plist_t node = nullptr;
  plist_from_xml(xml.data(), uint32_t(xml.size()), &node);
  const std::string again = node ? toXml(node) : "";
  plist_free(node);
  return again;
}

std::string withoutClock(const std::string& xml) {
  plist_t node = nullptr;
  plist_from_xml(xml.data(), uint32_t(xml.size()), &node);
  if (plist_get_node_type(node) == PLIST_DICT)
    plist_dict_remove_item(node, "TimeIntervalSince1970");
  const std::string again = node ? toXml(node) : "";
  plist_free(node);
  return again;
}

plist_t loadDataFile(const devicesim::DeviceDescription& device, const std::string& name) {
  std::ifstream in(devicesim::resolve_data_file(device, name), std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  plist_t node = nullptr;
  if (!bytes.empty()) plist_from_memory(bytes.data(), uint32_t(bytes.size()), &node);
  return node;
}

}  // namespace tw_test
