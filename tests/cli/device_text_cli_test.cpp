// Text that a device chose, as tarnwick prints it: a crafted name must neither forge a line of the
// output nor drive the terminal, so its control characters print escaped (\n, \x1b, \u009b, ...)
// while any other name, whatever its script, prints exactly as the device gave it. JSON keeps the
// device's own text, and the treemap and the battery report stay well-formed XML.
#include <gtest/gtest.h>
#include <plist/plist.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "support/device_names.h"
#include "support/media_tree.h"
#include "support/tarnwick_process.h"
#include "support/temp_directory.h"
#include "support/virtual_device.h"

namespace tw_test {
namespace {

// Compares whole lines, so a name that broke its line in two, or left extra text on it, wouldn't
// match.
bool hasLine(const std::string& text, const std::string& wanted) {
  for (const std::string& line : linesOf(text)) {
    if (line == wanted) return true;
  }
  return false;
}

// The terminal columns before offset: the column where a table's cell starts.
size_t columnOf(const std::string& line, size_t offset) {
  // The clamp lets a failed find, which gives npos, measure the whole line, so the column
  // comparison fails instead of the test crashing.
  return terminalColumns(line.substr(0, std::min(offset, line.size())));
}

// Also demands an empty stderr, so a warning fails the test even when the exit code is 0. EXPECT
// rather than ASSERT, because a fatal assertion can't be used in a function that returns a value.
ProgramRun succeeds(const std::vector<std::string>& arguments) {
  ProgramRun run = runTarnwick(arguments);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.err, "");
  return run;
}

// usbmuxd's client library keeps at most 43 bytes of a UDID, and takes one of 24 for the newer
// form and adds its dash: these stay clear of both.
std::string udidOf(const std::string& name, size_t index) {
  // The index keeps UDIDs distinct whatever the names are. "udid3-" takes 6 bytes, which leaves 37
  // for the name. Tests also call this with a name's shown form to build expected text, so the
  // longer escaped form has to meet the same limits.
  const std::string udid = "udid" + std::to_string(index) + "-" + name;
  EXPECT_TRUE(udid.size() < 44 && udid.size() != 24) << udid;
  return udid;
}

// A device named name whose UDID, as usbmuxd lists it, is made of the name too.
devicesim::DeviceDescription namedDevice(const std::string& name, size_t index) {
  devicesim::DeviceDescription device = sampleDevice();
  device.udid = udidOf(name, index);
  // Replaces the sample's own DeviceName. The dictionary takes ownership of the new node, so
  // nothing is freed here.
  plist_dict_set_item(device.default_domain.get(), "DeviceName", plist_new_string(name.c_str()));
  return device;
}

// Names are matched by the device's raw text, not by how they are shown.
bool hasNameIn(const std::vector<DeviceName>& names, const DeviceName& wanted) {
  for (const DeviceName& name : names) {
    if (name.device == wanted.device) return true;
  }
  return false;
}

// A name that is not carried as it is inside a property list shows only in its UDID.
TEST(TarnwickDeviceText, UdidsAndDeviceNamesInTheListItsJsonAndInfo) {
  const std::vector<DeviceName> names = allDeviceNames();
  std::vector<devicesim::DeviceDescription> devices;
  for (size_t i = 0; i < names.size(); ++i) devices.push_back(namedDevice(names[i].device, i));
  // The devices are moved in, so the checks below build their expected text from names again. This
  // object has to outlive the commands that talk to the devices.
  VirtualDevices attached(std::move(devices));
  const std::string table = succeeds({"list"}).out;
  const std::string json = succeeds({"list", "--json"}).out;
  EXPECT_EQ(rawControlIn(table), "");
  EXPECT_EQ(rawControlIn(json), "") << "DEL and C1 escaped in JSON strings too";
  const std::vector<std::string> lines = linesOf(table);
  // Fatal, since the loop below indexes lines by name and would run past the end of a shorter
  // table.
  ASSERT_EQ(lines.size(), names.size() + 1) << table;
  // The heading fixes the column that every row must keep. Columns are compared rather than byte
  // offsets, because a name in another script may take more bytes than it does columns.
  const size_t nameColumn = columnOf(lines[0], lines[0].find("NAME"));
  const size_t modelColumn = columnOf(lines[0], lines[0].find("MODEL"));
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i].what);
    // Row i + 1 belongs to device i: the heading comes first, and the list is expected to keep the
    // order in which the devices were attached.
    const std::string& line = lines[i + 1];
    const std::string udid = udidOf(names[i].shown, i);
    // rfind from position 0 is a prefix test: the escaped UDID must open the line, followed by at
    // least two spaces.
    EXPECT_EQ(line.rfind(udid + "  ", 0), 0u) << table;
    // The first non-blank after the UDID is where the name cell starts, whatever the name turned
    // out to be.
    EXPECT_EQ(columnOf(line, line.find_first_not_of(' ', udid.size())), nameColumn) << table;
    EXPECT_EQ(columnOf(line, line.find("iPhone9,1")), modelColumn) << "padded to the shown width";
    EXPECT_EQ(jqText(json, ".[" + std::to_string(i) + "].udid"), udidOf(names[i].device, i))
        << "JSON holds the device's own text";
    // The UDID and alignment checks above hold for every name. Those below need the name to have
    // passed through a property list, so the others stop here.
    if (!hasNameIn(propertyListNames(), names[i])) continue;
    EXPECT_NE(line.find("  " + names[i].shown + "  "), std::string::npos) << table;
    EXPECT_EQ(jqText(json, ".[" + std::to_string(i) + "].name"), names[i].device);
    // The command is given the raw UDID, as the user would have to pass it, while its output must
    // show the name escaped.
    const std::string info = succeeds({"info", udidOf(names[i].device, i)}).out;
    EXPECT_TRUE(hasLine(info, "DeviceName: " + names[i].shown)) << info;
    EXPECT_EQ(rawControlIn(info), "");
  }
  // The failure names every attached device in list order, so the expected text is built with the
  // escaped UDIDs joined by commas.
  std::string attachedUdids;
  for (size_t i = 0; i < names.size(); ++i) {
    attachedUdids += (i == 0 ? "" : ", ") + udidOf(names[i].shown, i);
  }
  const ProgramRun absent = runTarnwick({"info", "fedcba9876543210fedcba9876543210fedcba00"});
  EXPECT_EQ(absent.err,
            "tarnwick: device fedcba9876543210fedcba9876543210fedcba00 is not "
            "attached; attached: " +
                attachedUdids + "\n");
}

