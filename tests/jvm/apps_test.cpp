// getAppInfo, getAppIcon and getAppLayout through the Java VM: the installation proxy's
// inventory, an icon saved to a host file, and the home-screen layout, with every failure row.
#include <plist/plist.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "jvm/jvm_fixture.h"
#include "support/plist_text.h"
#include "support/stdout_capture.h"
#include "support/temp_directory.h"
#include "support/virtual_device.h"

namespace tw_test {
namespace {

using Lines = std::vector<std::string>;
using devicesim::DeviceDescription;
constexpr char kProxy[] = "com.apple.mobile.installation_proxy";
constexpr char kSpringBoard[] = "com.apple.springboardservices";
constexpr char kStringResult[] = "(Ljava/lang/String;)Ljava/lang/String;";
constexpr char kGetAppIcon[] = "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)V";
const char* const kAttributes[] = {"CFBundleIdentifier", "CFBundleDisplayName", "StaticDiskUsage",
                                   "DynamicDiskUsage", "ApplicationType"};
const std::string kNotFound =
    std::string("No device found with udid ") + kSampleUdid + ", is it plugged in?";

std::vector<devicesim::Event> requestsOf(devicesim::Simulator& sim, const std::string& service) {
  std::vector<devicesim::Event> found;
  for (const devicesim::Event& event : sim.transcript()) {
    if (event.kind == devicesim::Event::Kind::Request && event.service == service) {
      found.push_back(event);
    }
  }
  return found;
}

devicesim::PlistPtr parsed(const std::string& xml) {
  plist_t node = nullptr;
  plist_from_xml(xml.data(), uint32_t(xml.size()), &node);
  return devicesim::PlistPtr(node);
}

void setExtension(DeviceDescription& device, const char* key, const std::string& xml) {
  device.extensions[key] = parsed("<plist>" + xml + "</plist>");
}

// The sample device's applications with the five attributes, as the proxy serves them.
std::string servedInventory(const DeviceDescription& device) {
  devicesim::PlistPtr page(loadDataFile(device, "instproxy-browse-page.plist"));
  plist_t all = plist_dict_get_item(page.get(), "CurrentList");
  devicesim::PlistPtr served(plist_new_array());
  for (uint32_t i = 0; i < plist_array_get_size(all); ++i) {
    plist_t app = plist_array_get_item(all, i);
    plist_t returned = plist_new_dict();
    for (const char* attribute : kAttributes) {
      if (plist_t value = plist_dict_get_item(app, attribute)) {
        plist_dict_set_item(returned, attribute, plist_copy(value));
      }
    }
    plist_array_append_item(served.get(), returned);
  }
  return toXml(served.get());
}

class Apps : public JvmTest {
 protected:
  std::string textResult(const char* native, const char* udid) {
    jstring judid = javaString(env, udid);
    jobject result = callStatic(env, native, kStringResult, judid);
    const std::string text = result ? toText(env, result) : "(null)";
    env->DeleteLocalRef(result);
    env->DeleteLocalRef(judid);
    return text;
  }
  void icon(jstring udid, jstring bundle, jstring path) {
    callStaticVoid(env, "getAppIcon", kGetAppIcon, udid, bundle, path);
    for (jstring ref : {udid, bundle, path}) env->DeleteLocalRef(ref);
  }
  void icon(const char* bundle, const std::string& path, const char* udid = kSampleUdid) {
    icon(javaString(env, udid), javaString(env, bundle), javaString(env, path.c_str()));
  }
};

// ----- getAppInfo

TEST_F(Apps, InventoryOfFiveAttributesWithoutFilter) {
  const DeviceDescription device = sampleDevice();
  VirtualDevices devices({device});
  StdoutCapture capture;
  const std::string apps = textResult("getAppInfo", kSampleUdid);
  EXPECT_EQ(capture.text(), "");
  EXPECT_EQ(reformattedXml(apps), servedInventory(device));
  const auto browses = requestsOf(devices.sim(), kProxy);
  ASSERT_EQ(browses.size(), 1u);
  EXPECT_EQ(browses[0].fields,
            (std::map<std::string, std::string>{
                {"Command", "Browse"},
                {"ClientOptions", "dict"},
                {"ClientOptions.ReturnAttributes",
                 "CFBundleIdentifier,CFBundleDisplayName,StaticDiskUsage,DynamicDiskUsage,"
                 "ApplicationType"}}))
      << "exactly the five attributes in order, and no filter";
  for (const devicesim::Event& event : requestsOf(devices.sim(), "lockdown")) {
    if (event.fields.count("Label")) {
      EXPECT_EQ(event.fields.at("Label"), "ideviceinfo");
    }
  }
  EXPECT_TRUE(devices.allClosed());
}

struct InventoryCase {
  const char* name;
  friend void PrintTo(const InventoryCase& c, std::ostream* out) { *out << c.name; }
  std::function<void(DeviceDescription&)> configure;
  Lines lines;
  const char* result;  // the XML's content, "(null)" for null
  bool flushed;        // the console line is flushed
};

class InventoryPaths : public Apps, public ::testing::WithParamInterface<InventoryCase> {};

TEST_P(InventoryPaths, ResultAndLines) {
  DeviceDescription device = sampleDevice();
  GetParam().configure(device);
  VirtualDevices devices({device});
  StdoutCapture capture;
  const std::string apps = textResult("getAppInfo", kSampleUdid);
  if (GetParam().flushed) {
    EXPECT_EQ(capture.flushedText(), GetParam().lines.at(0) + "\n");
  }
  EXPECT_EQ(capture.lines(), GetParam().flushed ? Lines{} : GetParam().lines);
  const std::string expected = GetParam().result;
  EXPECT_EQ(expected == "(null)" ? apps : reformattedXml(apps), expected);
  EXPECT_TRUE(devices.allClosed());
}

const char kInvalid[] = "ERROR: instproxy_browse returnd an invalid plist!";
const std::string kEmptyArray = reformattedXml("<plist><array/></plist>");

INSTANTIATE_TEST_SUITE_P(
    Paths, InventoryPaths,
    ::testing::Values(
        InventoryCase{"ZeroAppsIsAnEmptyArray",
                      [](DeviceDescription& d) {
                        setExtension(d, "InstallationProxy",
                                     "<dict><key>Applications</key><array/></dict>");
                      },
                      {},
                      kEmptyArray.c_str(),
                      false},
        InventoryCase{"NotAttached",
                      [](DeviceDescription& d) { d.udid = std::string(40, 'f'); },
                      {kNotFound},
                      "(null)",
                      false},
        InventoryCase{"HandshakeRefused",
                      [](DeviceDescription& d) { d.handshake_error = "InvalidHostID"; },
                      {"ERROR: Could not connect to lockdownd, error code -21"},
                      "(null)",
                      false},
        InventoryCase{"ServiceRefused",
                      [](DeviceDescription& d) { d.refused_services[kProxy] = "InvalidService"; },
                      {"Could not start com.apple.mobile.installation_proxy!"},
                      "(null)",
                      false},
        InventoryCase{"ErrorAnswer",
                      [](DeviceDescription& d) {
                        setExtension(d, "InstallationProxy",
                                     "<dict><key>BrowseError</key><string>APIInternalError</string>"
                                     "</dict>");
                      },
                      {kInvalid},
                      "(null)",
                      true},
        // The client makes no proxy client, and the browse on none brings back nothing.
        InventoryCase{"PortRefusesTheConnection",
                      [](DeviceDescription& d) {
                        d.port_faults[kProxy] = devicesim::PortFault::ConnectionRefused;
                      },
                      {kInvalid},
                      "(null)",
                      true},
        // The client appends only arrays: such a page is dropped and the rest still comes.
        InventoryCase{"PageNotArray",
                      [](DeviceDescription& d) {
                        setExtension(d, "InstallationProxy",
                                     "<dict><key>Applications</key><string>"
                                     "instproxy-browse-page.plist</string><key>PageNotArray</key>"
                                     "<true/></dict>");
                      },
                      {},
                      kEmptyArray.c_str(),
                      false}),
    [](const ::testing::TestParamInfo<InventoryCase>& info) { return info.param.name; });

// ----- getAppIcon

std::string fileBytes(const std::string& path) { return fileContent(path).value_or("(absent)"); }

std::string sampleIcon() { return fileBytes(devicesim::sample_data_directory() + "/icon-a.png"); }

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

Lines iconLines(const std::string& bundle, const std::string& path) {
  return {"getting icon for " + bundle, "icon for " + bundle + " is " + path};
}

TEST_F(Apps, IconSavedWithBothLinesFlushedTheFirstBeforeTheRequest) {
  std::atomic<StdoutCapture*> watched{nullptr};
  std::string outAtRequest = "(no request)";
  VirtualDevices devices({sampleDevice()}, [&](const devicesim::Event& event) {
    StdoutCapture* capture = watched.load();
    if (capture && event.request == "getIconPNGData") outAtRequest = capture->flushedText();
  });
  TempDirectory directory;
  const std::string path = directory.path() + "/icon.png";
  StdoutCapture capture;
  watched = &capture;
  icon(kSampleIconBundle, path);
  watched = nullptr;
  EXPECT_TRUE(devices.allClosed());
  const Lines lines = iconLines(kSampleIconBundle, path);
  const char* isolation = std::getenv("TARNWICK_ISOLATION");
  if (isolation && std::string(isolation) == "off") {
    EXPECT_EQ(outAtRequest, lines[0] + "\n");
    EXPECT_EQ(capture.flushedText(), lines[1] + "\n") << "the second line is flushed as well";
  } else {
    // A worker flushes its line to the calling side without waiting for it to be printed, and
    // then asks the device: the calling thread prints the line in its order among the worker's
    // messages, by the request or just after it, always before the second.
    EXPECT_TRUE(outAtRequest.empty() || outAtRequest == lines[0] + "\n") << outAtRequest;
    EXPECT_EQ(outAtRequest + capture.flushedText(), lines[0] + "\n" + lines[1] + "\n");
  }
  EXPECT_EQ(fileBytes(path), sampleIcon());
  const auto sent = requestsOf(devices.sim(), kSpringBoard);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].fields.at("bundleId"), kSampleIconBundle);
  for (const devicesim::Event& event : requestsOf(devices.sim(), "lockdown")) {
    if (event.fields.count("Label")) {
      EXPECT_EQ(event.fields.at("Label"), "Tarnwick Vantry");
    }
  }
}

