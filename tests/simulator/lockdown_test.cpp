#include <libimobiledevice/libimobiledevice.h>
#include <libimobiledevice/lockdown.h>
#include <usbmuxd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "sim_test_support.h"

namespace devicesim_test {
namespace {

using devicesim::DeviceDescription;
using devicesim::PlistPtr;

constexpr const char* kLabel = "tarnwick-test";
constexpr const char* kBattery = "com.apple.mobile.battery";

class LockdownTest : public SimulatorTest {
 protected:
  // Connects to the device and completes the handshake; failures end the test.
  void open(const char* udid = kIphoneUdid) {
    idevice_t raw_device = nullptr;
    ASSERT_EQ(idevice_new(&raw_device, udid), IDEVICE_E_SUCCESS);
    device_.reset(raw_device);
    lockdownd_client_t raw_client = nullptr;
    ASSERT_EQ(lockdownd_client_new_with_handshake(device_.get(), &raw_client, kLabel),
              LOCKDOWN_E_SUCCESS);
    lockdown_.reset(raw_client);
  }
  void close() {
    if (lockdown_) {
      EXPECT_EQ(lockdownd_client_free(lockdown_.release()), LOCKDOWN_E_SUCCESS);
    }
    device_.reset();
  }
  // The handshake's result alone, with everything freed afterwards.
  lockdownd_error_t handshake_result(const char* udid = kIphoneUdid) {
    idevice_t raw_device = nullptr;
    if (idevice_new(&raw_device, udid) != IDEVICE_E_SUCCESS) return LOCKDOWN_E_MUX_ERROR;
    DevicePtr device(raw_device);
    lockdownd_client_t raw_client = nullptr;
    lockdownd_error_t result =
        lockdownd_client_new_with_handshake(device.get(), &raw_client, kLabel);
    LockdownPtr client(raw_client);
    return result;
  }

