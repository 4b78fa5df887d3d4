// Property lists as comparable text. libplist's binary writer may share equal objects
// differently from one call to the next (its object table hashes containers by address), so
// results are compared by content, as XML.
#pragma once

#include <devicesim/devicesim.h>
#include <plist/plist.h>

#include <string>
#include <vector>

namespace tw_test {

std::string toXml(plist_t node);
// The bytes as XML, or "" when they are not a binary property list.
std::string binaryPlistAsXml(const std::vector<unsigned char>& bytes);
// XML text as libplist writes it again, or "" when it is no property list: results compared by
// content, whatever the writer's layout.
std::string reformattedXml(const std::string& xml);
// A device's default domain as XML without its clock (TimeIntervalSince1970): the virtual device
// answers it from the host clock, so it differs from the device file and from call to call.
std::string withoutClock(const std::string& xml);
// A data file named in a device file, parsed (resolve_data_file); null when unreadable.
plist_t loadDataFile(const devicesim::DeviceDescription& device, const std::string& name);

}  // namespace tw_test
