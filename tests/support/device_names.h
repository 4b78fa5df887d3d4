// Names a device may choose, and how tarnwick prints them: a crafted name's control characters
// escaped (\n, \x1b, \u009b, ...), any other name exactly as the device gave it.
//
//   for (const DeviceName& name : allDeviceNames()) area.file("sysdiagnose_" + name.device, "");
//   EXPECT_EQ(rawControlIn(run.out), "");
#pragma once

#include <string>
#include <vector>

namespace tw_test {

struct DeviceName {
  std::string what;
  std::string device;  // as the device gives it
  std::string shown;   // as tarnwick prints it
};

// Names whose control characters would forge a line or drive the terminal.
const std::vector<DeviceName>& hostileNames();
// Names without control characters, of several scripts: printed byte for byte.
const std::vector<DeviceName>& plainNames();
std::vector<DeviceName> allDeviceNames();
// The names that reach tarnwick unchanged inside a property list: the device stack turns the C0
// controls of an XML answer other than tab, line feed and carriage return into spaces, and the
// typed API reads some answers as XML, which reads a carriage return as a line feed. Names in
// AFC listings and usbmuxd's device list reach it as they are.
std::vector<DeviceName> propertyListNames();

// The terminal columns UTF-8 text takes: two for each wide East Asian character and emoji, one
// for any other character. Enough for the names of these tests (no combining marks).
size_t terminalColumns(const std::string& text);

// The first control character in text that is not one of allowed (C0 controls, DEL, C1 controls
// in UTF-8), described with its offset; "" when there is none.
std::string rawControlIn(const std::string& text, const std::string& allowed = "\n");

}  // namespace tw_test