struct IconCase {
  const char* name;
  friend void PrintTo(const IconCase& c, std::ostream* out) { *out << c.name; }
  std::function<void(DeviceDescription&)> configure;
  const char* bundle;
  const char* file;  // under the test's directory
  bool existed;      // a file is there before the call
  enum { TwoLines, NoDevice, NotStarted } lines;
  enum { Untouched, Icon, Absent } after;
};

class IconPaths : public Apps, public ::testing::WithParamInterface<IconCase> {};

constexpr char kOldContent[] = "an older and much longer file than the icon that replaces it....";

TEST_P(IconPaths, FileAndLines) {
  const IconCase& c = GetParam();
  DeviceDescription device = sampleDevice();
  plist_t icons = plist_dict_get_item(device.extensions.at("SpringBoard").get(), "Icons");
  plist_dict_set_item(icons, "com.example.blank", plist_new_data("", 0));
  if (c.configure) c.configure(device);
  VirtualDevices devices({device});
  TempDirectory directory;
  const std::string path = directory.path() + "/" + c.file;
  if (c.existed) writeFile(path, std::string(kOldContent) + std::string(4096, '.'));
  StdoutCapture capture;
  icon(c.bundle, path);
  const Lines lines = capture.lines();
  switch (c.lines) {
    case IconCase::TwoLines:
      EXPECT_EQ(lines, iconLines(c.bundle, path));
      break;
    case IconCase::NoDevice:
      EXPECT_EQ(lines, Lines{kNotFound});
      break;
    case IconCase::NotStarted:
      EXPECT_EQ(lines, Lines{"Could not start com.apple.springboardservices!"});
      break;
  }
  switch (c.after) {
    case IconCase::Untouched:
      EXPECT_EQ(fileBytes(path), std::string(kOldContent) + std::string(4096, '.'));
      break;
    case IconCase::Icon:
      EXPECT_EQ(fileBytes(path), sampleIcon());
      break;
    case IconCase::Absent:
      EXPECT_EQ(fileBytes(path), "(absent)");
      break;
  }
  EXPECT_TRUE(devices.allClosed());
}

