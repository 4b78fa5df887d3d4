// Property lists as comparable text. libplist's binary writer may share equal objects
// differently from one call to the next (its object table hashes containers by address), so
// results are compared by content, as XML.
#pragma once

#include <plist/plist.h>

#include <string>
#include <vector>

namespace tw_test {

std::string toXml(plist_t node);
// The bytes as XML, or "" when they are not a binary property list.
std::string binaryPlistAsXml(const std::vector<unsigned char>& bytes);

}  // namespace tw_test