// One folder per name, each with a file of its own size, so that the folders sort by name's index.
MediaTree& withFolders(MediaTree& tree, const std::vector<DeviceName>& names) {
  // Sizes run 1000, 2000, 3000 and so on, so sorting by bytes gives back the order of names. The
  // same tree is returned so that a call to device() can follow.
  for (size_t i = 0; i < names.size(); ++i) tree.file(names[i].device + "/f", 1000 * (i + 1));
  return tree;
}

TEST(TarnwickDeviceText, MediaFoldersInDuItsJsonAndRm) {
  const std::vector<DeviceName> names = allDeviceNames();
  MediaTree tree;
  VirtualDevices devices({withFolders(tree, names).device()});
  // Both listings are taken before the loop, which removes the folders one by one.
  const std::string du = succeeds({"du", kSampleUdid}).out;
  const std::string json = succeeds({"du", kSampleUdid, "--json"}).out;
  EXPECT_EQ(rawControlIn(du), "");
  EXPECT_EQ(rawControlIn(json), "");
  const std::vector<std::string> lines = linesOf(du);
  EXPECT_EQ(lines.size(), names.size() + 1) << "a line for the root and each folder:\n" << du;
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i].what);
    const std::string path = "/" + names[i].shown;
    bool listed = false;
    for (const std::string& line : lines) {
      // The size cell is 12 characters wide: a number padded to 6, then " KiB" and two spaces, as
      // in "   1.0 KiB  ". The path must fill the rest of the line exactly. The length test comes
      // first so that substr(12) can't throw on a short line.
      listed |= line.size() > 12 && line.substr(12) == path &&
                std::regex_match(line.substr(0, 12), std::regex(" *[0-9.]+ KiB  "));
    }
    EXPECT_TRUE(listed) << du;
    // Ascending size matches the index of the name, so the JSON is checked without relying on the
    // order in which it lists the children.
    EXPECT_EQ(jqText(json, ".children | sort_by(.bytes) | .[" + std::to_string(i) + "].path"),
              "/" + names[i].device);
    // The raw name goes in and the escaped one comes out. The file is reported before its folder,
    // since a folder has to be empty before it can go.
    EXPECT_EQ(succeeds({"rm", "--yes", kSampleUdid, "/" + names[i].device}).out,
              "removed " + path + "/f\nremoved " + path + "\n");
  }
}

