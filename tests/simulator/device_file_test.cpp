#include <chrono>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "sim_test_support.h"

namespace devicesim_test {
namespace {

using devicesim::DeviceDescription;
using devicesim::FailMode;
using devicesim::PlistPtr;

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
    EXPECT_FALSE(device.link) << "their bytes go out as fast as the host takes them";
    for (const char* domain : {"com.apple.mobile.battery", "com.apple.disk_usage",
                               "com.apple.international", "com.apple.mobile.wireless_lockdown"}) {
      EXPECT_EQ(device.domains.count(domain), 1u) << sample.file << " " << domain;
    }
  }
}

// What one sample device tells of its battery agrees wherever a client reads it: the gas gauge,
// the IORegistry entry and the lockdown battery domain, with the design capacity of its model and
// a health a worn battery has.
TEST(DeviceFileTest, SampleDevicesTellOneStoryOfTheirBattery) {
  const auto file = [](const DeviceDescription& device, plist_t name) {
    char* raw = nullptr;
    plist_get_string_val(name, &raw);
    const std::string path = devicesim::resolve_data_file(device, raw ? raw : "");
    free(raw);
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    plist_t node = nullptr;
    plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &node);
    return PlistPtr(node);
  };
  const auto number = [](plist_t dict, const char* key) {
    uint64_t value = 0;
    plist_get_uint_val(plist_dict_get_item(dict, key), &value);
    return value;
  };
  const auto flag = [](plist_t dict, const char* key) {
    uint8_t value = 2;
    plist_get_bool_val(plist_dict_get_item(dict, key), &value);
    return value;
  };
  struct Model {
    DeviceDescription device;
    uint64_t design_capacity;
    const char* full_charge_key;  // the registry's measure of what the battery holds now
  };
  for (const Model& model : {Model{sample_iphone(), 1960, "NominalChargeCapacity"},
                             Model{sample_ipad(), 8600, "AppleRawMaxCapacity"}}) {
    const DeviceDescription& device = model.device;
    SCOPED_TRACE(device.source_file);
    PlistPtr relay = file(
        device, plist_dict_get_item(device.extensions.at("DiagnosticsRelay").get(), "GasGauge"));
    plist_t gauge =
        plist_dict_get_item(plist_dict_get_item(relay.get(), "Diagnostics"), "GasGauge");
    plist_t entry = plist_array_get_item(device.extensions.at("IORegistry").get(), 0);
    PlistPtr registry = file(device, plist_dict_get_item(entry, "Properties"));
    plist_t battery = device.domains.at("com.apple.mobile.battery").get();

    EXPECT_EQ(number(gauge, "DesignCapacity"), model.design_capacity);
    EXPECT_EQ(number(registry.get(), "DesignCapacity"), model.design_capacity);
    EXPECT_EQ(number(registry.get(), "CycleCount"), number(gauge, "CycleCount"));
    EXPECT_EQ(flag(registry.get(), "IsCharging"), flag(battery, "BatteryIsCharging"));
    EXPECT_EQ(flag(registry.get(), "FullyCharged"), flag(battery, "FullyCharged"));
    const double health =
        double(number(registry.get(), model.full_charge_key)) / double(model.design_capacity);
    EXPECT_GT(health, 0.7);
    EXPECT_LT(health, 1.0);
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
      <key>Mutate</key><dict><key>Seed</key><integer>42</integer><key>Rate</key><real>0.25</real>
        <key>Targets</key><array><string>AfcHeader</string><string>Nesting20k</string></array></dict>
    </dict>
    <key>SessionTLS</key><true/>
    <key>ServiceTLS</key><array><string>com.apple.crashreportmover</string></array>
    <key>ClockOffset</key><integer>-3600</integer>
    <key>Link</key><dict><key>BytesPerSecond</key><integer>150000</integer>
      <key>LatencyMicroseconds</key><integer>2500</integer></dict>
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
  EXPECT_EQ(device.mutate.seed, 42u);
  EXPECT_EQ(device.mutate.rate, 0.25);
  EXPECT_EQ(device.mutate.targets, (std::set<std::string>{"AfcHeader", "Nesting20k"}));
  EXPECT_TRUE(device.session_tls);
  EXPECT_EQ(device.tls_services, std::set<std::string>{"com.apple.crashreportmover"});
  EXPECT_EQ(device.clock_offset, -3600.0);
  ASSERT_TRUE(device.link);
  EXPECT_EQ(device.link->bytes_per_second, 150000u);
  EXPECT_EQ(device.link->latency, std::chrono::microseconds(2500));
  EXPECT_EQ(device.extensions.count("AfcTree"), 1u);
  EXPECT_EQ(device.base_directory, dir.path());

  DeviceDescription copy = device;  // deep copy: the original may go away
  device = DeviceDescription();
  EXPECT_TRUE(plist_dict_get_item(copy.domains.at("com.example").get(), "A"));
  EXPECT_EQ(copy.tls_fault, devicesim::TlsFault::UnusableCertificate);
  EXPECT_EQ(copy.tls_services.size(), 1u);
  EXPECT_EQ(copy.clock_offset, -3600.0);
  ASSERT_TRUE(copy.link);
  EXPECT_EQ(copy.link->bytes_per_second, 150000u);
  EXPECT_EQ(copy.mutate.targets.size(), 2u);
}

