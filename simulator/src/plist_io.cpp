#include "plist_io.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>

namespace devicesim {
namespace {

struct CharFree {
  void operator()(char* text) const { free(text); }
};
using CharPtr = std::unique_ptr<char, CharFree>;

}  // namespace

PlistPtr parse_plist(const char* data, size_t length) {
  if (length == 0 || length > UINT32_MAX) return nullptr;
  plist_t node = nullptr;
  plist_from_memory(data, static_cast<uint32_t>(length), &node);
  return PlistPtr(node);
}

std::string to_xml(plist_t node) {
  char* raw = nullptr;
  uint32_t length = 0;
  plist_to_xml(node, &raw, &length);
  CharPtr text(raw);
  return text ? std::string(text.get(), length) : std::string();
}

std::string to_binary(plist_t node) {
  char* raw = nullptr;
  uint32_t length = 0;
  plist_to_bin(node, &raw, &length);
  CharPtr bytes(raw);
  return bytes ? std::string(bytes.get(), length) : std::string();
}

PlistPtr copy_plist(plist_t node) { return PlistPtr(node ? plist_copy(node) : nullptr); }

PlistPtr load_plist_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(path + ": cannot open file");
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  PlistPtr node = parse_plist(bytes.data(), bytes.size());
  if (!node) throw std::runtime_error(path + ": not a property list");
  return node;
}

PlistPtr inline_or_file(const DeviceDescription& device, plist_t value) {
  if (plist_get_node_type(value) != PLIST_STRING) return copy_plist(value);
  char* raw = nullptr;
  plist_get_string_val(value, &raw);
  CharPtr name(raw);
  return load_plist_file(resolve_data_file(device, name ? name.get() : ""));
}

std::string read_data_file(const DeviceDescription& device, const std::string& name) {
  const std::string path = resolve_data_file(device, name);
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(path + ": cannot open file");
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::optional<std::string> dict_string(plist_t dict, const char* key) {
  plist_t item = dict ? plist_dict_get_item(dict, key) : nullptr;
  if (!item || plist_get_node_type(item) != PLIST_STRING) return std::nullopt;
  char* raw = nullptr;
  plist_get_string_val(item, &raw);
  CharPtr text(raw);
  return std::string(text ? text.get() : "");
}

std::optional<uint64_t> dict_uint(plist_t dict, const char* key) {
  plist_t item = dict ? plist_dict_get_item(dict, key) : nullptr;
  if (!item || plist_get_node_type(item) != PLIST_UINT) return std::nullopt;
  uint64_t value = 0;
  plist_get_uint_val(item, &value);
  return value;
}

void for_each_entry(plist_t dict, const std::function<void(const std::string&, plist_t)>& visit) {
  plist_dict_iter raw_iter = nullptr;
  plist_dict_new_iter(dict, &raw_iter);
  // Owned so that a throwing visitor does not leak it.
  std::unique_ptr<void, decltype(&free)> iter(raw_iter, &free);
  for (;;) {
    char* key = nullptr;
    plist_t value = nullptr;
    plist_dict_next_item(dict, iter.get(), &key, &value);
    if (!key) break;
    std::string name(key);
    free(key);
    visit(name, value);
  }
}

const char* type_name(plist_t node) {
  switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN:
      return "boolean";
    case PLIST_UINT:
      return "integer";
    case PLIST_REAL:
      return "real";
    case PLIST_STRING:
      return "string";
    case PLIST_ARRAY:
      return "array";
    case PLIST_DICT:
      return "dict";
    case PLIST_DATE:
      return "date";
    case PLIST_DATA:
      return "data";
    case PLIST_KEY:
      return "key";
    case PLIST_UID:
      return "uid";
    case PLIST_NONE:
      return "none";
  }
  return "unknown";
}

void require_type(plist_t node, plist_type type, const std::string& where, const char* what) {
  if (plist_get_node_type(node) != type) {
    throw DeviceFileProblem(where + " must be " + what + ", found " + type_name(node));
  }
}

std::string string_of(plist_t node, const std::string& where) {
  require_type(node, PLIST_STRING, where, "a string");
  char* raw = nullptr;
  plist_get_string_val(node, &raw);
  CharPtr text(raw);
  return std::string(text ? text.get() : "");
}

uint64_t uint_of(plist_t node, const std::string& where) {
  require_type(node, PLIST_UINT, where, "an integer");
  uint64_t value = 0;
  plist_get_uint_val(node, &value);
  return value;
}

bool bool_of(plist_t node, const std::string& where) {
  require_type(node, PLIST_BOOLEAN, where, "a boolean");
  uint8_t value = 0;
  plist_get_bool_val(node, &value);
  return value != 0;
}

std::vector<std::string> strings_of(plist_t node, const std::string& where) {
  require_type(node, PLIST_ARRAY, where, "an array of strings");
  std::vector<std::string> strings;
  for (uint32_t i = 0; i < plist_array_get_size(node); ++i) {
    strings.push_back(
        string_of(plist_array_get_item(node, i), where + "[" + std::to_string(i) + "]"));
  }
  return strings;
}

std::runtime_error device_file_error(const DeviceDescription& device, const std::string& problem) {
  const std::string& file = device.source_file.empty() ? device.udid : device.source_file;
  return std::runtime_error("device file " + file + ": " + problem);
}

DictBuilder& DictBuilder::string(const char* key, const std::string& value) {
  plist_dict_set_item(dict_.get(), key, plist_new_string(value.c_str()));
  return *this;
}

DictBuilder& DictBuilder::uint(const char* key, uint64_t value) {
  plist_dict_set_item(dict_.get(), key, plist_new_uint(value));
  return *this;
}

DictBuilder& DictBuilder::boolean(const char* key, bool value) {
  plist_dict_set_item(dict_.get(), key, plist_new_bool(value ? 1 : 0));
  return *this;
}

DictBuilder& DictBuilder::data(const char* key, const std::string& bytes) {
  plist_dict_set_item(dict_.get(), key, plist_new_data(bytes.data(), bytes.size()));
  return *this;
}

DictBuilder& DictBuilder::node(const char* key, PlistPtr value) {
  // plist_dict_set_item adopts the node.
  if (value) plist_dict_set_item(dict_.get(), key, value.release());
  return *this;
}

}  // namespace devicesim
