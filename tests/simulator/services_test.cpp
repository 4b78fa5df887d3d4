// The diagnostics relay, the installation proxy and SpringBoard services of the virtual device,
// as the real client library sees them.
#include <libimobiledevice/diagnostics_relay.h>
#include <libimobiledevice/installation_proxy.h>
#include <libimobiledevice/property_list_service.h>
#include <libimobiledevice/sbservices.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>

#include "sim_test_support.h"

namespace devicesim_test {
namespace {

using devicesim::DeviceDescription;
using devicesim::PlistPtr;

// Sets up virtual devices, some with faults written into their description, and checks what
// libimobiledevice makes of their answers. A test alters a DeviceDescription, starts the simulator
// with it, and has start_service do the lockdown handshake and get a service descriptor. A service
// client is then opened on the kept device handle. Most requests go through the library's own
// calls; where single messages or free criteria matter, plain property lists are sent instead.
// Results are mostly compared as XML text, and the simulator's transcript shows what requests
// arrived.
constexpr const char* kLabel = "services-test";
constexpr const char* kRelay = "com.apple.mobile.diagnostics_relay";
constexpr const char* kOlderRelay = "com.apple.iosdiagnostics.relay";
constexpr const char* kProxy = "com.apple.mobile.installation_proxy";
constexpr const char* kSpringBoard = "com.apple.springboardservices";

// Gives an owner, which is empty when the text cannot be parsed, since node then stays null.
PlistPtr parse(const std::string& xml) {
  plist_t node = nullptr;
  plist_from_xml(xml.data(), static_cast<uint32_t>(xml.size()), &node);
  return PlistPtr(node);
}

PlistPtr load(const std::string& data_file) {
  std::ifstream in(std::string(TW_SIM_DATA_DIR) + "/" + data_file, std::ios::binary);
  return parse(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
}

// Binary mode and the raw bytes, because the icons are compared byte for byte.
std::string file_bytes(const std::string& data_file) {
  std::ifstream in(std::string(TW_SIM_DATA_DIR) + "/" + data_file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Turns a borrowed node into text so that whole trees can be compared with one EXPECT_EQ, with
// readable output on failure. The order of keys counts in such a comparison. The buffer comes from
// the library and is freed here; when there is none the result is empty.
std::string xml_of(plist_t node) {
  char* raw = nullptr;
  uint32_t length = 0;
  plist_to_xml(node, &raw, &length);
  std::string text(raw ? raw : "", raw ? length : 0);
  free(raw);
  return text;
}

// Replaces the whole extension under that key, so whatever the sample had there is gone. The
// caller gives only the inner element, as the plist element is added here. On text that does not
// parse the ASSERT ends this function but not the caller, which goes on with the test already
// failed.
void set_extension(DeviceDescription& device, const std::string& key, const std::string& xml) {
  device.extensions[key] = parse("<plist>" + xml + "</plist>");
  ASSERT_TRUE(device.extensions[key]) << xml;
}

class ServicesTest : public SimulatorTest {
 protected:
  // A handshake, one service started by name, and the lockdown client freed.
  lockdownd_error_t start_service(const char* name, ServiceDescriptorPtr* service,
                                  const char* udid = kIphoneUdid) {
    idevice_t raw_device = nullptr;
    if (idevice_new(&raw_device, udid) != IDEVICE_E_SUCCESS) return LOCKDOWN_E_MUX_ERROR;
    // The handle outlives this call because the service clients connect through device(). A second
    // call frees the previous handle, so a client made on it must be freed first.
    device_.reset(raw_device);
    lockdownd_client_t raw_lockdown = nullptr;
    lockdownd_error_t result =
        lockdownd_client_new_with_handshake(device_.get(), &raw_lockdown, kLabel);
    if (result != LOCKDOWN_E_SUCCESS) return result;
    // Freed on return. The service descriptor stays with the caller, who needs no open lockdown
    // client to connect to the service.
    LockdownPtr lockdown(raw_lockdown);
    lockdownd_service_descriptor_t raw_service = nullptr;
    result = lockdownd_start_service(lockdown.get(), name, &raw_service);
    // A refused service leaves raw_service null, so the caller's owner ends up empty.
    service->reset(raw_service);
    return result;
  }
  idevice_t device() { return device_.get(); }

 private:
  DevicePtr device_;
};

// ----- diagnostics relay

struct RelayOutcome {
  // The stages run in the order of the fields and the first failure ends the request. Later fields
  // then keep their defaults, so SUCCESS in them can also mean "not reached"; read them from the
  // top.
  lockdownd_error_t started = LOCKDOWN_E_SUCCESS;
  diagnostics_relay_error_t connected = DIAGNOSTICS_RELAY_E_SUCCESS;
  diagnostics_relay_error_t requested = DIAGNOSTICS_RELAY_E_SUCCESS;
  std::string diagnostics;  // XML of the node handed out; empty for none
};

class RelayTest : public ServicesTest {
 protected:
  // Does one request on a connection of its own: starts the service, connects, asks, and frees the
  // client. The node is turned into text before it is freed, so the outcome owns everything it
  // holds.
  RelayOutcome relay_request(const char* name, const char* request = "GasGauge") {
    RelayOutcome outcome;
    ServiceDescriptorPtr service;
    outcome.started = start_service(name, &service);
    if (outcome.started != LOCKDOWN_E_SUCCESS) return outcome;
    diagnostics_relay_client_t relay = nullptr;
    outcome.connected = diagnostics_relay_client_new(device(), service.get(), &relay);
    if (outcome.connected != DIAGNOSTICS_RELAY_E_SUCCESS) return outcome;
    plist_t node = nullptr;
    outcome.requested = diagnostics_relay_request_diagnostics(relay, request, &node);
    // A request can succeed and still hand out no node; diagnostics then stays empty.
    if (node) outcome.diagnostics = xml_of(node);
    plist_free(node);
    diagnostics_relay_client_free(relay);
    return outcome;
  }
};

TEST_F(RelayTest, GasGaugeOfTheDeviceFileUnderBothNames) {
  start({sample_iphone()});
  PlistPtr fixture = load("diagnostics-GasGauge-iPhone9_1-13.3.1.plist");
  // The client library hands out what is under Diagnostics and not the whole answer, so the
  // fixture is cut down to the same part before the comparison.
  const std::string expected = xml_of(plist_dict_get_item(fixture.get(), "Diagnostics"));
  for (const char* name : {kRelay, kOlderRelay}) {
    SCOPED_TRACE(name);
    const RelayOutcome outcome = relay_request(name);
    EXPECT_EQ(outcome.requested, DIAGNOSTICS_RELAY_E_SUCCESS);
    EXPECT_EQ(outcome.diagnostics, expected);
  }
  // The transcript files each request under the service name it was started by, so both names show
  // one request and neither shows the other's.
  EXPECT_EQ(request_names(sim().transcript(), kRelay), std::vector<std::string>{"GasGauge"});
  EXPECT_EQ(request_names(sim().transcript(), kOlderRelay), std::vector<std::string>{"GasGauge"});
}

// Returns the keys in the dictionary's own order, which the tests compare as well.
std::vector<std::string> keys_of(plist_t dict) {
  std::vector<std::string> keys;
  plist_dict_iter it = nullptr;
  plist_dict_new_iter(dict, &it);
  for (;;) {
    char* key = nullptr;
    plist_t ignored = nullptr;
    plist_dict_next_item(dict, it, &key, &ignored);
    // The iterator signals its end with a null key. Each key is an allocated copy to be freed,
    // while the value still belongs to the dictionary.
    if (!key) break;
    keys.push_back(key);
    free(key);
  }
  free(it);
  return keys;
}

TEST_F(RelayTest, AllGathersEveryPartAndEachPartAnswersAlone) {
  start({sample_iphone()});
  PlistPtr fixture = load("diagnostics-GasGauge-iPhone9_1-13.3.1.plist");
  // Borrowed from fixture, which has to stay alive until the comparison below.
  plist_t gas_gauge_part =
      plist_dict_get_item(plist_dict_get_item(fixture.get(), "Diagnostics"), "GasGauge");
  const RelayOutcome all = relay_request(kRelay, "All");
  ASSERT_EQ(all.requested, DIAGNOSTICS_RELAY_E_SUCCESS);
  // The outcome carries text only, so it is parsed back into a tree to look at the single parts.
  PlistPtr diagnostics = parse(all.diagnostics);
  EXPECT_EQ(keys_of(diagnostics.get()), (std::vector<std::string>{"GasGauge", "NAND", "WiFi"}));
  EXPECT_EQ(xml_of(plist_dict_get_item(diagnostics.get(), "GasGauge")), xml_of(gas_gauge_part));
  for (const char* part : {"NAND", "WiFi"}) {
    SCOPED_TRACE(part);
    const RelayOutcome alone = relay_request(kRelay, part);
    ASSERT_EQ(alone.requested, DIAGNOSTICS_RELAY_E_SUCCESS);
    PlistPtr answer = parse(alone.diagnostics);
    // A part asked for alone still comes in a dictionary under its own name, so the key is looked
    // up in the same way as in the answer to All.
    EXPECT_EQ(keys_of(answer.get()), std::vector<std::string>{part});
    EXPECT_EQ(xml_of(plist_dict_get_item(answer.get(), part)),
              xml_of(plist_dict_get_item(diagnostics.get(), part)));
  }
}

struct AllCase {
  const char* name;
  const char* relay_answers;  // the device file's DiagnosticsRelay; null: none at all
  diagnostics_relay_error_t requested;
  // The keys expected in the answer, in order; looked at only when the request is to succeed.
  std::vector<std::string> parts;
};

// RelayTest brings the requests and the interface brings GetParam; the fixture itself is inherited
// only once, through RelayTest.
class RelayAllTest : public RelayTest, public ::testing::WithParamInterface<AllCase> {};

TEST_P(RelayAllTest, FollowsItsParts) {
  DeviceDescription device = sample_iphone();
  // The sample's own answers go first, so a case with null really starts without any.
  device.extensions.erase("DiagnosticsRelay");
  if (GetParam().relay_answers) {
    set_extension(device, "DiagnosticsRelay", GetParam().relay_answers);
  }
  start({device});
  const RelayOutcome all = relay_request(kRelay, "All");
  EXPECT_EQ(all.requested, GetParam().requested);
  if (GetParam().requested != DIAGNOSTICS_RELAY_E_SUCCESS) return;
  EXPECT_EQ(keys_of(parse(all.diagnostics).get()), GetParam().parts);
}

// With no answers in the device file, NAND and WiFi are still there and only GasGauge is missing.
// One failing part fails All as a whole. A WiFi answer in the device file leaves a single WiFi key
// beside NAND, and an answer written for All itself is given in place of the gathered parts.
INSTANTIATE_TEST_SUITE_P(
    Parts, RelayAllTest,
    ::testing::Values(
        AllCase{"NoGasGauge", nullptr, DIAGNOSTICS_RELAY_E_SUCCESS, {"NAND", "WiFi"}},
        AllCase{"GasGaugeFails",
                "<dict><key>GasGauge</key><dict><key>Status</key><string>Failure</string>"
                "</dict></dict>",
                DIAGNOSTICS_RELAY_E_UNKNOWN_ERROR,
                {}},
        AllCase{"WifiOfTheDeviceFile",
                "<dict><key>WiFi</key><dict><key>Diagnostics</key><dict><key>WiFi</key><dict>"
                "<key>Active</key><string>false</string></dict></dict><key>Status</key>"
                "<string>Success</string></dict></dict>",
                DIAGNOSTICS_RELAY_E_SUCCESS,
                {"NAND", "WiFi"}},
        AllCase{"AllOfTheDeviceFile",
                "<dict><key>All</key><dict><key>Status</key><string>Failure</string></dict>"
                "</dict>",
                DIAGNOSTICS_RELAY_E_UNKNOWN_ERROR,
                {}}),
    [](const auto& info) { return std::string(info.param.name); });

struct RelayCase {
  const char* name;
  // Changes a copy of the sample before the simulator starts with it, so one case's faults do not
  // reach the next.
  std::function<void(DeviceDescription&)> configure;
  RelayOutcome expected;  // diagnostics: "" none, "fixture" the sample's
};

class RelayFaultTest : public RelayTest, public ::testing::WithParamInterface<RelayCase> {};

TEST_P(RelayFaultTest, AsTheDeviceFileSays) {
  DeviceDescription device = sample_iphone();
  GetParam().configure(device);
  start({device});
  const RelayOutcome outcome = relay_request(kRelay);
  EXPECT_EQ(outcome.started, GetParam().expected.started);
  EXPECT_EQ(outcome.connected, GetParam().expected.connected);
  EXPECT_EQ(outcome.requested, GetParam().expected.requested);
  EXPECT_EQ(outcome.diagnostics, GetParam().expected.diagnostics);
}

// The cases follow the stages of relay_request: refusal by lockdown, failure to connect, then bad
// answers. An empty pair of braces in an expected outcome is the enum's zero, which is SUCCESS,
// the value a stage keeps when it is not reached.
INSTANTIATE_TEST_SUITE_P(
    Faults, RelayFaultTest,
    ::testing::Values(RelayCase{"Refused",
                                [](DeviceDescription& d) {
                                  // The string is the error that lockdown answers with; the client
                                  // library turns this one into LOCKDOWN_E_INVALID_SERVICE.
                                  d.refused_services[kRelay] = "InvalidService";
                                },
                                {LOCKDOWN_E_INVALID_SERVICE, {}, {}, ""}},
                      RelayCase{"PortRefusesTheConnection",
                                [](DeviceDescription& d) {
                                  // Lockdown still reports the service as started, so the fault
                                  // shows only when the client connects, as MUX_ERROR.
                                  d.port_faults[kRelay] = devicesim::PortFault::ConnectionRefused;
                                },
                                {LOCKDOWN_E_SUCCESS, DIAGNOSTICS_RELAY_E_MUX_ERROR, {}, ""}},
                      RelayCase{"NoPort",
                                [](DeviceDescription& d) {
                                  // Starting succeeds here too, but the client library turns the
                                  // descriptor down as an invalid argument, so the code differs
                                  // from that of a refused connection.
                                  d.port_faults[kRelay] = devicesim::PortFault::NoPort;
                                },
                                {LOCKDOWN_E_SUCCESS, DIAGNOSTICS_RELAY_E_INVALID_ARG, {}, ""}},
                      RelayCase{"FailureStatus",
                                [](DeviceDescription& d) {
                                  set_extension(d, "DiagnosticsRelay",
                                                "<dict><key>GasGauge</key><dict><key>Status</key>"
                                                "<string>Failure</string></dict></dict>");
                                },
                                {LOCKDOWN_E_SUCCESS, DIAGNOSTICS_RELAY_E_SUCCESS,
                                 DIAGNOSTICS_RELAY_E_UNKNOWN_ERROR, ""}},
                      RelayCase{"SuccessWithoutDiagnostics",
                                [](DeviceDescription& d) {
                                  // The library reports SUCCESS although there is nothing to hand
                                  // out, so a caller has to check the node as well as the code.
                                  set_extension(d, "DiagnosticsRelay",
                                                "<dict><key>GasGauge</key><dict><key>Status</key>"
                                                "<string>Success</string></dict></dict>");
                                },
                                {LOCKDOWN_E_SUCCESS, DIAGNOSTICS_RELAY_E_SUCCESS,
                                 DIAGNOSTICS_RELAY_E_SUCCESS, ""}},
                      RelayCase{"NoAnswersAtAll",
                                [](DeviceDescription& d) { d.extensions.clear(); },
                                {LOCKDOWN_E_SUCCESS, DIAGNOSTICS_RELAY_E_SUCCESS,
                                 DIAGNOSTICS_RELAY_E_UNKNOWN_REQUEST, ""}}),
    [](const auto& info) { return std::string(info.param.name); });

// IORegistry requests, sent as a client sends them, each criterion a string.
struct RegistryCase {
  const char* name;
  const char* udid;
  // Key and value pairs put into the request as they stand, so a case can combine name, class and
  // plane freely or send an empty value.
  std::vector<std::pair<const char*, const char*>> criteria;
  const char* entry;  // the data file of the entry answered; "" for none
};

class RegistryTest : public RelayTest, public ::testing::WithParamInterface<RegistryCase> {
 protected:
  // Builds the request by hand because the library's query call takes only a name and a class, and
  // some cases also need CurrentPlane. The udid picks one of the two devices being served. On a
  // failed receive the answer stays null, which the test catches before it looks inside.
  PlistPtr ask(const RegistryCase& c) {
    ServiceDescriptorPtr service;
    EXPECT_EQ(start_service(kRelay, &service, c.udid), LOCKDOWN_E_SUCCESS);
    property_list_service_client_t client = nullptr;
    EXPECT_EQ(property_list_service_client_new(device(), service.get(), &client),
              PROPERTY_LIST_SERVICE_E_SUCCESS);
    PlistPtr request(plist_new_dict());
    // The dictionary takes over each node put into it, so only the request itself needs an owner.
    plist_dict_set_item(request.get(), "Request", plist_new_string("IORegistry"));
    for (const auto& [key, value] : c.criteria) {
      plist_dict_set_item(request.get(), key, plist_new_string(value));
    }
    plist_t answer = nullptr;
    EXPECT_EQ(property_list_service_send_xml_plist(client, request.get()),
              PROPERTY_LIST_SERVICE_E_SUCCESS);
    EXPECT_EQ(property_list_service_receive_plist(client, &answer),
              PROPERTY_LIST_SERVICE_E_SUCCESS);
    property_list_service_client_free(client);
    return PlistPtr(answer);
  }
};

// Matched on every criterion given, as a device matches; no match is a success with an empty
// registry, as devices answer, never some other entry.
TEST_P(RegistryTest, AnswersTheMatchingEntryOrNone) {
  const RegistryCase& c = GetParam();
  // Both devices run at once, so an answer taken from the wrong one would show: their battery
  // entries come from different files.
  start({sample_iphone(), sample_ipad()});
  PlistPtr answer = ask(c);
  ASSERT_TRUE(answer);
  char* status = nullptr;
  plist_get_string_val(plist_dict_get_item(answer.get(), "Status"), &status);
  EXPECT_STREQ(status, "Success");
  free(status);
  plist_t registry =
      plist_dict_get_item(plist_dict_get_item(answer.get(), "Diagnostics"), "IORegistry");
  // An empty registry must still be a dictionary; an answer that lacks the key altogether fails
  // here and does not count as "no match".
  ASSERT_EQ(plist_get_node_type(registry), PLIST_DICT) << xml_of(answer.get());
  // Looks at the first character, so the empty string stands for a case without an entry.
  if (*c.entry) {
    EXPECT_EQ(xml_of(registry), xml_of(load(c.entry).get()));
  } else {
    EXPECT_EQ(plist_dict_get_size(registry), 0u) << xml_of(registry);
  }
}

constexpr const char* kPhoneBattery = "ioregistry-AppleSmartBattery-iPhone9_1-13.3.1.plist";
constexpr const char* kPadBattery = "ioregistry-IOPMPowerSource-iPad4_1-7.0.4.plist";

// A class matches an entry through its base class too: the phone's battery answers to both
// AppleSmartBattery and IOPMPowerSource. Criteria are joined with "and", so the right name with a
// wrong class or plane finds nothing. An empty name is passed over, which leaves the class to
// decide. A plane with neither name nor class finds no entry.
INSTANTIATE_TEST_SUITE_P(
    SampleDevices, RegistryTest,
    ::testing::Values(
        RegistryCase{
            "PhoneByName", kIphoneUdid, {{"EntryName", "AppleSmartBattery"}}, kPhoneBattery},
        RegistryCase{
            "PhoneByBaseClass", kIphoneUdid, {{"EntryClass", "IOPMPowerSource"}}, kPhoneBattery},
        RegistryCase{"PhoneInItsPlane",
                     kIphoneUdid,
                     {{"EntryName", "AppleSmartBattery"}, {"CurrentPlane", "IOPower"}},
                     kPhoneBattery},
        RegistryCase{"PhoneInAnotherPlane",
                     kIphoneUdid,
                     {{"EntryName", "AppleSmartBattery"}, {"CurrentPlane", "IODeviceTree"}},
                     ""},
        RegistryCase{"PhoneNameAndOtherClass",
                     kIphoneUdid,
                     {{"EntryName", "AppleSmartBattery"}, {"EntryClass", "ASPStorage"}},
                     ""},
        RegistryCase{"PhoneUnknownEntry", kIphoneUdid, {{"EntryName", "ASPStorage"}}, ""},
        RegistryCase{"EmptyNameCountsAsNone",
                     kIphoneUdid,
                     {{"EntryName", ""}, {"EntryClass", "AppleSmartBattery"}},
                     kPhoneBattery},
        RegistryCase{"WholePlane", kIphoneUdid, {{"CurrentPlane", "IOService"}}, ""},
        RegistryCase{"PadHasNoSmartBattery", kIpadUdid, {{"EntryName", "AppleSmartBattery"}}, ""},
        RegistryCase{
            "PadByBaseClass", kIpadUdid, {{"EntryClass", "IOPMPowerSource"}}, kPadBattery}),
    [](const auto& info) { return std::string(info.param.name); });

// A whole answer in the device file's DiagnosticsRelay comes first, so IORegistry can be faulted.
TEST_F(RelayTest, AnAnswerOfTheDeviceFileFaultsTheRegistry) {
  DeviceDescription faulted = sample_iphone();
  // The battery entry that the sample would give for this name is not used, because the written
  // answer is taken first.
  set_extension(faulted, "DiagnosticsRelay",
                "<dict><key>IORegistry</key><dict><key>Status</key><string>Failure</string>"
                "</dict></dict>");
  start({faulted});
  ServiceDescriptorPtr service;
  ASSERT_EQ(start_service(kRelay, &service), LOCKDOWN_E_SUCCESS);
  diagnostics_relay_client_t relay = nullptr;
  ASSERT_EQ(diagnostics_relay_client_new(device(), service.get(), &relay),
            DIAGNOSTICS_RELAY_E_SUCCESS);
  plist_t node = nullptr;
  // The library's own call is enough here, as only the name is asked for. The Failure status
  // becomes UNKNOWN_ERROR and node is left null.
  EXPECT_EQ(diagnostics_relay_query_ioregistry_entry(relay, "AppleSmartBattery", nullptr, &node),
            DIAGNOSTICS_RELAY_E_UNKNOWN_ERROR);
  EXPECT_EQ(node, nullptr);
  diagnostics_relay_client_free(relay);
}

// ----- installation proxy

class BrowseTest : public ServicesTest {
 protected:
  // Browse through the client library with the given options: its result and the array.
  instproxy_error_t browse(plist_t options, std::string* apps) {
    ServiceDescriptorPtr service;
    // Folds every lockdown failure into one code, since the return type has no room for the
    // lockdown error itself.
    if (start_service(kProxy, &service) != LOCKDOWN_E_SUCCESS) return INSTPROXY_E_CONN_FAILED;
    instproxy_client_t proxy = nullptr;
    instproxy_error_t result = instproxy_client_new(device(), service.get(), &proxy);
    if (result != INSTPROXY_E_SUCCESS) return result;
    plist_t node = nullptr;
    result = instproxy_browse(proxy, options, &node);
    *apps = node ? xml_of(node) : "";
    plist_free(node);
    instproxy_client_free(proxy);
    return result;
  }
};

// A null type leaves ApplicationType out of the request, so the answer is not narrowed by type.
PlistPtr browse_options(std::vector<const char*> attributes, const char* type) {
  PlistPtr options(instproxy_client_options_new());
  // The call takes key and value pairs up to a null key; without that last argument it would read
  // past the ones given.
  if (type) instproxy_client_options_add(options.get(), "ApplicationType", type, nullptr);
  plist_t list = plist_new_array();
  for (const char* attribute : attributes)
    plist_array_append_item(list, plist_new_string(attribute));
  // The options take over the list, so freeing them frees it too.
  plist_dict_set_item(options.get(), "ReturnAttributes", list);
  return options;
}

// What a device sends, message by message: pages of at most PageSize applications, each with
// only the attributes asked for, then Complete.
TEST_F(BrowseTest, PagesWithOnlyTheAttributesAskedFor) {
  DeviceDescription device = sample_iphone();
  // With pages of two, the three applications expected below come as two and then one, followed by
  // Complete: three messages in all.
  set_extension(device, "InstallationProxy",
                "<dict><key>Applications</key><string>../data/instproxy-browse-page.plist</string>"
                "<key>PageSize</key><integer>2</integer></dict>");
  start({device});
  ServiceDescriptorPtr service;
  ASSERT_EQ(start_service(kProxy, &service), LOCKDOWN_E_SUCCESS);
  // A plain property list client, because instproxy_browse joins the pages into one array and
  // would hide where one ends and the next begins.
  property_list_service_client_t raw_client = nullptr;
  // Written with this-> because the local description named device hides the method.
  ASSERT_EQ(property_list_service_client_new(this->device(), service.get(), &raw_client),
            PROPERTY_LIST_SERVICE_E_SUCCESS);
  PlistPtr request(plist_new_dict());
  plist_dict_set_item(request.get(), "Command", plist_new_string("Browse"));
  // release() hands the options to the request, which frees them; keeping an owner as well would
  // free them twice.
  plist_dict_set_item(request.get(), "ClientOptions",
                      browse_options({"CFBundleIdentifier", "DynamicDiskUsage"}, "User").release());
  ASSERT_EQ(property_list_service_send_xml_plist(raw_client, request.get()),
            PROPERTY_LIST_SERVICE_E_SUCCESS);

  std::vector<std::string> statuses;
  std::vector<std::string> identifiers;
  // Ten messages are more than the three expected; the limit ends the loop should Complete never
  // come.
  for (int message = 0; message < 10; ++message) {
    plist_t raw = nullptr;
    ASSERT_EQ(property_list_service_receive_plist(raw_client, &raw),
              PROPERTY_LIST_SERVICE_E_SUCCESS);
    PlistPtr answer(raw);
    char* status = nullptr;
    plist_get_string_val(plist_dict_get_item(answer.get(), "Status"), &status);
    statuses.emplace_back(status ? status : "");
    free(status);
    // Leaves before the list is read, as the last message only closes the series. The status is
    // stored first, so Complete is part of the comparison below.
    if (statuses.back() == "Complete") break;
    plist_t list = plist_dict_get_item(answer.get(), "CurrentList");
    for (uint32_t i = 0; i < plist_array_get_size(list); ++i) {
      plist_t app = plist_array_get_item(list, i);
      // Exactly two keys: the count shows that nothing else came along, and the two lookups that
      // those asked for are there.
      EXPECT_EQ(plist_dict_get_size(app), 2u) << xml_of(app);
      char* identifier = nullptr;
      plist_get_string_val(plist_dict_get_item(app, "CFBundleIdentifier"), &identifier);
      identifiers.emplace_back(identifier ? identifier : "");
      free(identifier);
      EXPECT_TRUE(plist_dict_get_item(app, "DynamicDiskUsage"));
    }
  }
  property_list_service_client_free(raw_client);
  EXPECT_EQ(statuses,
            (std::vector<std::string>{"BrowsingApplications", "BrowsingApplications", "Complete"}));
  EXPECT_EQ(identifiers,
            (std::vector<std::string>{"com.alipay.iphoneclient", "org.videolan.vlc-ios",
                                      "com.sogou.sogouinput"}));
  const auto browses = requests(sim().transcript(), kProxy);
  ASSERT_EQ(browses.size(), 1u);
  // The transcript flattens a request: nested keys are joined with a dot and the items of an array
  // with a comma.
  EXPECT_EQ(browses[0].fields.at("ClientOptions.ReturnAttributes"),
            "CFBundleIdentifier,DynamicDiskUsage");
  EXPECT_EQ(browses[0].fields.at("ClientOptions.ApplicationType"), "User");
}

struct BrowseCase {
  const char* name;
  const char* proxy;  // the InstallationProxy dictionary; null keeps the sample's
  instproxy_error_t result;
  // Counts the applications over all pages, as the library joins them.
  size_t apps;  // in the array handed out; ignored when no array is
  // Tells an empty array from none at all: ZeroApps expects an array of size 0, ErrorAnswer no
  // array.
  bool array;
};

class BrowseFaultTest : public BrowseTest, public ::testing::WithParamInterface<BrowseCase> {};

TEST_P(BrowseFaultTest, ThroughTheClientLibrary) {
  DeviceDescription device = sample_iphone();
  // Replaces the sample's whole InstallationProxy dictionary, so settings that a case does not
  // name are not carried over from the sample.
  if (GetParam().proxy) set_extension(device, "InstallationProxy", GetParam().proxy);
  start({device});
  std::string apps;
  PlistPtr options = browse_options({"CFBundleIdentifier"}, nullptr);
  EXPECT_EQ(browse(options.get(), &apps), GetParam().result);
  // An ASSERT, since the text is parsed next and an empty one would give no array to count.
  ASSERT_EQ(!apps.empty(), GetParam().array) << apps;
  if (!GetParam().array) return;
  PlistPtr array = parse(apps);
  EXPECT_EQ(plist_array_get_size(array.get()), GetParam().apps) << apps;
}

// Only ErrorAnswer shows up in the result code. PageNotArray ends like ZeroApps, with SUCCESS and
// an empty array, although its device does have applications.
INSTANTIATE_TEST_SUITE_P(
    Devices, BrowseFaultTest,
    ::testing::Values(
        BrowseCase{"SampleDevice", nullptr, INSTPROXY_E_SUCCESS, 6, true},
        BrowseCase{"ZeroApps", "<dict><key>Applications</key><array/></dict>", INSTPROXY_E_SUCCESS,
                   0, true},
        BrowseCase{"ErrorAnswer",
                   "<dict><key>BrowseError</key><string>APIInternalError</string></dict>",
                   INSTPROXY_E_API_INTERNAL_ERROR, 0, false},
        // The client appends only arrays: a page that is none is dropped without a word.
        BrowseCase{"PageNotArray",
                   "<dict><key>Applications</key><string>instproxy-browse-page.plist</string>"
                   "<key>PageNotArray</key><true/></dict>",
                   INSTPROXY_E_SUCCESS, 0, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BrowseTest, RefusedService) {
  DeviceDescription device = sample_iphone();
  device.refused_services[kProxy] = "InvalidService";
  start({device});
  ServiceDescriptorPtr service;
  // The refusal comes from lockdown, before any connection to the proxy, so start_service is
  // checked directly; browse would report it as CONN_FAILED.
  EXPECT_EQ(start_service(kProxy, &service), LOCKDOWN_E_INVALID_SERVICE);
}

// ----- SpringBoard services

class SpringBoardTest : public ServicesTest {
 protected:
  // Call after start(). A failed ASSERT ends only this method and leaves client_ null. The
  // descriptor is freed on return, as the client has its connection by then.
  void open() {
    ServiceDescriptorPtr service;
    ASSERT_EQ(start_service(kSpringBoard, &service), LOCKDOWN_E_SUCCESS);
    ASSERT_EQ(sbservices_client_new(device(), service.get(), &client_), SBSERVICES_E_SUCCESS);
  }
  void TearDown() override {
    // Freed before the base class tears down and before the fixture's device handle goes. The
    // check covers tests that never opened a client or failed to.
    if (client_) sbservices_client_free(client_);
    ServicesTest::TearDown();
  }
  // The icon's result and bytes ("(null)" when no buffer came back).
  std::pair<sbservices_error_t, std::string> icon(const char* bundle) {
    char* png = nullptr;
    uint64_t size = 0;
    const sbservices_error_t result = sbservices_get_icon_pngdata(client_, bundle, &png, &size);
    std::string bytes = png ? std::string(png, size) : "(null)";
    free(png);
    return {result, bytes};
  }
  sbservices_client_t client_ = nullptr;
};

TEST_F(SpringBoardTest, IconsAndIconStateOfTheDeviceFile) {
  DeviceDescription device = sample_iphone();
  ASSERT_TRUE(device.extensions.count("SpringBoard"));
  // Borrowed from the description, so the icon added below changes the description itself. That
  // has to happen before start(), which is given the result.
  plist_t icons = plist_dict_get_item(device.extensions["SpringBoard"].get(), "Icons");
  plist_dict_set_item(icons, "com.example.blank", plist_new_data("", 0));
  start({device});
  open();
  EXPECT_EQ(icon("com.apple.mobileslideshow"),
            std::make_pair(SBSERVICES_E_SUCCESS, file_bytes("icon-a.png")));
  EXPECT_EQ(icon("org.videolan.vlc-ios"),
            std::make_pair(SBSERVICES_E_SUCCESS, file_bytes("icon-b.png")));
  // An application without an icon gets an error answer; the client finds no pngData in it.
  EXPECT_EQ(icon("com.example.none").second, "(null)");
  // An icon that exists but has no bytes must succeed. Whether that comes with an empty buffer or
  // none is left open, so both pass.
  const auto [blank, bytes] = icon("com.example.blank");
  EXPECT_EQ(blank, SBSERVICES_E_SUCCESS);
  EXPECT_TRUE(bytes.empty() || bytes == "(null)") << bytes;

  plist_t state = nullptr;
  ASSERT_EQ(sbservices_get_icon_state(client_, &state, "2"), SBSERVICES_E_SUCCESS);
  PlistPtr owned(state);
  EXPECT_EQ(xml_of(state), xml_of(load("springboard-getIconState-formatVersion2.plist").get()));
  const auto events = requests(sim().transcript(), kSpringBoard);
  // Four icon requests and one for the icon state. The one for the unknown application counts too,
  // which puts the icon state last, at index 4.
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0].fields.at("bundleId"), "com.apple.mobileslideshow");
  EXPECT_EQ(events[4].fields.at("formatVersion"), "2");
}

TEST_F(SpringBoardTest, IconStateUnansweredFailsTheRequest) {
  DeviceDescription device = sample_iphone();
  // Takes the place of the whole SpringBoard extension, so the sample's icon state is not there to
  // answer with.
  set_extension(device, "SpringBoard", "<dict><key>IconStateUnanswered</key><true/></dict>");
  start({device});
  open();
  plist_t state = nullptr;
  // Only success is ruled out; which error the library reports for the failed request is not fixed
  // here.
  EXPECT_NE(sbservices_get_icon_state(client_, &state, "2"), SBSERVICES_E_SUCCESS);
  EXPECT_EQ(state, nullptr);
}

TEST_F(SpringBoardTest, RefusedService) {
  DeviceDescription device = sample_iphone();
  device.refused_services[kSpringBoard] = "InvalidService";
  start({device});
  sbservices_client_t client = nullptr;
  idevice_t raw_device = nullptr;
  ASSERT_EQ(idevice_new(&raw_device, kIphoneUdid), IDEVICE_E_SUCCESS);
  DevicePtr handle(raw_device);
  // This call does the handshake, the start and the connection by itself, so start_service is not
  // used. It reports the refusal only as UNKNOWN_ERROR: lockdown's INVALID_SERVICE does not reach
  // the caller.
  EXPECT_EQ(sbservices_client_start_service(handle.get(), &client, kLabel),
            SBSERVICES_E_UNKNOWN_ERROR);
  EXPECT_EQ(client, nullptr);
}

}  // namespace
}  // namespace devicesim_test
