#include <plist/plist.h>

#include <algorithm>
#include <string>
#include <vector>

#include "jvm/jvm_fixture.h"
#include "support/plist_text.h"
#include "support/stdout_capture.h"
#include "support/virtual_device.h"

namespace tw_test {
namespace {

using Lines = std::vector<std::string>;
constexpr char kGetDeviceInfo[] = "(Ljava/lang/String;)[B";
constexpr char kGetDeviceInfoForDomain[] = "(Ljava/lang/String;Ljava/lang/String;)[B";
constexpr char kBatteryDomain[] = "com.apple.mobile.battery";

// The lockdown GetValue requests the device received, after the handshake's ProductVersion query.
std::vector<devicesim::Event> domainQueries(devicesim::Simulator& sim) {
  std::vector<devicesim::Event> queries;
  for (const devicesim::Event& event : sim.transcript()) {
    if (event.kind == devicesim::Event::Kind::Request && event.service == "lockdown" &&
        event.request == "GetValue" && !event.fields.count("Key")) {
      queries.push_back(event);
    }
  }
  return queries;
}

bool anyConnectionOpened(devicesim::Simulator& sim) {
  const std::vector<devicesim::Event> events = sim.transcript();
  return std::any_of(events.begin(), events.end(),
                     [](const devicesim::Event& event) { return event.request == "Connect"; });
}

class DeviceInfo : public JvmTest {
 protected:
  jobject infoForDomain(const char* udid, const char* domain) {
    jstring judid = udid ? javaString(env, udid) : nullptr;
    jstring jdomain = domain ? javaString(env, domain) : nullptr;
    return callStatic(env, "getDeviceInfoForDomain", kGetDeviceInfoForDomain, judid, jdomain);
  }
  jobject info(const char* udid) {
    return callStatic(env, "getDeviceInfo", kGetDeviceInfo, udid ? javaString(env, udid) : nullptr);
  }
};

TEST_F(DeviceInfo, DefaultDomainAsBinaryPropertyList) {
  const devicesim::DeviceDescription device = sampleDevice();
  VirtualDevices devices({device});
  StdoutCapture capture;
  jobject bytes = info(kSampleUdid);
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(withoutClock(binaryPlistAsXml(toBytes(env, bytes))),
            withoutClock(toXml(device.default_domain.get())));
  EXPECT_EQ(capture.text(), "");

  const std::vector<devicesim::Event> queries = domainQueries(devices.sim());
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_EQ(queries[0].fields.count("Domain"), 0u) << "no domain names the default domain";
  EXPECT_EQ(queries[0].fields.at("Label"), "ideviceinfo");
  EXPECT_TRUE(devices.allClosed());
}

struct DomainCase {
  const char* name;
  friend void PrintTo(const DomainCase& c, std::ostream* out) { *out << c.name; }
  const char* domain;          // null: the default domain
  const char* expectedValues;  // the device's domain whose values come back; null: no result
};

class DeviceInfoForDomain : public DeviceInfo, public ::testing::WithParamInterface<DomainCase> {};

TEST_P(DeviceInfoForDomain, SendsTheDomainAsGivenAndReturnsItsValues) {
  const DomainCase& c = GetParam();
  const devicesim::DeviceDescription device = sampleDevice();
  VirtualDevices devices({device});
  StdoutCapture capture;
  jobject bytes = infoForDomain(kSampleUdid, c.domain);
  EXPECT_EQ(capture.text(), "");

  if (c.expectedValues) {
    ASSERT_NE(bytes, nullptr);
    plist_t values =
        *c.expectedValues ? device.domains.at(c.expectedValues).get() : device.default_domain.get();
    EXPECT_EQ(withoutClock(binaryPlistAsXml(toBytes(env, bytes))), withoutClock(toXml(values)));
  } else {
    EXPECT_EQ(bytes, nullptr);
  }
  const std::vector<devicesim::Event> queries = domainQueries(devices.sim());
  ASSERT_EQ(queries.size(), 1u);
  if (c.domain) {
    ASSERT_EQ(queries[0].fields.count("Domain"), 1u);
    EXPECT_EQ(queries[0].fields.at("Domain"), c.domain);
  } else {
    EXPECT_EQ(queries[0].fields.count("Domain"), 0u);
  }
  EXPECT_TRUE(devices.allClosed());
}

INSTANTIATE_TEST_SUITE_P(
    Domains, DeviceInfoForDomain,
    ::testing::Values(DomainCase{"NullIsTheDefaultDomain", nullptr, ""},
                      DomainCase{"NamedDomain", kBatteryDomain, kBatteryDomain},
                      // The device answers an empty domain like none; the request still names it.
                      DomainCase{"EmptyTextIsSentAsEmptyText", "", ""},
                      DomainCase{"DomainTheDeviceLacks", "com.example.none", nullptr}),
    [](const ::testing::TestParamInfo<DomainCase>& info) { return info.param.name; });

TEST_F(DeviceInfo, RefusedDomainGivesNullSilentlyAndReleasesTheConnection) {
  devicesim::DeviceDescription device = sampleDevice();
  device.refused_domains[kBatteryDomain] = "GetProhibited";
  VirtualDevices devices({device});
  StdoutCapture capture;
  EXPECT_EQ(infoForDomain(kSampleUdid, kBatteryDomain), nullptr);
  EXPECT_EQ(capture.text(), "");
  EXPECT_TRUE(devices.allClosed());
}

TEST_F(DeviceInfo, DeviceNotAttachedOpensNothing) {
  VirtualDevices devices({sampleDevice()});
  const char* absent = "fedcba9876543210fedcba9876543210fedcba98";
  StdoutCapture capture;
  EXPECT_EQ(info(absent), nullptr);
  EXPECT_EQ(infoForDomain(absent, kBatteryDomain), nullptr);
  const std::string message =
      std::string("No device found with udid ") + absent + ", is it plugged in?";
  EXPECT_EQ(capture.lines(), (Lines{message, message}));
  EXPECT_FALSE(anyConnectionOpened(devices.sim()));
}

TEST_F(DeviceInfo, RefusedHandshakePrintsTheLockdownCode) {
  devicesim::DeviceDescription device = sampleDevice();
  device.handshake_error = "InvalidHostID";
  VirtualDevices devices({device});
  StdoutCapture capture;
  EXPECT_EQ(info(kSampleUdid), nullptr);
  EXPECT_EQ(infoForDomain(kSampleUdid, kBatteryDomain), nullptr);
  const std::string message = "ERROR: Could not connect to lockdownd, error code -21";
  EXPECT_EQ(capture.lines(), (Lines{message, message}));
  EXPECT_TRUE(devices.allClosed());
  EXPECT_TRUE(domainQueries(devices.sim()).empty());
}

TEST_F(DeviceInfo, BrokenSessionTlsPrintsTheSslCode) {
  for (const devicesim::TlsFault fault :
       {devicesim::TlsFault::CloseMidHandshake, devicesim::TlsFault::UnusableCertificate}) {
    devicesim::DeviceDescription device = sampleDevice();
    device.tls_fault = fault;
    VirtualDevices devices({device});
    StdoutCapture capture;
    EXPECT_EQ(info(kSampleUdid), nullptr);
    EXPECT_EQ(capture.lines(), (Lines{"ERROR: Could not connect to lockdownd, error code -5"}));
    EXPECT_TRUE(devices.allClosed());
  }
}

// The device stack writes TLS records with write() on the raw socket: once the device has closed
// the session, the StopSession of the client's free raises SIGPIPE, which the VM must absorb.
TEST_F(DeviceInfo, DeviceClosingItsTlsSessionLeavesTheVmRunning) {
  devicesim::DeviceDescription device = sampleDevice();
  // Connect, QueryType, GetValue ProductVersion, ReadPairRecord, StartSession, ReadPairRecord,
  // then the domain query: closed unanswered.
  device.request_fault = {7, devicesim::FailMode::CloseConnection};
  VirtualDevices devices({device});
  StdoutCapture capture;
  EXPECT_EQ(info(kSampleUdid), nullptr);
  capture.text();
  const std::vector<devicesim::Event> queries = domainQueries(devices.sim());
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_TRUE(queries[0].tls);
  EXPECT_TRUE(devices.allClosed());
  EXPECT_NE(info(kSampleUdid), nullptr) << "the next call works as before";
}

TEST_F(DeviceInfo, NullUdidFailsWithoutTouchingADevice) {
  VirtualDevices devices({sampleDevice()});
  StdoutCapture capture;
  EXPECT_EQ(info(nullptr), nullptr);
  EXPECT_EQ(infoForDomain(nullptr, kBatteryDomain), nullptr);
  EXPECT_EQ(infoForDomain(nullptr, nullptr), nullptr);
  EXPECT_EQ(capture.lines(), (Lines{"ERROR: getDeviceInfo called without udid",
                                    "ERROR: getDeviceInfoForDomain called without udid",
                                    "ERROR: getDeviceInfoForDomain called without udid"}));
  EXPECT_TRUE(devices.sim().transcript().empty());
}

}  // namespace
}  // namespace tw_test