// The treemap's titles, labels and legend are XML text: the names show escaped there too.
TEST(TarnwickDeviceText, TheTreemapStaysWellFormedXml) {
  MediaTree tree;
  VirtualDevices devices({withFolders(tree, allDeviceNames()).device()});
  // A sibling of the tree's root rather than a file inside it, so the picture is not part of the
  // media being measured. That is also why the test removes it itself at the end.
  const std::string svg = tree.root() + ".svg";
  succeeds({"du", kSampleUdid, "--svg", svg});
  // If no file was written the text is empty, and the title checks below fail with the name they
  // were looking for.
  const std::string text = fileContent(svg).value_or("");
  EXPECT_EQ(rawControlIn(text), "");
  for (const DeviceName& name : allDeviceNames()) {
    EXPECT_NE(text.find("<title>/" + name.shown + ": "), std::string::npos) << name.what;
  }
  // xmllint exits with 0 when the document parses. A machine without the tool fails here too.
  EXPECT_EQ(system(("xmllint --noout '" + svg + "'").c_str()), 0) << text;
  std::remove(svg.c_str());
}

// The caller owns the returned dictionary until it puts it into a container.
plist_t appEntry(const std::string& bundle, const std::string& name, uint64_t size) {
  plist_t app = plist_new_dict();
  plist_dict_set_item(app, "ApplicationType", plist_new_string("User"));
  plist_dict_set_item(app, "CFBundleIdentifier", plist_new_string(bundle.c_str()));
  plist_dict_set_item(app, "CFBundleDisplayName", plist_new_string(name.c_str()));
  plist_dict_set_item(app, "StaticDiskUsage", plist_new_uint(size));
  return app;
}

// An application per name, its bundle identifier made of the name too.
devicesim::DeviceDescription deviceWithApps(const std::vector<DeviceName>& names) {
  devicesim::DeviceDescription device = sampleDevice();
  plist_t apps = plist_new_array();
  for (size_t i = 0; i < names.size(); ++i) {
    // Sizes of 1024, 2048 and so on rise with the index, so the test can find an application in
    // the JSON by sorting on its size.
    plist_array_append_item(
        apps, appEntry("com.example." + names[i].device, names[i].device, 1024 * (i + 1)));
  }
  plist_t proxy = plist_new_dict();
  plist_dict_set_item(proxy, "Applications", apps);
  // Ownership passes from apps to proxy and then to the device, so one reset covers the whole
  // tree. It replaces any application list the sample had.
  device.extensions["InstallationProxy"].reset(proxy);
  return device;
}

TEST(TarnwickDeviceText, AppNamesAndBundleIdentifiersInAppsAndItsJson) {
  const std::vector<DeviceName> names = propertyListNames();
  VirtualDevices devices({deviceWithApps(names)});
  const std::string table = succeeds({"apps", kSampleUdid}).out;
  const std::string json = succeeds({"apps", kSampleUdid, "--json"}).out;
  EXPECT_EQ(rawControlIn(table), "");
  EXPECT_EQ(rawControlIn(json), "");
  // One line per application and two more. A name that broke its line would raise the count.
  EXPECT_EQ(linesOf(table).size(), names.size() + 2) << table;
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i].what);
    // This is how a line must end. What comes before it is left unchecked, except that the line
    // must be longer than this text.
    const std::string shown = "  com.example." + names[i].shown + " (" + names[i].shown + ")";
    bool listed = false;
    for (const std::string& line : linesOf(table)) {
      listed |= line.size() > shown.size() &&
                line.compare(line.size() - shown.size(), shown.size(), shown) == 0;
    }
    EXPECT_TRUE(listed) << table;
    // Ascending size puts application i at position i, whatever order the JSON lists them in.
    const std::string at = "sort_by(.staticDiskUsage) | .[" + std::to_string(i) + "]";
    EXPECT_EQ(jqText(json, at + ".name"), names[i].device);
    EXPECT_EQ(jqText(json, at + ".bundleId"), "com.example." + names[i].device);
  }
}

// Builds an entry of string values. Anything else, such as a folder's iconLists, has to be added
// to the result afterwards.
plist_t iconEntry(const std::vector<std::pair<std::string, std::string>>& keys) {
  plist_t item = plist_new_dict();
  for (const auto& [key, value] : keys) {
    plist_dict_set_item(item, key.c_str(), plist_new_string(value.c_str()));
  }
  return item;
}