INSTANTIATE_TEST_SUITE_P(
    Paths, IconPaths,
    ::testing::Values(
        IconCase{"ExistingFileTruncatedAndReplaced", nullptr, kSampleIconBundle, "icon.png", true,
                 IconCase::TwoLines, IconCase::Icon},
        IconCase{"EmptyAnswerLeavesTheFileAlone", nullptr, "com.example.blank", "icon.png", true,
                 IconCase::TwoLines, IconCase::Untouched},
        IconCase{"EmptyAnswerCreatesNothing", nullptr, "com.example.blank", "icon.png", false,
                 IconCase::TwoLines, IconCase::Absent},
        IconCase{"ErrorAnswerLeavesTheFileAlone", nullptr, "com.example.unknown", "icon.png", true,
                 IconCase::TwoLines, IconCase::Untouched},
        IconCase{"MissingDirectory", nullptr, kSampleIconBundle, "missing/icon.png", false,
                 IconCase::TwoLines, IconCase::Absent},
        IconCase{"NotAttached", [](DeviceDescription& d) { d.udid = std::string(40, 'f'); },
                 kSampleIconBundle, "icon.png", true, IconCase::NoDevice, IconCase::Untouched},
        IconCase{"ServiceRefused",
                 [](DeviceDescription& d) { d.refused_services[kSpringBoard] = "InvalidService"; },
                 kSampleIconBundle, "icon.png", true, IconCase::NotStarted, IconCase::Untouched}),
    [](const ::testing::TestParamInfo<IconCase>& info) { return info.param.name; });