  DevicePtr device_;
  LockdownPtr lockdown_;
};

std::optional<std::string> string_item(plist_t dict, const char* key) {
  plist_t item = dict ? plist_dict_get_item(dict, key) : nullptr;
  if (!item || plist_get_node_type(item) != PLIST_STRING) return std::nullopt;
  char* raw = nullptr;
  plist_get_string_val(item, &raw);
  std::string text(raw);
  free(raw);
  return text;
}

TEST_F(LockdownTest, HandshakeAndFreeFollowTheClientsOrder) {
  start({sample_iphone(), sample_ipad()});
  open();
  close();
  expect_all_closed();
  auto events = sim().transcript();
  EXPECT_EQ(request_names(events, "usbmuxd"),
            (std::vector<std::string>{"ListDevices", "Connect", "ReadPairRecord", "ReadBUID",
                                      "ReadPairRecord"}))
      << describe(events);
  EXPECT_EQ(request_names(events, "lockdown"),
            (std::vector<std::string>{"QueryType", "GetValue", "StartSession", "StopSession"}))
      << describe(events);
  for (const auto& request : requests(events, "lockdown")) {
    EXPECT_EQ(request.fields.at("Label"), kLabel) << request.request;
    EXPECT_EQ(request.udid, kIphoneUdid);
  }
  auto start_session = requests(events, "lockdown")[2];
  EXPECT_EQ(start_session.fields.count("HostID"), 1u);
  EXPECT_EQ(start_session.fields.count("SystemBUID"), 1u);
  // Connect, ReadPairRecord, 4 lockdown, and the pair record again for the session's TLS.
  EXPECT_EQ(sim().request_count(kIphoneUdid), 7);
  EXPECT_EQ(sim().request_count(""), 2);  // ListDevices, ReadBUID
  EXPECT_EQ(sim().request_count(kIpadUdid), 0);
}

struct GetValueCase {
  const char* name;
  std::optional<std::string> domain;  // nullopt = no Domain key at all
  const char* key;
  lockdownd_error_t result;
  bool has_value;
  const char* expected_string_key;  // a key the answered dictionary must hold (or null)
};

class GetValueTest : public LockdownTest, public ::testing::WithParamInterface<GetValueCase> {};

TEST_P(GetValueTest, AnswersLikeADevice) {
  const GetValueCase& c = GetParam();
  start({sample_iphone()});
  open();
  plist_t raw_value = nullptr;
  EXPECT_EQ(lockdownd_get_value(lockdown_.get(), c.domain ? c.domain->c_str() : nullptr, c.key,
                                &raw_value),
            c.result);
  PlistPtr value(raw_value);
  EXPECT_EQ(value != nullptr, c.has_value);
  if (c.expected_string_key) {
    ASSERT_TRUE(value);
    EXPECT_TRUE(plist_dict_get_item(value.get(), c.expected_string_key));
  }
  close();
  expect_all_closed();
  auto get_value = requests(sim().transcript(), "lockdown").at(3);
  ASSERT_EQ(get_value.request, "GetValue");
  EXPECT_EQ(get_value.fields.count("Domain"), c.domain ? 1u : 0u);
  if (c.domain) {
    EXPECT_EQ(get_value.fields.at("Domain"), *c.domain);
  }
  EXPECT_EQ(get_value.fields.count("Key"), c.key ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Domains, GetValueTest,
    ::testing::Values(
        GetValueCase{"NoDomain", std::nullopt, nullptr, LOCKDOWN_E_SUCCESS, true, "UniqueDeviceID"},
        GetValueCase{"EmptyDomain", std::string(), nullptr, LOCKDOWN_E_SUCCESS, true,
                     "UniqueDeviceID"},
        GetValueCase{"Battery", std::string(kBattery), nullptr, LOCKDOWN_E_SUCCESS, true,
                     "BatteryCurrentCapacity"},
        GetValueCase{"UnknownDomain", std::string("com.example.none"), nullptr, LOCKDOWN_E_SUCCESS,
                     false, nullptr},
        GetValueCase{"DefaultKey", std::nullopt, "DeviceName", LOCKDOWN_E_SUCCESS, true, nullptr},
        GetValueCase{"MissingKey", std::nullopt, "NoSuchKey", LOCKDOWN_E_MISSING_VALUE, false,
                     nullptr},
        GetValueCase{"DomainKey", std::string(kBattery), "BatteryIsCharging", LOCKDOWN_E_SUCCESS,
                     true, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LockdownTest, DefaultKeyValueComesFromTheDeviceFile) {
  start({sample_iphone()});
  open();
  plist_t raw_value = nullptr;
  ASSERT_EQ(lockdownd_get_value(lockdown_.get(), nullptr, nullptr, &raw_value), LOCKDOWN_E_SUCCESS);
  PlistPtr value(raw_value);
  EXPECT_EQ(string_item(value.get(), "ProductVersion"), "13.3.1");
  EXPECT_EQ(string_item(value.get(), "UniqueDeviceID"), kIphoneUdid);
  close();
}

double real_value(plist_t node) {
  double value = 0;
  if (plist_get_node_type(node) == PLIST_REAL) plist_get_real_val(node, &value);
  return value;
}

// The device clock is the host's plus the device file's offset, asked alone or with the whole
// default domain, whatever the sample's own value was when it was taken.
TEST_F(LockdownTest, DeviceClockFollowsTheHostClockWithTheOffset) {
  DeviceDescription behind = sample_ipad();
  behind.clock_offset = -86400.0 * 365;
  start({sample_iphone(), behind});
  for (const auto& [udid, offset] :
       {std::pair{kIphoneUdid, 0.0}, std::pair{kIpadUdid, -86400.0 * 365}}) {
    SCOPED_TRACE(udid);
    open(udid);
    plist_t raw_clock = nullptr;
    ASSERT_EQ(lockdownd_get_value(lockdown_.get(), nullptr, "TimeIntervalSince1970", &raw_clock),
              LOCKDOWN_E_SUCCESS);
    PlistPtr clock(raw_clock);
    plist_t raw_all = nullptr;
    ASSERT_EQ(lockdownd_get_value(lockdown_.get(), nullptr, nullptr, &raw_all), LOCKDOWN_E_SUCCESS);
    PlistPtr all(raw_all);
    close();
    const double expected = static_cast<double>(time(nullptr)) + offset;
    // Loose: only the host clock's own progress during the calls lies between the two.
    EXPECT_NEAR(real_value(clock.get()), expected, 60.0);
    EXPECT_NEAR(real_value(plist_dict_get_item(all.get(), "TimeIntervalSince1970")), expected,
                60.0);
  }
}

struct RefusalCase {
  const char* error;
  int code;
};

class HandshakeRefusalTest : public LockdownTest,
                             public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(HandshakeRefusalTest, StartSessionErrorBecomesTheHandshakeResult) {
  DeviceDescription iphone = sample_iphone();
  iphone.handshake_error = GetParam().error;
  start({iphone});
  EXPECT_EQ(handshake_result(), GetParam().code);
  expect_all_closed();
  EXPECT_EQ(request_names(sim().transcript(), "lockdown").back(), "StartSession");
}

INSTANTIATE_TEST_SUITE_P(Errors, HandshakeRefusalTest,
                         ::testing::Values(RefusalCase{"InvalidHostID", -21},
                                           RefusalCase{"SessionActive", -22},
                                           RefusalCase{"PasswordProtected", -17},
                                           RefusalCase{"SomethingNew", -256}),
                         [](const auto& info) { return std::string(info.param.error); });

class DomainRefusalTest : public LockdownTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(DomainRefusalTest, RefusedDomainAnswersItsError) {
  DeviceDescription iphone = sample_iphone();
  iphone.refused_domains[kBattery] = GetParam().error;
  iphone.refused_domains[""] = GetParam().error;
  start({iphone});
  open();
  for (const char* domain : {kBattery, static_cast<const char*>(nullptr)}) {
    plist_t raw_value = nullptr;
    EXPECT_EQ(lockdownd_get_value(lockdown_.get(), domain, nullptr, &raw_value), GetParam().code);
    PlistPtr value(raw_value);
    EXPECT_FALSE(value);
  }
  plist_t raw_value = nullptr;
  EXPECT_EQ(lockdownd_get_value(lockdown_.get(), "com.apple.disk_usage", nullptr, &raw_value),
            LOCKDOWN_E_SUCCESS);
  PlistPtr value(raw_value);
  close();
}

INSTANTIATE_TEST_SUITE_P(Errors, DomainRefusalTest,
                         ::testing::Values(RefusalCase{"GetProhibited", -13},
                                           RefusalCase{"MissingValue", -12},
                                           RefusalCase{"PasswordProtected", -17}),
                         [](const auto& info) { return std::string(info.param.error); });

struct ServiceCase {
  const char* name;
  const char* service;
  const char* refusal;  // null = not refused by the device
  int code;
};

class StartServiceTest : public LockdownTest, public ::testing::WithParamInterface<ServiceCase> {};

TEST_P(StartServiceTest, AnswersRegisteredAndRefusesTheRest) {
  const ServiceCase& c = GetParam();
  DeviceDescription iphone = sample_iphone();
  if (c.refusal) iphone.refused_services[c.service] = c.refusal;
  start({iphone});
  open();
  lockdownd_service_descriptor_t raw_service = nullptr;
  EXPECT_EQ(lockdownd_start_service(lockdown_.get(), c.service, &raw_service), c.code);
  ServiceDescriptorPtr service(raw_service);
  if (c.code == LOCKDOWN_E_SUCCESS) {
    ASSERT_TRUE(service);
    EXPECT_GE(service->port, 49152);
    EXPECT_EQ(service->ssl_enabled, 0);
  } else {
    EXPECT_FALSE(service);
  }
  close();
  expect_all_closed();
  auto start_service = requests(sim().transcript(), "lockdown").at(3);
  EXPECT_EQ(start_service.request, "StartService");
  EXPECT_EQ(start_service.fields.at("Service"), c.service);
}

INSTANTIATE_TEST_SUITE_P(
    Services, StartServiceTest,
    ::testing::Values(ServiceCase{"Registered", kEchoService, nullptr, LOCKDOWN_E_SUCCESS},
                      ServiceCase{"Unregistered", "com.tarnwick.test.unregistered", nullptr,
                                  LOCKDOWN_E_INVALID_SERVICE},
                      ServiceCase{"RefusedInvalid", kEchoService, "InvalidService",
                                  LOCKDOWN_E_INVALID_SERVICE},
                      ServiceCase{"RefusedProhibited", kEchoService, "ServiceProhibited",
                                  LOCKDOWN_E_SERVICE_PROHIBITED}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LockdownTest, ServiceTunnelCarriesFramedPlistsWhileLockdownStaysOpen) {
  start({sample_iphone()});
  open();
  lockdownd_service_descriptor_t raw_service = nullptr;
  ASSERT_EQ(lockdownd_start_service(lockdown_.get(), kEchoService, &raw_service),
            LOCKDOWN_E_SUCCESS);
  ServiceDescriptorPtr service(raw_service);
  idevice_connection_t connection = nullptr;
  ASSERT_EQ(idevice_connect(device_.get(), service->port, &connection), IDEVICE_E_SUCCESS);
  const char frame[] = "\0\0\0\x05hello";  // not a plist: the echo service closes
  uint32_t sent = 0;
  EXPECT_EQ(idevice_connection_send(connection, frame, sizeof frame - 1, &sent), IDEVICE_E_SUCCESS);
  char answer[16];
  uint32_t received = 0;
  EXPECT_NE(idevice_connection_receive_timeout(connection, answer, sizeof answer, &received, 1000),
            IDEVICE_E_SUCCESS);
  idevice_disconnect(connection);
  close();
  expect_all_closed();
  auto events = sim().transcript();
  bool saw_service_tunnel = false;
  for (const auto& event : events) {
    if (event.kind == devicesim::Event::Kind::Closed && event.service == kEchoService) {
      saw_service_tunnel = event.udid == kIphoneUdid;
    }
  }
  EXPECT_TRUE(saw_service_tunnel) << describe(events);
}

// Without a record the handshake pairs by itself: it reads the device's key, and the device
// (whose dialog answers Trust at once) pairs, so the session opens on the new record.
TEST_F(LockdownTest, MissingPairRecordMakesTheHandshakePair) {
  start({sample_iphone()});
  sim().set_request_fault(kIphoneUdid, {4, devicesim::FailMode::ErrorAnswer});  // ReadPairRecord
  EXPECT_EQ(handshake_result(), LOCKDOWN_E_SUCCESS);
  expect_all_closed();
  auto events = sim().transcript();
  auto lockdown = requests(events, "lockdown");
  auto asked_key = std::find_if(lockdown.begin(), lockdown.end(), [](const auto& request) {
    auto key = request.fields.find("Key");
    return key != request.fields.end() && key->second == "DevicePublicKey";
  });
  EXPECT_NE(asked_key, lockdown.end()) << describe(events);
  auto names = request_names(events, "lockdown");
  EXPECT_NE(std::find(names.begin(), names.end(), "Pair"), names.end()) << describe(events);
  auto mux = request_names(events, "usbmuxd");
  EXPECT_NE(std::find(mux.begin(), mux.end(), "SavePairRecord"), mux.end()) << describe(events);
}

TEST_F(LockdownTest, SecondDeviceHandshakesToo) {
  start({sample_iphone(), sample_ipad()});
  open(kIpadUdid);
  plist_t raw_value = nullptr;
  ASSERT_EQ(lockdownd_get_value(lockdown_.get(), nullptr, "ProductVersion", &raw_value),
            LOCKDOWN_E_SUCCESS);
  PlistPtr value(raw_value);
  char* version = nullptr;
  plist_get_string_val(value.get(), &version);
  EXPECT_STREQ(version, "7.0.4");
  free(version);
  close();
  EXPECT_EQ(sim().request_count(kIphoneUdid), 0);
  EXPECT_GT(sim().request_count(kIpadUdid), 0);
}

// Without a usable ProductVersion the client validates the pair record before the session.
TEST_F(LockdownTest, UnknownVersionTakesTheValidatePairStep) {
  DeviceDescription iphone = sample_iphone();
  plist_dict_remove_item(iphone.default_domain.get(), "ProductVersion");
  start({iphone});
  EXPECT_EQ(handshake_result(), LOCKDOWN_E_SUCCESS);
  expect_all_closed();
  EXPECT_EQ(request_names(sim().transcript(), "lockdown"),
            (std::vector<std::string>{"QueryType", "GetValue", "ValidatePair", "StartSession",
                                      "StopSession"}));
  // Connect, QueryType, GetValue, ReadPairRecord twice, then ValidatePair.
  sim().set_request_fault(kIphoneUdid, {6, devicesim::FailMode::ErrorAnswer});
  EXPECT_EQ(handshake_result(), LOCKDOWN_E_INVALID_PAIR_RECORD);
}

TEST_F(LockdownTest, StopClosesOpenTunnelsAndTheClientNoticesAtOnce) {
  start({sample_iphone()});
  open();
  // The handshake's short usbmuxd connections may still be closing on the simulator's side.
  const auto settle = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (sim().open_connections() > 1 && std::chrono::steady_clock::now() < settle) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(sim().open_connections(), 1);
  sim().stop();
  sim().stop();  // idempotent
  EXPECT_EQ(sim().open_connections(), 0);
  auto begin = std::chrono::steady_clock::now();
  plist_t raw_value = nullptr;
  EXPECT_NE(lockdownd_get_value(lockdown_.get(), nullptr, nullptr, &raw_value), LOCKDOWN_E_SUCCESS);
  PlistPtr value(raw_value);
  lockdownd_client_free(lockdown_.release());
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(1));
}

TEST_F(LockdownTest, ConcurrentClientsOnTwoDevicesAllSucceed) {
  start({sample_iphone(), sample_ipad()});
  // libusbmuxd names the program on a process's first message without a lock, and first
  // messages sent at once leak all copies but one; this test is about the simulator, so the
  // first message goes out alone.
  usbmuxd_device_info_t* list = nullptr;
  ASSERT_GE(usbmuxd_get_device_list(&list), 0);
  usbmuxd_device_list_free(&list);
  std::atomic<int> failures{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 8; ++i) {
    clients.emplace_back([this, i, &failures] {
      for (int round = 0; round < 5; ++round) {
        if (handshake_result(i % 2 ? kIpadUdid : kIphoneUdid) != LOCKDOWN_E_SUCCESS) ++failures;
      }
    });
  }
  for (auto& client : clients) client.join();
  EXPECT_EQ(failures, 0);
  expect_all_closed();
  EXPECT_EQ(sim().request_count(kIphoneUdid), 20 * 7);
  EXPECT_EQ(sim().request_count(kIpadUdid), 20 * 7);
}

}  // namespace
}  // namespace devicesim_test