// The dock holds an application per name; the one page a folder and a web clip of crafted names.
devicesim::DeviceDescription deviceWithHomeScreen(const std::vector<DeviceName>& names,
                                                  const DeviceName& folder,
                                                  const DeviceName& clip) {
  plist_t dock = plist_new_array();
  for (const DeviceName& name : names) {
    plist_array_append_item(dock, iconEntry({{"displayName", name.device},
                                             {"bundleIdentifier", "com.example." + name.device}}));
  }
  plist_t inside = plist_new_array();
  plist_array_append_item(inside, iconEntry({{"displayName", "Calculator"},
                                             {"bundleIdentifier", "com.apple.calculator"}}));
  // A folder holds a list of pages, each an array of icons, so the single icon is wrapped twice.
  plist_t lists = plist_new_array();
  plist_array_append_item(lists, inside);
  plist_t folderItem = iconEntry({{"displayName", folder.device}, {"listType", "folder"}});
  plist_dict_set_item(folderItem, "iconLists", lists);
  plist_t page = plist_new_array();
  plist_array_append_item(page, folderItem);
  plist_array_append_item(page, iconEntry({{"displayName", clip.device},
                                           {"webClipURL", "https://example.com/" + clip.device}}));
  // The order matters: the dock is the first element and the pages follow it.
  plist_t state = plist_new_array();
  plist_array_append_item(state, dock);
  plist_array_append_item(state, page);
  plist_t springBoard = plist_new_dict();
  plist_dict_set_item(springBoard, "IconState", state);
  devicesim::DeviceDescription device = sampleDevice();
  device.extensions["SpringBoard"].reset(springBoard);
  return device;
}

TEST(TarnwickDeviceText, HomeScreenNamesInLayout) {
  const std::vector<DeviceName> names = propertyListNames();
  // The folder and the web clip reuse the first two names, so propertyListNames() must give at
  // least two. The same names stand in the dock as well, but the rest of the line tells the
  // entries apart.
  const DeviceName& folder = names[0];
  const DeviceName& clip = names[1];
  VirtualDevices devices({deviceWithHomeScreen(names, folder, clip)});
  const std::string layout = succeeds({"layout", kSampleUdid}).out;
  EXPECT_EQ(rawControlIn(layout), "");
  for (const DeviceName& name : names) {
    EXPECT_TRUE(hasLine(layout, "  " + name.shown + " (com.example." + name.shown + ")"))
        << name.what << "\n"
        << layout;
  }
  EXPECT_TRUE(hasLine(layout, "  " + folder.shown + "/ (folder)")) << layout;
  // Two more spaces than the folder's own line, which shows that the icon is listed inside it.
  EXPECT_TRUE(hasLine(layout, "    Calculator (com.apple.calculator)")) << layout;
  EXPECT_TRUE(
      hasLine(layout, "  " + clip.shown + " (web clip https://example.com/" + clip.shown + ")"))
      << layout;
  // The dock isn't counted among the JSON's pages, so the first item of the first page is the
  // folder, and its name is the raw text.
  EXPECT_EQ(jqText(succeeds({"layout", kSampleUdid, "--json"}).out, ".pages[0][0].name"),
            folder.device);
}

// The gas gauge's report as the sample gives it, with a value per name and a key of a crafted
// name.
devicesim::DeviceDescription deviceWithGasGauge(const std::vector<DeviceName>& names,
                                                const DeviceName& key) {
  plist_t gauge = plist_new_dict();
  plist_dict_set_item(gauge, "CycleCount", plist_new_uint(425));
  plist_dict_set_item(gauge, "DesignCapacity", plist_new_uint(1960));
  plist_dict_set_item(gauge, "Status", plist_new_string("Success"));
  // Values are stored under Value0, Value1 and so on, so the test can look each one up without
  // depending on the crafted text.
  for (size_t i = 0; i < names.size(); ++i) {
    plist_dict_set_item(gauge, ("Value" + std::to_string(i)).c_str(),
                        plist_new_string(names[i].device.c_str()));
  }
  // A crafted name as a key goes through the report's <key> elements, which the values above don't
  // exercise.
  plist_dict_set_item(gauge, key.device.c_str(), plist_new_uint(1));
  plist_t diagnostics = plist_new_dict();
  plist_dict_set_item(diagnostics, "GasGauge", gauge);
  // The relay's GasGauge entry is a whole answer, with a status and Diagnostics, and the gauge
  // sits one level further down under the same key. Building from the inside out leaves relay as
  // the single node to hand over.
  plist_t answer = plist_new_dict();
  plist_dict_set_item(answer, "Status", plist_new_string("Success"));
  plist_dict_set_item(answer, "Diagnostics", diagnostics);
  plist_t relay = plist_new_dict();
  plist_dict_set_item(relay, "GasGauge", answer);
  devicesim::DeviceDescription device = sampleDevice();
  device.extensions["DiagnosticsRelay"].reset(relay);
  return device;
}