// Each key of Link may be left out: no limit on the rate, no latency.
TEST(DeviceFileTest, LinkKeysAreEachOptional) {
  struct Case {
    const char* link;
    uint64_t bytes_per_second;
    int64_t latency_us;
  } cases[] = {
      {"<dict/>", 0, 0},
      {"<dict><key>BytesPerSecond</key><integer>1</integer></dict>", 1, 0},
      {"<dict><key>LatencyMicroseconds</key><integer>0</integer></dict>", 0, 0},
      {"<dict><key>LatencyMicroseconds</key><integer>3600000000</integer></dict>", 0, 3600000000},
  };
  for (const Case& c : cases) {
    TempDirectory dir;
    const std::string path = write_file(
        dir, "device.plist",
        plist_text(std::string("<dict><key>UDID</key><string>x</string><key>Link</key>") + c.link +
                   "</dict>"));
    const DeviceDescription device = devicesim::load_device_file(path);
    ASSERT_TRUE(device.link) << c.link;
    EXPECT_EQ(device.link->bytes_per_second, c.bytes_per_second) << c.link;
    EXPECT_EQ(device.link->latency.count(), c.latency_us) << c.link;
  }
}

TEST(DeviceFileTest, TrustKeysAreReadAndEachIsOptional) {
  TempDirectory dir;
  const std::string path = write_file(
      dir, "device.plist",
      plist_text("<dict><key>UDID</key><string>x</string><key>Trust</key><dict>"
                 "<key>Paired</key><false/><key>Locked</key><true/>"
                 "<key>UnlockAfterSeconds</key><real>0.5</real><key>Dialog</key>"
                 "<string>DontTrust</string><key>DialogAfterSeconds</key><integer>2</integer>"
                 "</dict></dict>"));
  const DeviceDescription device = devicesim::load_device_file(path);
  EXPECT_FALSE(device.trust.paired);
  EXPECT_TRUE(device.trust.locked);
  EXPECT_EQ(device.trust.unlock_after_seconds, 0.5);
  EXPECT_EQ(device.trust.dialog, devicesim::DialogAnswer::DontTrust);
  EXPECT_EQ(device.trust.dialog_after_seconds, 2.0);
  const DeviceDescription plain = devicesim::load_device_file(write_file(
      dir, "plain.plist",
      plist_text("<dict><key>UDID</key><string>x</string><key>Trust</key><dict/></dict>")));
  EXPECT_TRUE(plain.trust.paired);
  EXPECT_FALSE(plain.trust.locked);
  EXPECT_FALSE(plain.trust.unlock_after_seconds);
  EXPECT_EQ(plain.trust.dialog, devicesim::DialogAnswer::Trust);
  EXPECT_EQ(plain.trust.dialog_after_seconds, 0.0);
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
        BadFileCase{"MutateTarget",
                    "<plist><dict><key>UDID</key><string>x</string><key>Faults</key><dict>"
                    "<key>Mutate</key><dict><key>Rate</key><real>0.5</real><key>Targets</key>"
                    "<array><string>AfcHeaders</string></array></dict></dict></dict></plist>",
                    "Faults.Mutate.Targets has unknown target AfcHeaders"},
        BadFileCase{"MutateRate",
                    "<plist><dict><key>UDID</key><string>x</string><key>Faults</key><dict>"
                    "<key>Mutate</key><dict><key>Rate</key><real>1.5</real></dict></dict></dict>"
                    "</plist>",
                    "Faults.Mutate.Rate must lie between 0 and 1"},
        BadFileCase{"MutateWithoutRate",
                    "<plist><dict><key>UDID</key><string>x</string><key>Faults</key><dict>"
                    "<key>Mutate</key><dict><key>Seed</key><integer>3</integer></dict></dict>"
                    "</dict></plist>",
                    "Faults.Mutate needs a Rate"},
        BadFileCase{"MutateKey",
                    "<plist><dict><key>UDID</key><string>x</string><key>Faults</key><dict>"
                    "<key>Mutate</key><dict><key>Rate</key><integer>1</integer><key>Sead</key>"
                    "<integer>3</integer></dict></dict></dict></plist>",
                    "Faults.Mutate has unknown key Sead"},
        BadFileCase{"ServiceTlsItem",
                    "<plist><dict><key>UDID</key><string>x</string><key>ServiceTLS</key>"
                    "<array><integer>1</integer></array></dict></plist>",
                    "ServiceTLS[0] must be a string"},
        BadFileCase{"TrustKey",
                    "<plist><dict><key>UDID</key><string>x</string><key>Trust</key><dict>"
                    "<key>Paird</key><true/></dict></dict></plist>",
                    "Trust has unknown key Paird"},
        BadFileCase{"TrustDialog",
                    "<plist><dict><key>UDID</key><string>x</string><key>Trust</key><dict>"
                    "<key>Dialog</key><string>Maybe</string></dict></dict></plist>",
                    "Trust.Dialog must be \"Trust\", \"DontTrust\" or \"Ignore\", found \"Maybe\""},
        BadFileCase{"TrustNegativeWait",
                    "<plist><dict><key>UDID</key><string>x</string><key>Trust</key><dict>"
                    "<key>DialogAfterSeconds</key><integer>-1</integer></dict></dict></plist>",
                    "Trust.DialogAfterSeconds must lie between 0 and 86400 seconds"},
        BadFileCase{"TrustPairedType",
                    "<plist><dict><key>UDID</key><string>x</string><key>Trust</key><dict>"
                    "<key>Paired</key><string>yes</string></dict></dict></plist>",
                    "Trust.Paired must be a boolean"},
        BadFileCase{"LinkType",
                    "<plist><dict><key>UDID</key><string>x</string><key>Link</key>"
                    "<integer>150000</integer></dict></plist>",
                    "Link must be a dictionary"},
        BadFileCase{"LinkKey",
                    "<plist><dict><key>UDID</key><string>x</string><key>Link</key><dict>"
                    "<key>BitsPerSecond</key><integer>1</integer></dict></dict></plist>",
                    "Link has unknown key BitsPerSecond"},
        BadFileCase{"LinkRateZero",
                    "<plist><dict><key>UDID</key><string>x</string><key>Link</key><dict>"
                    "<key>BytesPerSecond</key><integer>0</integer></dict></dict></plist>",
                    "Link.BytesPerSecond must be positive, found 0"},
        BadFileCase{"LinkRateNegative",
                    "<plist><dict><key>UDID</key><string>x</string><key>Link</key><dict>"
                    "<key>BytesPerSecond</key><integer>-150000</integer></dict></dict></plist>",
                    "Link.BytesPerSecond must be positive, found -150000"},
        BadFileCase{"LinkRateType",
                    "<plist><dict><key>UDID</key><string>x</string><key>Link</key><dict>"
                    "<key>BytesPerSecond</key><string>fast</string></dict></dict></plist>",
                    "Link.BytesPerSecond must be an integer, found string"},
        BadFileCase{
            "LinkLatencyNegative",
            "<plist><dict><key>UDID</key><string>x</string><key>Link</key><dict>"
            "<key>LatencyMicroseconds</key><integer>-1</integer></dict></dict></plist>",
            "Link.LatencyMicroseconds must lie between 0 and 3600000000 (an hour), found -1"},
        BadFileCase{"LinkLatencyTooLong",
                    "<plist><dict><key>UDID</key><string>x</string><key>Link</key><dict>"
                    "<key>LatencyMicroseconds</key><integer>3600000001</integer></dict></dict>"
                    "</plist>",
                    "Link.LatencyMicroseconds must lie between 0 and 3600000000"},
        BadFileCase{"ClockOffsetType",
                    "<plist><dict><key>UDID</key><string>x</string><key>ClockOffset</key>"
                    "<string>+1h</string></dict></plist>",
                    "ClockOffset must be a number of seconds, found string"}),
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
