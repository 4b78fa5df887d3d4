// TLS as the client stack meets it: the session after StartSession, services named in the device
// file, the pair record that carries the certificates, and the ways a device's TLS goes wrong.
#include <libimobiledevice/libimobiledevice.h>
#include <libimobiledevice/lockdown.h>
#include <libimobiledevice/property_list_service.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <usbmuxd.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "sim_test_support.h"

namespace devicesim_test {
namespace {

using devicesim::DeviceDescription;
using devicesim::Event;
using devicesim::PlistPtr;
using devicesim::TlsFault;
using Clock = std::chrono::steady_clock;

constexpr const char* kLabel = "tls-test";
constexpr auto kPrompt = std::chrono::seconds(2);

struct PropertyListServiceFree {
  void operator()(property_list_service_client_t client) const {
    property_list_service_client_free(client);
  }
};
using PropertyListServicePtr =
    std::unique_ptr<property_list_service_client_private, PropertyListServiceFree>;

std::vector<Event> tls_events(const std::vector<Event>& events, const std::string& service) {
  std::vector<Event> found;
  for (const Event& event : events) {
    if (event.kind == Event::Kind::Tls && event.service == service) found.push_back(event);
  }
  return found;
}

class TlsTest : public SimulatorTest {
 protected:
  lockdownd_error_t handshake() {
    idevice_t raw_device = nullptr;
    if (idevice_new(&raw_device, udid_) != IDEVICE_E_SUCCESS) return LOCKDOWN_E_MUX_ERROR;
    device_.reset(raw_device);
    lockdownd_client_t raw_client = nullptr;
    lockdownd_error_t result =
        lockdownd_client_new_with_handshake(device_.get(), &raw_client, kLabel);
    lockdown_.reset(raw_client);
    return result;
  }
  // The echo service's answer to one request, or nullopt when the exchange failed.
  std::optional<std::string> echo_once() {
    lockdownd_service_descriptor_t raw_service = nullptr;
    if (lockdownd_start_service(lockdown_.get(), kEchoService, &raw_service) != 0) return {};
    ServiceDescriptorPtr service(raw_service);
    ssl_enabled_ = service->ssl_enabled;
    property_list_service_client_t raw_client = nullptr;
    if (property_list_service_client_new(device_.get(), service.get(), &raw_client) != 0) return {};
    PropertyListServicePtr client(raw_client);
    PlistPtr request(plist_new_dict());
    plist_dict_set_item(request.get(), "Command", plist_new_string("Ping"));
    if (property_list_service_send_xml_plist(client.get(), request.get()) != 0) return {};
    plist_t raw_answer = nullptr;
    property_list_service_receive_plist_with_timeout(client.get(), &raw_answer, 1000);
    PlistPtr answer(raw_answer);
    plist_t command = answer ? plist_dict_get_item(answer.get(), "Command") : nullptr;
    if (!command) return {};
    char* text = nullptr;
    plist_get_string_val(command, &text);
    std::string echoed(text ? text : "");
    free(text);
    return echoed;
  }
  void close() {
    if (lockdown_) lockdownd_client_free(lockdown_.release());
    device_.reset();
  }

