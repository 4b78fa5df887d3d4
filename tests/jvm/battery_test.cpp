// getBatteryInfo through the Java VM: the gas-gauge report of the diagnostics relay as XML text,
// or one of its failure results, with the console lines of each path.
#include <plist/plist.h>

#include <functional>
#include <string>
#include <vector>

#include "jvm/jvm_fixture.h"
#include "support/plist_text.h"
#include "support/stdout_capture.h"
#include "support/virtual_device.h"

namespace tw_test {
namespace {

using Lines = std::vector<std::string>;
constexpr char kRelay[] = "com.apple.mobile.diagnostics_relay";
constexpr char kOlderRelay[] = "com.apple.iosdiagnostics.relay";
constexpr char kBatteryLine[] = "battery udid: 0123456789abcdef0123456789abcdef01234567";

// The Diagnostics that the device's relay answers a GasGauge request with, as XML.
std::string servedDiagnostics(const devicesim::DeviceDescription& device) {
  plist_t relay = device.extensions.at("DiagnosticsRelay").get();
  char* name = nullptr;
  plist_get_string_val(plist_dict_get_item(relay, "GasGauge"), &name);
  devicesim::PlistPtr answer(loadDataFile(device, name ? name : ""));
  free(name);
  return toXml(plist_dict_get_item(answer.get(), "Diagnostics"));
}

std::vector<std::string> startedServices(devicesim::Simulator& sim) {
  std::vector<std::string> names;
  for (const devicesim::Event& event : sim.transcript()) {
    if (event.service == "lockdown" && event.request == "StartService") {
      names.push_back(event.fields.at("Service"));
    }
  }
  return names;
}

class BatteryInfo : public JvmTest {
 protected:
  // The result as text, "(null)" for null.
  std::string battery(const char* udid) {
    jstring judid = javaString(env, udid);
    jobject report =
        callStatic(env, "getBatteryInfo", "(Ljava/lang/String;)Ljava/lang/String;", judid);
    const std::string text = report ? toText(env, report) : "(null)";
    env->DeleteLocalRef(report);
    env->DeleteLocalRef(judid);
    return text;
  }
};

TEST_F(BatteryInfo, GasGaugeReportAsXmlAndOnlyTheFirstLine) {
  for (const devicesim::DeviceDescription& device : {sampleDevice(), secondDevice()}) {
    SCOPED_TRACE(device.udid);
    VirtualDevices devices({device});
    StdoutCapture capture;
    const std::string report = battery(device.udid.c_str());
    EXPECT_EQ(capture.lines(), Lines{"battery udid: " + device.udid});
    EXPECT_EQ(report.rfind("<?xml", 0), 0u) << report;
    EXPECT_EQ(reformattedXml(report), servedDiagnostics(device));
    EXPECT_EQ(startedServices(devices.sim()), Lines{kRelay}) << "the second name only on refusal";
    for (const devicesim::Event& event : devices.sim().transcript()) {
      if (event.service == "lockdown" && event.fields.count("Label")) {
        EXPECT_EQ(event.fields.at("Label"), "idevicediagnostics");
      }
    }
    EXPECT_TRUE(devices.allClosed());
  }
}

// The lockdown session is over before the relay is reached: its tunnel closes before the relay's
// connection opens.
TEST_F(BatteryInfo, LockdownFreedBeforeTheRelayConnects) {
  VirtualDevices devices({sampleDevice()});
  StdoutCapture capture;
  battery(kSampleUdid);
  capture.text();
  ASSERT_TRUE(devices.allClosed());
  int lockdownConnection = 0;
  bool lockdownClosed = false;
  bool relayOpened = false;
  for (const devicesim::Event& event : devices.sim().transcript()) {
    if (event.service == "lockdown" && event.request == "StartService") {
      lockdownConnection = event.connection;
    }
    if (event.kind == devicesim::Event::Kind::Closed && event.connection == lockdownConnection) {
      lockdownClosed = true;
    }
    if (event.service == kRelay && event.request == "GasGauge") {
      relayOpened = true;
      EXPECT_TRUE(lockdownClosed) << "the relay was asked while the lockdown session was open";
    }
  }
  EXPECT_TRUE(relayOpened);
}

struct BatteryCase {
  const char* name;
  friend void PrintTo(const BatteryCase& c, std::ostream* out) { *out << c.name; }
  std::function<void(devicesim::DeviceDescription&)> configure;
  Lines linesAfterTheFirst;
  const char* result;  // null: the served report
  Lines started;
};

class BatteryFailures : public BatteryInfo, public ::testing::WithParamInterface<BatteryCase> {};

TEST_P(BatteryFailures, ResultAndLines) {
  const BatteryCase& c = GetParam();
  devicesim::DeviceDescription device = sampleDevice();
  c.configure(device);
  VirtualDevices devices({device});
  StdoutCapture capture;
  const std::string report = battery(kSampleUdid);
  Lines expected{kBatteryLine};
  expected.insert(expected.end(), c.linesAfterTheFirst.begin(), c.linesAfterTheFirst.end());
  EXPECT_EQ(capture.lines(), expected);
  if (c.result) {
    EXPECT_EQ(report, c.result);
  } else {
    EXPECT_EQ(reformattedXml(report), servedDiagnostics(device));
  }
  EXPECT_EQ(startedServices(devices.sim()), c.started);
  EXPECT_TRUE(devices.allClosed());
}

void setRelayAnswer(devicesim::DeviceDescription& device, const char* status) {
  const std::string xml = std::string("<plist><dict><key>GasGauge</key><dict><key>Status</key>") +
                          "<string>" + status + "</string></dict></dict></plist>";
  plist_t answers = nullptr;
  plist_from_xml(xml.data(), uint32_t(xml.size()), &answers);
  device.extensions["DiagnosticsRelay"].reset(answers);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, BatteryFailures,
    ::testing::Values(
        BatteryCase{
            "FirstNameRefusedSecondAnswers",
            [](devicesim::DeviceDescription& d) { d.refused_services[kRelay] = "InvalidService"; },
            {},
            nullptr,
            {kRelay, kOlderRelay}},
        BatteryCase{
            "NotAttached",
            [](devicesim::DeviceDescription& d) { d.udid = std::string(40, 'f'); },
            {std::string("No device found with udid ") + kSampleUdid + ", is it plugged in?"},
            "(null)",
            {}},
        BatteryCase{"HandshakeRefused",
                    [](devicesim::DeviceDescription& d) { d.handshake_error = "InvalidHostID"; },
                    {"ERROR: Could not connect to lockdownd, error code -21"},
                    "lockdown failed",
                    {}},
        BatteryCase{"BothNamesRefused",
                    [](devicesim::DeviceDescription& d) {
                      d.refused_services[kRelay] = "InvalidService";
                      d.refused_services[kOlderRelay] = "ServiceProhibited";
                    },
                    {},
                    "(null)",
                    {kRelay, kOlderRelay}},
        BatteryCase{"NoPort",
                    [](devicesim::DeviceDescription& d) {
                      d.port_faults[kRelay] = devicesim::PortFault::NoPort;
                    },
                    {},
                    "(null)",
                    {kRelay}},
        BatteryCase{"PortRefusesTheConnection",
                    [](devicesim::DeviceDescription& d) {
                      d.port_faults[kRelay] = devicesim::PortFault::ConnectionRefused;
                    },
                    {"Could not connect to diagnostics_relay!"},
                    "no diag relay",
                    {kRelay}},
        BatteryCase{"FailureStatus",
                    [](devicesim::DeviceDescription& d) { setRelayAnswer(d, "Failure"); },
                    {"Unable to retrieve diagnostics from device."},
                    "(null)",
                    {kRelay}},
        BatteryCase{"SuccessWithoutDiagnostics",
                    [](devicesim::DeviceDescription& d) { setRelayAnswer(d, "Success"); },
                    {},
                    "(null)",
                    {kRelay}}),
    [](const ::testing::TestParamInfo<BatteryCase>& info) { return info.param.name; });

TEST_F(BatteryInfo, NullUdidFailsWithoutTouchingADevice) {
  VirtualDevices devices({sampleDevice()});
  StdoutCapture capture;
  EXPECT_EQ(callStatic(env, "getBatteryInfo", "(Ljava/lang/String;)Ljava/lang/String;", nullptr),
            nullptr);
  EXPECT_EQ(capture.lines(), Lines{"ERROR: getBatteryInfo called without udid"});
  EXPECT_TRUE(devices.sim().transcript().empty());
}

}  // namespace
}  // namespace tw_test