// Java holds a character outside the Basic Multilingual Plane as a surrogate pair; the bundle
// identifier and the file name must reach the device and the file system in standard UTF-8.
TEST_F(Apps, IconNamesOutsideTheBasicPlaneGoOutAsStandardUtf8) {
  const std::string camera = "\xF0\x9F\x93\xB7";  // U+1F4F7 in UTF-8
  const std::string bundle = "com.example." + camera;
  DeviceDescription device = sampleDevice();
  plist_t icons = plist_dict_get_item(device.extensions.at("SpringBoard").get(), "Icons");
  plist_dict_set_item(icons, bundle.c_str(), plist_new_data("PNG", 3));
  VirtualDevices devices({device});
  TempDirectory directory;
  StdoutCapture capture;
  const std::u16string utf16Path =
      std::u16string(directory.path().begin(), directory.path().end()) + u"/icon-\U0001F4F7.png";
  icon(javaString(env, kSampleUdid), javaStringOfUtf16(env, u"com.example.\U0001F4F7"),
       javaStringOfUtf16(env, utf16Path));
  const std::string path = directory.path() + "/icon-" + camera + ".png";
  EXPECT_EQ(capture.lines(), iconLines(bundle, path));
  EXPECT_EQ(fileBytes(path), "PNG");
  const auto sent = requestsOf(devices.sim(), kSpringBoard);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].fields.at("bundleId"), bundle);
}

// ----- getAppLayout

TEST_F(Apps, LayoutAsXmlOfFormatTwoPrintingNothing) {
  const DeviceDescription device = sampleDevice();
  VirtualDevices devices({device});
  StdoutCapture capture;
  const std::string layout = textResult("getAppLayout", kSampleUdid);
  EXPECT_EQ(capture.text(), "");
  devicesim::PlistPtr served(loadDataFile(device, "springboard-getIconState-formatVersion2.plist"));
  EXPECT_EQ(reformattedXml(layout), toXml(served.get()));
  const auto sent = requestsOf(devices.sim(), kSpringBoard);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].request, "getIconState");
  EXPECT_EQ(sent[0].fields.at("formatVersion"), "2");
  EXPECT_TRUE(devices.allClosed());
}

TEST_F(Apps, LayoutFailures) {
  struct Case {
    const char* name;
    std::function<void(DeviceDescription&)> configure;
    Lines lines;
  };
  const Case cases[] = {
      {"NotAttached", [](DeviceDescription& d) { d.udid = std::string(40, 'f'); }, {kNotFound}},
      {"ServiceRefused",
       [](DeviceDescription& d) { d.refused_services[kSpringBoard] = "InvalidService"; },
       {"Could not start com.apple.springboardservices!"}},
      {"IconStateUnanswered",
       [](DeviceDescription& d) {
         setExtension(d, "SpringBoard", "<dict><key>IconStateUnanswered</key><true/></dict>");
       },
       {}},
      // The client hands on whatever came back; an error dictionary is no layout.
      {"ErrorDictionaryInsteadOfTheLayout",
       [](DeviceDescription& d) {
         setExtension(d, "SpringBoard",
                      "<dict><key>IconState</key><dict><key>Error</key><string>Busy</string>"
                      "</dict></dict>");
       },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceDescription device = sampleDevice();
    c.configure(device);
    VirtualDevices devices({device});
    StdoutCapture capture;
    EXPECT_EQ(textResult("getAppLayout", kSampleUdid), "(null)");
    EXPECT_EQ(capture.lines(), c.lines);
    EXPECT_TRUE(devices.allClosed());
  }
}

TEST_F(Apps, NullArgumentsFailWithoutTouchingADevice) {
  VirtualDevices devices({sampleDevice()});
  StdoutCapture capture;
  EXPECT_EQ(callStatic(env, "getAppInfo", kStringResult, nullptr), nullptr);
  EXPECT_EQ(callStatic(env, "getAppLayout", kStringResult, nullptr), nullptr);
  jstring udid = javaString(env, kSampleUdid);
  jstring text = javaString(env, "x");
  callStaticVoid(env, "getAppIcon", kGetAppIcon, nullptr, text, text);
  callStaticVoid(env, "getAppIcon", kGetAppIcon, udid, nullptr, text);
  callStaticVoid(env, "getAppIcon", kGetAppIcon, udid, text, nullptr);
  env->DeleteLocalRef(udid);
  env->DeleteLocalRef(text);
  EXPECT_EQ(
      capture.lines(),
      (Lines{"ERROR: getAppInfo called without udid", "ERROR: getAppLayout called without udid",
             "ERROR: getAppIcon called without udid", "ERROR: getAppIcon called without bundleId",
             "ERROR: getAppIcon called without outputPath"}));
  EXPECT_TRUE(devices.sim().transcript().empty());
}

}  // namespace
}  // namespace tw_test