TEST(TarnwickDeviceText, TheBatteryReportStaysWellFormedXml) {
  const std::vector<DeviceName> names = propertyListNames();
  const DeviceName& key = names[0];
  VirtualDevices devices({deviceWithGasGauge(names, key)});
  const std::string xml = succeeds({"battery", kSampleUdid, "--xml"}).out;
  // Line breaks and tabs are allowed, as they lay out the XML.
  EXPECT_EQ(rawControlIn(xml, "\n\t"), "");
  TempDirectory directory;
  const std::string file = directory.path() + "/report.plist";
  // The temporary stream closes at the end of this statement, so the report is on disk before
  // xmllint reads it.
  std::ofstream(file) << xml;
  EXPECT_EQ(system(("xmllint --noout '" + file + "'").c_str()), 0) << xml;
  plist_t root = nullptr;
  // Parsed again with libplist, to check that the report is a readable property list and not
  // merely well-formed XML.
  plist_from_xml(xml.data(), uint32_t(xml.size()), &root);
  ASSERT_NE(root, nullptr) << xml;
  plist_t gauge = plist_dict_get_item(root, "GasGauge");
  ASSERT_NE(gauge, nullptr) << xml;
  for (size_t i = 0; i < names.size(); ++i) {
    char* value = nullptr;
    plist_get_string_val(plist_dict_get_item(gauge, ("Value" + std::to_string(i)).c_str()), &value);
    // The values come back escaped, unlike in JSON: XML 1.0 has no way to write most control
    // characters, not even as references. "(none)" stands for a missing value, because a
    // std::string can't be built from a null pointer.
    EXPECT_EQ(std::string(value ? value : "(none)"), names[i].shown) << names[i].what;
    free(value);
  }
  EXPECT_NE(plist_dict_get_item(gauge, key.shown.c_str()), nullptr) << xml;
  // The gauge and its items are borrowed from root, so it is freed after the last lookup.
  plist_free(root);
}

// Text the user gave, and the device's UDIDs, quoted in the one line of a failure.
TEST(TarnwickDeviceText, FailureLinesQuoteTextEscaped) {
  MediaTree tree;
  VirtualDevices devices({tree.device()});
  TempDirectory directory;
  // ESC ]0; up to BEL is the sequence that sets a terminal's title, so printing this path raw
  // would rename the window.
  const std::string file = directory.path() + "/a\x1b]0;pwned\x07";
  // A regular file has to exist at the path, so that the command fails because it isn't a
  // directory.
  std::ofstream(file) << "x";
  const std::string shownFile = directory.path() + "/a\\x1b]0;pwned\\x07";
  struct Row {
    std::vector<std::string> arguments;
    std::string line;
  };
  // Three sources of text: a path on the device, a path on the host and a command's name. The
  // first also ends in a line break, which must show as \n and not split the message.
  const std::vector<Row> rows = {
      {{"rm", "--yes", kSampleUdid, "/No\x1b[2Jwhere\n"},
       "tarnwick: no such path on device " + std::string(kSampleUdid) + ": /No\\x1b[2Jwhere\\n"},
      {{"sysdiagnose", kSampleUdid, file}, "tarnwick: not a directory: " + shownFile},
      {{"frob\x1b[2J"}, "tarnwick: unknown command 'frob\\x1b[2J'"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    const ProgramRun run = runTarnwick(row.arguments);
    EXPECT_NE(run.exitCode, 0);
    EXPECT_EQ(rawControlIn(run.err), "");
    // Just the first line is compared, so more may follow it. at() throws when stderr is empty,
    // which fails the test instead of reading past the end.
    EXPECT_EQ(linesOf(run.err).at(0), row.line) << run.err;
  }
}

}  // namespace
}  // namespace tw_test
