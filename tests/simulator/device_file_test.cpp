#include <fstream>
#include <set>
#include <string>

#include "sim_test_support.h"

namespace devicesim_test {
namespace {

using devicesim::DeviceDescription;
using devicesim::FailMode;

std::string write_file(const TempDirectory& dir, const std::string& name, const std::string& text) {
  std::string path = dir.path() + "/" + name;
  std::ofstream(path) << text;
  return path;
}

std::string plist_text(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">" + body +
         "</plist>\n";
}

TEST(DeviceFileTest, SampleDevicesLoadWithTheirDomains) {
  struct Expected {
    const char* file;
    const char* udid;
    uint32_t product_id;
  } samples[] = {{"sample-iphone.plist", kIphoneUdid, 0x12a8},
                 {"sample-ipad.plist", kIpadUdid, 0x12ab}};
  for (const auto& sample : samples) {
    DeviceDescription device = devicesim::load_device_file(device_file(sample.file));
    EXPECT_EQ(device.udid, sample.udid);
    EXPECT_EQ(device.product_id, sample.product_id);
    EXPECT_EQ(device.device_id, 0u);
    ASSERT_TRUE(device.default_domain);
    EXPECT_TRUE(plist_dict_get_item(device.default_domain.get(), "ProductVersion"));
    EXPECT_TRUE(device.session_tls) << "real devices turn TLS on for every session";
    for (const char* domain : {"com.apple.mobile.battery", "com.apple.disk_usage",
                               "com.apple.international", "com.apple.mobile.wireless_lockdown"}) {
      EXPECT_EQ(device.domains.count(domain), 1u) << sample.file << " " << domain;
    }
  }
}

TEST(DeviceFileTest, InlineValuesFaultsAndExtensionsAreRead) {
  TempDirectory dir;
  std::string path = write_file(dir, "device.plist", plist_text(R"(<dict>
    <key>DeviceID</key><integer>7</integer>
    <key>ProductID</key><integer>4777</integer>
    <key>DefaultDomain</key><dict><key>UniqueDeviceID</key><string>abc</string></dict>
    <key>Domains</key><dict><key>com.example</key><dict><key>A</key><integer>1</integer></dict></dict>
    <key>Faults</key><dict>
      <key>HandshakeError</key><string>InvalidHostID</string>
      <key>RefusedDomains</key><dict><key>com.example</key><string>GetProhibited</string></dict>
      <key>RefusedServices</key><dict><key>com.apple.afc</key><string>InvalidService</string></dict>
      <key>PortFaults</key><dict><key>com.example.a</key><string>ConnectionRefused</string>
        <key>com.example.b</key><string>NoPort</string></dict>
      <key>FailRequest</key><dict><key>Index</key><integer>3</integer>
        <key>Mode</key><string>CloseConnection</string></dict>
      <key>TLS</key><string>UnusableCertificate</string>
    </dict>
    <key>SessionTLS</key><true/>
    <key>ServiceTLS</key><array><string>com.apple.crashreportmover</string></array>
    <key>AfcTree</key><dict/>
  </dict>)"));
  DeviceDescription device = devicesim::load_device_file(path);
  EXPECT_EQ(device.udid, "abc");  // from the default domain
  EXPECT_EQ(device.device_id, 7u);
  EXPECT_EQ(device.product_id, 4777u);
  EXPECT_EQ(device.domains.count("com.example"), 1u);
  EXPECT_EQ(device.handshake_error, "InvalidHostID");
  EXPECT_EQ(device.refused_domains.at("com.example"), "GetProhibited");
  EXPECT_EQ(device.refused_services.at("com.apple.afc"), "InvalidService");
  EXPECT_EQ(device.port_faults, (std::map<std::string, devicesim::PortFault>{
                                    {"com.example.a", devicesim::PortFault::ConnectionRefused},
                                    {"com.example.b", devicesim::PortFault::NoPort}}));
  EXPECT_EQ(device.request_fault.index, 3);
  EXPECT_EQ(device.request_fault.mode, FailMode::CloseConnection);
  EXPECT_EQ(device.tls_fault, devicesim::TlsFault::UnusableCertificate);
  EXPECT_TRUE(device.session_tls);
  EXPECT_EQ(device.tls_services, std::set<std::string>{"com.apple.crashreportmover"});
  EXPECT_EQ(device.extensions.count("AfcTree"), 1u);
  EXPECT_EQ(device.base_directory, dir.path());

  DeviceDescription copy = device;  // deep copy: the original may go away
  device = DeviceDescription();
  EXPECT_TRUE(plist_dict_get_item(copy.domains.at("com.example").get(), "A"));
  EXPECT_EQ(copy.tls_fault, devicesim::TlsFault::UnusableCertificate);
  EXPECT_EQ(copy.tls_services.size(), 1u);
}

struct BadFileCase {
  const char* name;
  const char* text;  // null = the file does not exist
  const char* message_part;
};

class BadDeviceFileTest : public ::testing::TestWithParam<BadFileCase> {};

TEST_P(BadDeviceFileTest, ErrorNamesTheFileAndTheProblem) {
  TempDirectory dir;
  std::string path = dir.path() + "/bad.plist";
  if (GetParam().text) write_file(dir, "bad.plist", GetParam().text);
  try {
    devicesim::load_device_file(path);
    FAIL() << "loaded a bad file";
  } catch (const std::runtime_error& error) {
    std::string message = error.what();
    EXPECT_NE(message.find(path), std::string::npos) << message;
    EXPECT_NE(message.find(GetParam().message_part), std::string::npos) << message;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Problems, BadDeviceFileTest,
    ::testing::Values(
        BadFileCase{"Missing", nullptr, "cannot open"},
        BadFileCase{"NotAPlist", "hello", "not a property list"},
        BadFileCase{"NotADict", "<plist><array/></plist>", "top level must be a dictionary"},
        BadFileCase{"NoUdid", "<plist><dict/></plist>", "no UDID"},
        BadFileCase{"UdidType", "<plist><dict><key>UDID</key><integer>1</integer></dict></plist>",
                    "UDID must be a string"},
        BadFileCase{"DomainFile",
                    "<plist><dict><key>UDID</key><string>x</string><key>DefaultDomain</key>"
                    "<string>nowhere.plist</string></dict></plist>",
                    "nowhere.plist"},
        BadFileCase{"FaultMode",
                    "<plist><dict><key>UDID</key><string>x</string><key>Faults</key><dict>"
                    "<key>FailRequest</key><dict><key>Mode</key><string>Explode</string></dict>"
                    "</dict></dict></plist>",
                    "Faults.FailRequest.Mode"},
        BadFileCase{"PortFault",
                    "<plist><dict><key>UDID</key><string>x</string><key>Faults</key><dict>"
                    "<key>PortFaults</key><dict><key>s</key><string>Slow</string></dict>"
                    "</dict></dict></plist>",
                    "Faults.PortFaults.s"},
        BadFileCase{"FaultKey",
                    "<plist><dict><key>UDID</key><string>x</string><key>Faults</key><dict>"
                    "<key>Typo</key><string>y</string></dict></dict></plist>",
                    "unknown key Typo"},
        BadFileCase{"TlsFault",
                    "<plist><dict><key>UDID</key><string>x</string><key>Faults</key><dict>"
                    "<key>TLS</key><string>Sometimes</string></dict></dict></plist>",
                    "Faults.TLS must be"},
        BadFileCase{"SessionTlsType",
                    "<plist><dict><key>UDID</key><string>x</string><key>SessionTLS</key>"
                    "<string>yes</string></dict></plist>",
                    "SessionTLS must be a boolean"},
        BadFileCase{"ServiceTlsItem",
                    "<plist><dict><key>UDID</key><string>x</string><key>ServiceTLS</key>"
                    "<array><integer>1</integer></array></dict></plist>",
                    "ServiceTLS[0] must be a string"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DeviceFileTest, FailRequestFromTheFileIsActiveAtStart) {
  TempDirectory dir;
  DeviceDescription device = sample_iphone();
  device.request_fault = {1, FailMode::ErrorAnswer};
  devicesim::Simulator sim(dir.path() + "/mux.sock", {device});
  sim.start();
  setenv("USBMUXD_SOCKET_ADDRESS", sim.socket_address().c_str(), 1);
  idevice_t raw_device = nullptr;
  ASSERT_EQ(idevice_new(&raw_device, kIphoneUdid), IDEVICE_E_SUCCESS);
  DevicePtr handle(raw_device);
  lockdownd_client_t raw_client = nullptr;
  EXPECT_EQ(lockdownd_client_new_with_handshake(handle.get(), &raw_client, "file-fault"),
            LOCKDOWN_E_MUX_ERROR);
  LockdownPtr client(raw_client);
  EXPECT_TRUE(sim.wait_until_idle(kIdleLimit));
}

}  // namespace
}  // namespace devicesim_test