  const char* udid_ = kIphoneUdid;
  DevicePtr device_;
  LockdownPtr lockdown_;
  uint8_t ssl_enabled_ = 0;
};

struct SessionCase {
  const char* name;
  bool ipad;
  bool session_tls;
  const char* version;  // what the handshake settles on; null: no TLS
};

class SessionTlsTest : public TlsTest, public ::testing::WithParamInterface<SessionCase> {};

// The client caps TLS at 1.0 for devices below system version 10 and runs at OpenSSL security
// level 0, so the iOS 7 device still gets its session TLS.
TEST_P(SessionTlsTest, RequestsAfterStartSessionTravelInsideTls) {
  const SessionCase& c = GetParam();
  DeviceDescription device = c.ipad ? sample_ipad() : sample_iphone();
  device.session_tls = c.session_tls;
  udid_ = c.ipad ? kIpadUdid : kIphoneUdid;
  start({device});
  ASSERT_EQ(handshake(), LOCKDOWN_E_SUCCESS);
  plist_t raw_value = nullptr;
  EXPECT_EQ(lockdownd_get_value(lockdown_.get(), "com.apple.mobile.battery", nullptr, &raw_value),
            LOCKDOWN_E_SUCCESS);
  PlistPtr value(raw_value);
  EXPECT_TRUE(value);
  close();
  expect_all_closed();

  const std::vector<Event> events = sim().transcript();
  const std::vector<Event> handshakes = tls_events(events, "lockdown");
  if (!c.version) {
    EXPECT_TRUE(handshakes.empty()) << describe(events);
  } else {
    ASSERT_EQ(handshakes.size(), 1u) << describe(events);
    EXPECT_EQ(handshakes[0].fields.at("Version"), c.version);
  }
  bool session_started = false;
  for (const Event& request : requests(events, "lockdown")) {
    EXPECT_EQ(request.tls, c.version && session_started) << request.request;
    session_started |= request.request == "StartSession";
  }
  const std::vector<std::string> mux = request_names(events, "usbmuxd");
  EXPECT_EQ(std::count(mux.begin(), mux.end(), "ReadPairRecord"), c.version ? 2 : 1)
      << "the client reads the pair record again for its certificate";
}

INSTANTIATE_TEST_SUITE_P(Devices, SessionTlsTest,
                         ::testing::Values(SessionCase{"Iphone13", false, true, "TLSv1.3"},
                                           SessionCase{"Ipad7", true, true, "TLSv1"},
                                           SessionCase{"PlainText", false, false, nullptr}),
                         [](const auto& info) { return std::string(info.param.name); });

struct CertificateFree {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
using CertificatePtr = std::unique_ptr<X509, CertificateFree>;

std::string data_item(plist_t dict, const char* key) {
  plist_t item = plist_dict_get_item(dict, key);
  if (!item || plist_get_node_type(item) != PLIST_DATA) return {};
  char* bytes = nullptr;
  uint64_t length = 0;
  plist_get_data_val(item, &bytes, &length);
  std::string data(bytes, length);
  free(bytes);
  return data;
}

CertificatePtr certificate_item(plist_t dict, const char* key) {
  const std::string pem = data_item(dict, key);
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  CertificatePtr certificate(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return certificate;
}

bool rsa_key_matches(plist_t dict, const char* key, X509* certificate) {
  const std::string pem = data_item(dict, key);
  // The client reads its key with PEM_read_bio_RSAPrivateKey: the PKCS#1 form.
  if (pem.rfind("-----BEGIN RSA PRIVATE KEY-----", 0) != 0) return false;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key_pair = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  const bool matches = key_pair && X509_check_private_key(certificate, key_pair) == 1;
  EVP_PKEY_free(key_pair);
  return matches;
}

TEST_F(TlsTest, PairRecordHoldsRealCertificatesSignedByTheRoot) {
  start({sample_iphone()});
  char* raw_record = nullptr;
  uint32_t size = 0;
  ASSERT_EQ(usbmuxd_read_pair_record(kIphoneUdid, &raw_record, &size), 0);
  plist_t raw_plist = nullptr;
  plist_from_memory(raw_record, size, &raw_plist);
  free(raw_record);
  PlistPtr record(raw_plist);
  ASSERT_TRUE(record);
  EXPECT_TRUE(plist_dict_get_item(record.get(), "HostID"));

  CertificatePtr root = certificate_item(record.get(), "RootCertificate");
  ASSERT_TRUE(root);
  EVP_PKEY* root_key = X509_get0_pubkey(root.get());
  EXPECT_EQ(X509_verify(root.get(), root_key), 1) << "the root signs itself";
  EXPECT_TRUE(rsa_key_matches(record.get(), "RootPrivateKey", root.get()));
  for (const char* name : {"HostCertificate", "DeviceCertificate"}) {
    CertificatePtr certificate = certificate_item(record.get(), name);
    ASSERT_TRUE(certificate) << name;
    EXPECT_EQ(X509_verify(certificate.get(), root_key), 1) << name << " is signed by the root";
  }
  CertificatePtr host = certificate_item(record.get(), "HostCertificate");
  EXPECT_TRUE(rsa_key_matches(record.get(), "HostPrivateKey", host.get()));
}

class SessionTlsFaultTest : public TlsTest, public ::testing::WithParamInterface<TlsFault> {};

TEST_P(SessionTlsFaultTest, HandshakeFailsPromptlyWithTheSslError) {
  DeviceDescription device = sample_iphone();
  device.tls_fault = GetParam();
  start({device});
  const auto began = Clock::now();
  EXPECT_EQ(handshake(), LOCKDOWN_E_SSL_ERROR);
  EXPECT_LT(Clock::now() - began, kPrompt);
  close();
  expect_all_closed();
  const std::vector<Event> events = sim().transcript();
  const std::vector<Event> handshakes = tls_events(events, "lockdown");
  ASSERT_EQ(handshakes.size(), 1u) << describe(events);
  ASSERT_EQ(handshakes[0].fields.count("Error"), 1u);
  if (GetParam() == TlsFault::UnusableCertificate) {
    // The client's alert: it could not read the device certificate.
    EXPECT_NE(handshakes[0].fields.at("Error").find("bad certificate"), std::string::npos)
        << handshakes[0].fields.at("Error");
  }
  EXPECT_EQ(request_names(events, "lockdown").back(), "StartSession");
}

INSTANTIATE_TEST_SUITE_P(Faults, SessionTlsFaultTest,
                         ::testing::Values(TlsFault::CloseMidHandshake,
                                           TlsFault::UnusableCertificate),
                         [](const auto& info) {
                           return info.param == TlsFault::CloseMidHandshake ? "CloseMidHandshake"
                                                                            : "UnusableCertificate";
                         });

TEST_F(TlsTest, ServiceNamedInTheDeviceFileRunsTls) {
  DeviceDescription device = sample_iphone();
  device.tls_services = {kEchoService};
  start({device});
  ASSERT_EQ(handshake(), LOCKDOWN_E_SUCCESS);
  EXPECT_EQ(echo_once(), "Ping");
  EXPECT_EQ(ssl_enabled_, 1);
  close();
  expect_all_closed();
  const std::vector<Event> events = sim().transcript();
  ASSERT_EQ(tls_events(events, kEchoService).size(), 1u) << describe(events);
  const std::vector<Event> echoed = requests(events, kEchoService);
  ASSERT_EQ(echoed.size(), 1u);
  EXPECT_TRUE(echoed[0].tls);
}

struct ServiceFaultCase {
  const char* name;
  TlsFault fault;
  bool session_tls;  // the session's TLS fails too, except in the clear-text case
};

class ServiceTlsFaultTest : public TlsTest,
                            public ::testing::WithParamInterface<ServiceFaultCase> {};

// The client ignores a failed service handshake and goes on in plain text after its ClientHello:
// the exchange must fail, promptly, with every connection closed.
TEST_P(ServiceTlsFaultTest, ExchangeFailsPromptly) {
  DeviceDescription device = sample_iphone();
  device.session_tls = GetParam().session_tls;
  device.tls_services = {kEchoService};
  device.tls_fault = GetParam().fault;
  start({device});
  ASSERT_EQ(handshake(), LOCKDOWN_E_SUCCESS);
  const auto began = Clock::now();
  EXPECT_EQ(echo_once(), std::nullopt);
  EXPECT_LT(Clock::now() - began, kPrompt);
  EXPECT_EQ(ssl_enabled_, 1);
  close();
  expect_all_closed();
  const std::vector<Event> handshakes = tls_events(sim().transcript(), kEchoService);
  EXPECT_EQ(handshakes.size(), GetParam().fault == TlsFault::ClearText ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ServiceTlsFaultTest,
    ::testing::Values(ServiceFaultCase{"CloseMidHandshake", TlsFault::CloseMidHandshake, false},
                      ServiceFaultCase{"UnusableCertificate", TlsFault::UnusableCertificate, false},
                      ServiceFaultCase{"ClearText", TlsFault::ClearText, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace devicesim_test
