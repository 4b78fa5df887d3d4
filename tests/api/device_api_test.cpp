// org.tarnwick.device end to end: the typed API in the test process's VM (-Xcheck:jni) against
// the virtual device, through ApiProbe, which gives each call's result or exception as text.
#include <dirent.h>
#include <plist/plist.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "jvm/jvm_fixture.h"
#include "support/plist_text.h"
#include "support/stdout_capture.h"
#include "support/temp_directory.h"
#include "support/virtual_device.h"

namespace tw_test {
namespace {

constexpr char kMissingUdid[] = "00000000000000000000000000000000deadbeef";
constexpr char kProbe[] = "org/tarnwick/device/ApiProbe";
constexpr char kCallOnHost[] =
    "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)Ljava/lang/String;";

// The console lines reach the logger when a worker runs the calls; in the in-process mode the
// natives print them, as the library documents.
bool isolated() {
  const char* isolation = std::getenv("TARNWICK_ISOLATION");
  return !isolation || std::string(isolation) != "off";
}

class DeviceApi : public JvmTest {
 protected:
  // ApiProbe.name(signature) with String arguments; its String result, or "threw <class>".
  std::string probe(const char* name, const char* signature, std::vector<std::string> args = {}) {
    return callProbe(env, kProbe, name, signature, args);
  }

  std::string call(const std::string& udid, const std::string& what,
                   const std::string& argument = "") {
    return probe("call",
                 "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)Ljava/lang/String;",
                 {udid, what, argument});
  }

  std::string takeLog() { return probe("takeLog", "()Ljava/lang/String;"); }
};

int sessionsStarted(devicesim::Simulator& sim) {
  int count = 0;
  for (const devicesim::Event& event : sim.transcript()) {
    if (event.service == "lockdown" && event.request == "StartSession") ++count;
  }
  return count;
}

int64_t integerOf(plist_t dict, const char* key) {
  plist_t node = plist_dict_get_item(dict, key);
  uint64_t value = 0;
  if (node && plist_get_node_type(node) == PLIST_UINT) plist_get_uint_val(node, &value);
  return node ? int64_t(value) : -1;
}

// The battery entry the virtual device answers from its device file: AppleSmartBattery by name,
// else the first entry of the IOPMPowerSource class.
devicesim::PlistPtr registryEntry(const devicesim::DeviceDescription& device) {
  auto entries = device.extensions.find("IORegistry");
  if (entries == device.extensions.end()) return nullptr;
  for (uint32_t i = 0; i < plist_array_get_size(entries->second.get()); ++i) {
    plist_t entry = plist_array_get_item(entries->second.get(), i);
    char* file = nullptr;
    plist_get_string_val(plist_dict_get_item(entry, "Properties"), &file);
    devicesim::PlistPtr properties(loadDataFile(device, file ? file : ""));
    free(file);
    if (properties) return properties;
  }
  return nullptr;
}

std::string readFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char byte : bytes) {
    out += digits[byte >> 4];
    out += digits[byte & 15];
  }
  return out;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// ---- values

// Every kind of value the API hands out, written by libplist in both forms, reads alike.
TEST_F(DeviceApi, BinaryAndXmlPropertyListsReadIntoTheSameValues) {
  plist_t root = plist_new_dict();
  plist_dict_set_item(root, "text",
                      plist_new_string("Photos \xe7\x85\xa7\xe7\x89\x87 \xf0\x9f\x93\xb7"));
  plist_dict_set_item(root, "small", plist_new_uint(42));
  plist_dict_set_item(root, "negative", plist_new_uint(uint64_t(-5)));
  plist_dict_set_item(root, "large", plist_new_uint(0x8000000000000001ull));
  plist_dict_set_item(root, "real", plist_new_real(2.5));
  plist_dict_set_item(root, "yes", plist_new_bool(1));
  plist_dict_set_item(root, "no", plist_new_bool(0));
  const char bytes[] = {0, 1, char(0xfe)};
  plist_dict_set_item(root, "data", plist_new_data(bytes, sizeof bytes));
  plist_dict_set_item(root, "date", plist_new_date(700000000, 0));
  plist_t list = plist_new_array();
  plist_array_append_item(list, plist_new_uint(1));
  plist_array_append_item(list, plist_new_string("a"));
  plist_array_append_item(list, plist_new_array());
  plist_dict_set_item(root, "list", list);
  plist_t inner = plist_new_dict();
  plist_dict_set_item(inner, "empty", plist_new_dict());
  plist_dict_set_item(root, "inner", inner);

  char* binary = nullptr;
  uint32_t binaryLength = 0;
  plist_to_bin(root, &binary, &binaryLength);
  const std::string xml = toXml(root);
  plist_free(root);
  jbyteArray array = env->NewByteArray(jsize(binaryLength));
  env->SetByteArrayRegion(array, 0, jsize(binaryLength), reinterpret_cast<jbyte*>(binary));
  free(binary);

  // As toText gives it: modified UTF-8, the supplementary character as its two surrogates.
  const std::string expected =
      "{text=s:Photos \xe7\x85\xa7\xe7\x89\x87 \xed\xa0\xbd\xed\xb3\xb7,small=i:42,negative=i:-5,"
      "large=i:-9223372036854775807,real=r:2.5,yes=b:true,no=b:false,data=d:0001fe,"
      "date=t:2023-03-08T20:26:40Z,list=[i:1,s:a,[]],inner={empty={}}}";
  jclass type = env->FindClass(kProbe);
  jmethodID renderBinary = env->GetStaticMethodID(type, "renderBinary", "([B)Ljava/lang/String;");
  jmethodID renderXml = env->GetStaticMethodID(type, "renderXmlBytes", "([B)Ljava/lang/String;");
  auto fromBinary = static_cast<jstring>(env->CallStaticObjectMethod(type, renderBinary, array));
  ASSERT_FALSE(env->ExceptionCheck());
  EXPECT_EQ(toText(env, fromBinary), expected);
  jbyteArray xmlBytes = env->NewByteArray(jsize(xml.size()));
  env->SetByteArrayRegion(xmlBytes, 0, jsize(xml.size()),
                          reinterpret_cast<const jbyte*>(xml.data()));
  auto fromXml = static_cast<jstring>(env->CallStaticObjectMethod(type, renderXml, xmlBytes));
  ASSERT_FALSE(env->ExceptionCheck());
  EXPECT_EQ(toText(env, fromXml), expected);
  for (jobject ref :
       {jobject(fromBinary), jobject(fromXml), jobject(array), jobject(xmlBytes), jobject(type)}) {
    env->DeleteLocalRef(ref);
  }
}

TEST_F(DeviceApi, UnreadablePropertyListsAreRefused) {
  for (const std::string& text :
       {std::string(""), std::string("<plist version=\"1.0\"></plist>"),
        std::string("<plist><dict><key>a</key></dict></plist>"),
        std::string("<plist><dict><key>a</key><integer>x</integer></dict></plist>"),
        std::string("<plist><thing/></plist>"),
        std::string(
            "<!DOCTYPE plist SYSTEM \"file:///etc/passwd\"><plist><string>a</string></plist>")}) {
    SCOPED_TRACE(text);
    const std::string result = probe("renderXml", "(Ljava/lang/String;)Ljava/lang/String;", {text});
    // An external DTD is never read: the last one parses as the string it holds.
    if (contains(text, "DOCTYPE")) {
      EXPECT_EQ(result, "s:a");
    } else {
      EXPECT_EQ(result.rfind("malformed: ", 0), 0u) << result;
    }
  }
}

// ---- each method's main path

TEST_F(DeviceApi, PropertiesOfTheDefaultDomainAndOfANamedOne) {
  VirtualDevices devices({sampleDevice()});
  EXPECT_EQ(call("", "udids"), kSampleUdid);
  const std::string info = call(kSampleUdid, "properties");
  EXPECT_TRUE(contains(info, std::string("UniqueDeviceID=s:") + kSampleUdid)) << info;
  EXPECT_TRUE(contains(info, "ProductVersion=s:13.3.1")) << info;
  const std::string battery = call(kSampleUdid, "domain", "com.apple.mobile.battery");
  EXPECT_EQ(battery,
            "{BatteryCurrentCapacity=i:70,BatteryIsCharging=b:true,ExternalChargeCapable=b:true,"
            "ExternalConnected=b:true,FullyCharged=b:false,GasGaugeCapability=b:true,"
            "HasBattery=b:true}");
  EXPECT_EQ(call(kSampleUdid, "sessionDomain", "com.apple.mobile.battery"), battery);
  EXPECT_TRUE(devices.allClosed());
}

// The health of both sample devices comes from their registry entries, in mAh, whatever the
// system version; charge and charging from the lockdown battery domain.
TEST_F(DeviceApi, BatteryHealthFromTheRegistryOfBothSampleDevices) {
  for (const devicesim::DeviceDescription& device : {sampleDevice(), secondDevice()}) {
    SCOPED_TRACE(device.udid);
    VirtualDevices devices({device});
    devicesim::PlistPtr entry = registryEntry(device);
    ASSERT_TRUE(entry);
    int64_t full = integerOf(entry.get(), "NominalChargeCapacity");
    if (full < 0) full = integerOf(entry.get(), "AppleRawMaxCapacity");
    const int64_t design = integerOf(entry.get(), "DesignCapacity");
    ASSERT_GT(full, 0);
    ASSERT_GT(design, 0);
    // In tenths of a percent, rounded half up.
    const int64_t tenths = (2000 * full + design) / (2 * design);
    char health[64];
    std::snprintf(health, sizeof health, " health=%.4f ", double(tenths) / 10.0);
    const std::string report = call(device.udid, "battery");
    EXPECT_TRUE(contains(report, health)) << report;
    EXPECT_TRUE(contains(report, " full=" + std::to_string(full) + " ")) << report;
    EXPECT_TRUE(contains(report, " design=" + std::to_string(design) + " ")) << report;
    EXPECT_TRUE(contains(report, "cycles=" + std::to_string(integerOf(entry.get(), "CycleCount"))))
        << report;
    EXPECT_TRUE(contains(report, "gasGauge=true registry=true")) << report;
    EXPECT_EQ(call(device.udid, "sessionBattery"), report);
    EXPECT_EQ(sessionsStarted(devices.sim()), 2) << "one session for each battery call";
    EXPECT_TRUE(devices.allClosed());
  }
}

// One rounding, whichever answer the capacities came from: half up to a tenth of a percent.
TEST_F(DeviceApi, BatteryHealthRoundedToATenthOfAPercent) {
  struct Case {
    std::string full, design, health;
  };
  for (const Case& c : std::vector<Case>{{"1725", "1960", "88.0000"},
                                         {"7830", "8600", "91.0000"},
                                         {"1", "16", "6.3000"},
                                         {"1", "3", "33.3000"},
                                         {"2", "3", "66.7000"},
                                         {"2100", "2000", "105.0000"},
                                         {"0", "1960", "0.0000"},
                                         {"2147483647", "1", "214748364700.0000"},
                                         {"1725", "0", "-"},
                                         {"1725", "-1960", "-"}}) {
    EXPECT_EQ(probe("healthOf", "(Ljava/lang/String;Ljava/lang/String;)Ljava/lang/String;",
                    {c.full, c.design}),
              c.health)
        << c.full << " of " << c.design;
  }
}

// A report's text names its figures and only counts the raw answers it keeps.
TEST_F(DeviceApi, BatteryReportTextIsShort) {
  VirtualDevices devices({sampleDevice()});
  const std::string text = call(kSampleUdid, "batteryText");
  EXPECT_EQ(text.rfind("BatteryReport[healthPercent=88.0, chargePercent=70, charging=true, "
                       "cycleCount=425, designCapacity=1960, fullChargeCapacity=1725, ",
                       0),
            0u)
      << text;
  EXPECT_LT(text.size(), 300u) << text;
  EXPECT_NE(text.find(" values, registry="), std::string::npos) << text;
}

// Without a registry entry the gas gauge's full-charge capacity counts only below 12.2, where it
// is in mAh; from 12.2 on it is a percentage and no health is made of it.
TEST_F(DeviceApi, BatteryWithoutARegistryEntry) {
  struct Case {
    devicesim::DeviceDescription device;
    bool healthFromGasGauge;
  };
  for (Case c : {Case{sampleDevice(), false}, Case{secondDevice(), true}}) {
    SCOPED_TRACE(c.device.udid);
    c.device.extensions.erase("IORegistry");
    VirtualDevices devices({c.device});
    const std::string report = call(c.device.udid, "battery");
    EXPECT_TRUE(contains(report, "registry=false")) << report;
    EXPECT_EQ(contains(report, " health=-"), !c.healthFromGasGauge) << report;
    EXPECT_EQ(contains(report, " full=-"), !c.healthFromGasGauge) << report;
  }
}

TEST_F(DeviceApi, AppsIconHomeScreen) {
  VirtualDevices devices({sampleDevice()});
  const std::string apps = call(kSampleUdid, "apps");
  EXPECT_TRUE(contains(apps, "com.apple.mobileslideshow System 134217728 0\n")) << apps;
  EXPECT_EQ(call(kSampleUdid, "sessionApps"), apps);

  const std::string icon = readFileText(std::string(TW_SIM_DEVICES_DIR) + "/../data/icon-a.png");
  ASSERT_FALSE(icon.empty());
  EXPECT_EQ(call(kSampleUdid, "icon", kSampleIconBundle), hex(icon));

  const std::string screen = call(kSampleUdid, "homeScreen");
  EXPECT_EQ(screen.rfind("dock: com.apple.mobilephone com.apple.mobilesafari com.apple.MobileSMS\n"
                         "page: ",
                         0),
            0u)
      << screen;
  EXPECT_TRUE(contains(screen, "folder(")) << screen;
  EXPECT_TRUE(contains(screen, "clip(ESPN: The Worldwide Leader in Sports /)")) << screen;
  EXPECT_TRUE(devices.allClosed());
}

TEST_F(DeviceApi, MediaUsageThenDelete) {
  VirtualDevices devices({sampleDevice()});
  const std::string before = call(kSampleUdid, "mediaUsage");
  EXPECT_EQ(before.rfind("=27049961\n", 0), 0u) << before;
  EXPECT_TRUE(contains(before, "\n /DCIM=")) << before;
  EXPECT_TRUE(contains(before, "\n  /DCIM/100APPLE=")) << before;
  EXPECT_TRUE(contains(before, "\n /Recordings=")) << before;

  const std::string removed = call(kSampleUdid, "delete", "/Recordings");
  EXPECT_EQ(removed, "3 /Recordings/20240101 081500.m4a,/Recordings/latest.m4a,/Recordings")
      << "the directory last";
  EXPECT_FALSE(contains(call(kSampleUdid, "mediaUsage"), "/Recordings"));
  EXPECT_TRUE(devices.allClosed());
}

// Every file under its directory with the size the device gives, links with their own; the
// directories' totals those of DeviceBattery's walk.
TEST_F(DeviceApi, MediaUsageHasTheFilesOfEachDirectory) {
  VirtualDevices devices({sampleDevice()});
  EXPECT_EQ(call(kSampleUdid, "mediaUsage"),
            "=27049961\n"
            " /DCIM=20249079\n"
            "  /DCIM/100APPLE=20248983\n"
            "   file /DCIM/100APPLE/IMG_0001.JPG=2483112\n"
            "   file /DCIM/100APPLE/IMG_0002.JPG=1893410\n"
            "   file /DCIM/100APPLE/IMG_0003.MOV=15872301\n"
            " /Downloads=84\n"
            "  file /Downloads/notes.txt=20\n"
            " /PhotoData=1245248\n"
            "  file /PhotoData/Photos.sqlite=1245184\n"
            " /Recordings=734291\n"
            "  file /Recordings/20240101 081500.m4a=734208\n"
            "  file /Recordings/latest.m4a=19\n"
            " /iTunes_Control=4821195\n"
            "  /iTunes_Control/Music=4821131\n"
            "   /iTunes_Control/Music/F00=4821067\n"
            "    file /iTunes_Control/Music/F00/ABCD.mp3=4821003\n");
  EXPECT_TRUE(devices.allClosed());
}

TEST_F(DeviceApi, PullDiagnosticsCountsArchivesFilesAndBytes) {
  VirtualDevices devices({sampleDevice()});
  TempDirectory folder;
  const std::string target = folder.path() + "/pulled";
  const std::string pull = call(kSampleUdid, "pullDiagnostics", target);
  EXPECT_EQ(pull.rfind("3 archives, 3 files, ", 0), 0u) << pull;
  EXPECT_TRUE(contains(pull, target + "/")) << pull;
  EXPECT_TRUE(devices.allClosed());
}

// Each archive's events as the pull meets them, with the sizes the device reports; the archive
// whose name ends in ".synced" is saved without it.
TEST_F(DeviceApi, PullDiagnosticsTellsEachArchivesEvents) {
  VirtualDevices devices({sampleDevice()});
  TempDirectory folder;
  const std::string older = "sysdiagnose_2023.12.24_18-40-02-0800_iPhone-OS_iPhone_17C54.tar.gz";
  const std::string large = "sysdiagnose_2024.01.05_10-15-30-0800_iPhone-OS_iPhone_17D50.tar.gz";
  const std::string synced = "sysdiagnose_2024.02.11_08-02-11-0800_iPhone-OS_iPhone_17D50.tar.gz";
  EXPECT_EQ(call(kSampleUdid, "pullEvents", folder.path() + "/pulled"),
            "skipped IN_PROGRESS_sysdiagnose_2024.03.01_09-00-00-0800_iPhone-OS_iPhone_17D50.tar.gz"
            ": unfinished\n"
            "started " +
                older +
                " 5000\n"
                "saved " +
                older + " as older/" + older +
                " 5000\n"
                "skipped stackshot-2024-01-05-101530.ips: not a diagnostic archive\n"
                "started " +
                large +
                " 200000\n"
                "progress " +
                large +
                " 131072/200000\n"
                "saved " +
                large + " as " + large +
                " 200000\n"
                "started " +
                synced +
                ".synced 70000\n"
                "progress " +
                synced +
                ".synced 70000/70000\n"
                "saved " +
                synced + ".synced as " + synced + " 70000");
}

// ---- failures

struct FailureCase {
  const char* name;
  void (*fault)(devicesim::DeviceDescription&);
  std::vector<std::pair<std::string, std::string>> calls;  // what, argument
  std::string expected;                                    // with <udid> for the device's UDID
};

std::string withUdid(std::string text, const std::string& udid) {
  for (size_t at; (at = text.find("<udid>")) != std::string::npos;) text.replace(at, 6, udid);
  return text;
}

// Each failure is its exception with the cause as data, in both modes, and nothing is printed.
TEST_F(DeviceApi, EachFailureIsItsOwnExceptionWithItsCauseAsData) {
  const std::vector<std::pair<std::string, std::string>> everyCall = {
      {"info", ""},
      {"properties", ""},
      {"domain", "com.apple.mobile.battery"},
      {"battery", ""},
      {"apps", ""},
      {"icon", kSampleIconBundle},
      {"homeScreen", ""},
      {"mediaUsage", ""},
      {"delete", "/Recordings"},
      {"sessionDomain", "com.apple.disk_usage"},
      {"sessionApps", ""},
      {"sessionInfo", ""}};
  const std::vector<FailureCase> cases = {
      {"NotAttached", nullptr, everyCall,
       "DeviceNotFoundException|<udid>|No device with UDID <udid> is attached; plug it in and "
       "unlock it.|"},
      {"NotPaired",
       [](devicesim::DeviceDescription& d) { d.handshake_error = "InvalidHostID"; },
       {{"properties", ""}, {"battery", ""}, {"apps", ""}, {"sessionApps", ""}},
       "LockdownException|<udid>|the device does not trust this computer: pair it and tap Trust "
       "on the device|code -21 trust NOT_PAIRED"},
      {"Locked",
       [](devicesim::DeviceDescription& d) { d.handshake_error = "PasswordProtected"; },
       {{"info", ""}},
       "LockdownException|<udid>|the device is locked: unlock it|code -17 trust LOCKED"},
      {"DialogPending",
       [](devicesim::DeviceDescription& d) { d.handshake_error = "PairingDialogResponsePending"; },
       {{"sessionInfo", ""}},
       "LockdownException|<udid>|waiting for Trust on the device|code -19 trust DIALOG_PENDING"},
      {"Denied",
       [](devicesim::DeviceDescription& d) { d.handshake_error = "UserDeniedPairing"; },
       {{"apps", ""}},
       "LockdownException|<udid>|the device does not trust this computer: pair it and tap Trust "
       "on the device|code -18 trust DENIED"},
      {"DomainRefused",
       [](devicesim::DeviceDescription& d) {
         d.refused_domains["com.apple.mobile.battery"] = "GetProhibited";
       },
       {{"domain", "com.apple.mobile.battery"}, {"sessionBattery", ""}},
       "LockdownException|<udid>|Device <udid> refused to give the domain "
       "com.apple.mobile.battery (error code -13).|code -13 trust TRUSTED"},
      {"ProxyRefused",
       [](devicesim::DeviceDescription& d) {
         d.refused_services["com.apple.mobile.installation_proxy"] = "InvalidService";
       },
       {{"apps", ""}, {"sessionApps", ""}},
       "ServiceException|<udid>|Device <udid> did not start its service "
       "com.apple.mobile.installation_proxy (error code -27).|"
       "com.apple.mobile.installation_proxy code -27"},
      {"RelayRefused",
       [](devicesim::DeviceDescription& d) {
         d.refused_services["com.apple.mobile.diagnostics_relay"] = "InvalidService";
         d.refused_services["com.apple.iosdiagnostics.relay"] = "InvalidService";
       },
       {{"battery", ""}},
       "ServiceException|<udid>|Device <udid> did not start its service "
       "com.apple.mobile.diagnostics_relay (error code -27).|"
       "com.apple.mobile.diagnostics_relay code -27"},
      {"MissingDevicePath",
       [](devicesim::DeviceDescription&) {},
       {{"delete", "/nope"}, {"delete", "/DCIM/none"}},
       "DevicePathNotFoundException|<udid>|Device <udid> has no path '<path>'.|path <path>"},
  };
  for (const FailureCase& c : cases) {
    devicesim::DeviceDescription device = sampleDevice();
    if (c.fault) c.fault(device);
    VirtualDevices devices({device});
    const std::string udid = c.fault ? kSampleUdid : kMissingUdid;
    for (const auto& [what, argument] : c.calls) {
      SCOPED_TRACE(std::string(c.name) + " " + what);
      std::string expected = withUdid(c.expected, udid);
      for (size_t at; (at = expected.find("<path>")) != std::string::npos;) {
        expected.replace(at, 6, argument);
      }
      StdoutCapture capture;
      EXPECT_EQ(call(udid, what, argument), expected);
      EXPECT_EQ(capture.text(), "") << "nothing printed";
    }
    EXPECT_TRUE(devices.allClosed());
  }
}

devicesim::DeviceDescription withTrust(devicesim::TrustDescription trust) {
  devicesim::DeviceDescription device = sampleDevice();
  device.trust = trust;
  return device;
}

devicesim::TrustDescription unpairedAnswering(devicesim::DialogAnswer answer,
                                              double afterSeconds = 0) {
  devicesim::TrustDescription trust;
  trust.paired = false;
  trust.dialog = answer;
  trust.dialog_after_seconds = afterSeconds;
  return trust;
}

int requestsNamed(devicesim::Simulator& sim, const std::string& service, const std::string& name) {
  int count = 0;
  for (const devicesim::Event& event : sim.transcript()) {
    count += event.kind == devicesim::Event::Kind::Request && event.service == service &&
             event.request == name;
  }
  return count;
}

// The call deadline, which bounds how long pair() waits for an ignored dialog, for one test.
class ShortDeadline {
 public:
  explicit ShortDeadline(const char* seconds = "1") {
    setenv("TARNWICK_DEADLINE_SECONDS", seconds, 1);
  }
  ~ShortDeadline() { unsetenv("TARNWICK_DEADLINE_SECONDS"); }
};

struct TrustCase {
  const char* name;
  devicesim::TrustDescription trust;
  // trust(): a call that leaves the device in the state, or null; pair(): the trust afterwards
  // when it is not the state pair() ended in.
  const char* before;
  const char* expected;
};

// trust() reads every state and never raises the dialog: no Pair reaches the device.
TEST_F(DeviceApi, TrustReadsEachStateWithoutPairing) {
  devicesim::TrustDescription locked;
  locked.locked = true;
  const TrustCase cases[] = {
      {"paired", {}, nullptr, "TRUSTED"},
      {"locked", locked, nullptr, "LOCKED"},
      {"pairing lost", unpairedAnswering(devicesim::DialogAnswer::Trust), nullptr, "NOT_PAIRED"},
      {"unpaired", {}, "unpair", "NOT_PAIRED"},
      {"denied", unpairedAnswering(devicesim::DialogAnswer::DontTrust), "pair", "DENIED"},
      {"dialog up", unpairedAnswering(devicesim::DialogAnswer::Ignore), "pair", "DIALOG_PENDING"},
  };
  ShortDeadline deadline;
  for (const TrustCase& c : cases) {
    SCOPED_TRACE(c.name);
    VirtualDevices devices({withTrust(c.trust)});
    if (c.before) call(kSampleUdid, c.before);
    devices.sim().clear_transcript();
    StdoutCapture capture;
    EXPECT_EQ(call(kSampleUdid, "trust"), c.expected);
    EXPECT_EQ(capture.text(), "") << "nothing printed";
    EXPECT_EQ(requestsNamed(devices.sim(), "lockdown", "Pair"), 0);
    EXPECT_EQ(requestsNamed(devices.sim(), "lockdown", "ValidatePair"),
              std::string(c.name) == "unpaired" ? 0 : 1);
    EXPECT_TRUE(devices.allClosed());
  }
}

// pair() ends in what the person answered, waits for an answer that comes late, and gives up at
// the call deadline on one that never comes; a new pairing serves properties() at once.
TEST_F(DeviceApi, PairEndsInThePersonsAnswer) {
  devicesim::TrustDescription locked = unpairedAnswering(devicesim::DialogAnswer::Trust);
  locked.locked = true;
  const TrustCase cases[] = {
      {"trusted", unpairedAnswering(devicesim::DialogAnswer::Trust), nullptr, "TRUSTED"},
      {"trusted late", unpairedAnswering(devicesim::DialogAnswer::Trust, 0.3), nullptr, "TRUSTED"},
      {"denied", unpairedAnswering(devicesim::DialogAnswer::DontTrust), nullptr, "DENIED"},
      {"ignored", unpairedAnswering(devicesim::DialogAnswer::Ignore), nullptr, "DIALOG_PENDING"},
      {"locked", locked, "NOT_PAIRED", "LOCKED"},
  };
  for (const TrustCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the ignored dialog waits out the deadline; a late answer must come well within it,
    // however slowly a loaded machine makes each attempt's keys.
    const bool ignored = std::string(c.name) == "ignored";
    ShortDeadline deadline(ignored ? "1" : "20");
    VirtualDevices devices({withTrust(c.trust)});
    StdoutCapture capture;
    EXPECT_EQ(call(kSampleUdid, "pair"), c.expected);
    const bool paired = std::string(c.expected) == "TRUSTED";
    EXPECT_EQ(requestsNamed(devices.sim(), "usbmuxd", "SavePairRecord"), paired ? 1 : 0);
    // A locked device that was never paired stays unpaired.
    EXPECT_EQ(call(kSampleUdid, "trust"), c.before ? c.before : c.expected);
    if (paired) {
      EXPECT_EQ(call(kSampleUdid, "info").rfind(kSampleUdid, 0), 0u);
    }
    EXPECT_EQ(capture.text(), "") << "nothing printed";
    EXPECT_TRUE(devices.allClosed());
  }
}

TEST_F(DeviceApi, UnpairThenTrustIsNotPairedAndTheNextCallPairsAgain) {
  VirtualDevices devices({sampleDevice()});
  EXPECT_EQ(call(kSampleUdid, "unpair"), "unpaired");
  EXPECT_EQ(requestsNamed(devices.sim(), "lockdown", "Unpair"), 1);
  EXPECT_EQ(requestsNamed(devices.sim(), "usbmuxd", "DeletePairRecord"), 1);
  EXPECT_EQ(call(kSampleUdid, "trust"), "NOT_PAIRED");
  EXPECT_EQ(call(kSampleUdid, "unpair"), "unpaired") << "nothing left to remove";
  // An ordinary call keeps the stack's behaviour: without a record it pairs by itself.
  devices.sim().clear_transcript();
  EXPECT_EQ(call(kSampleUdid, "info").rfind(kSampleUdid, 0), 0u);
  EXPECT_EQ(requestsNamed(devices.sim(), "lockdown", "Pair"), 1);
  EXPECT_EQ(call(kSampleUdid, "trust"), "TRUSTED");
  EXPECT_TRUE(devices.allClosed());
}

TEST_F(DeviceApi, TrustCallsOfADeviceNotAttached) {
  VirtualDevices devices({sampleDevice()});
  for (const char* what : {"trust", "pair", "unpair"}) {
    SCOPED_TRACE(what);
    EXPECT_EQ(call(kMissingUdid, what),
              withUdid("DeviceNotFoundException|<udid>|No device with UDID <udid> is attached; "
                       "plug it in and unlock it.|",
                       kMissingUdid));
  }
}

// SpringBoard services start in one step on the device handle; their code is the client's.
TEST_F(DeviceApi, ARefusedSpringBoardIsAServiceException) {
  devicesim::DeviceDescription device = sampleDevice();
  device.refused_services["com.apple.springboardservices"] = "InvalidService";
  VirtualDevices devices({device});
  for (const char* what : {"icon", "homeScreen"}) {
    SCOPED_TRACE(what);
    const std::string result = call(kSampleUdid, what, kSampleIconBundle);
    EXPECT_EQ(
        result.rfind(std::string("ServiceException|") + kSampleUdid + "|Device " + kSampleUdid +
                         " did not start its service "
                         "com.apple.springboardservices (error code ",
                     0),
        0u)
        << result;
    EXPECT_TRUE(contains(result, "|com.apple.springboardservices code ")) << result;
  }
}

TEST_F(DeviceApi, NoUsbmuxdIsAUsbmuxdExceptionWithTheAddressTried) {
  pointAtMissingDaemon();
  const std::string address = std::getenv("USBMUXD_SOCKET_ADDRESS");
  const std::string expected = "|usbmuxd cannot be reached at " + address +
                               "; start usbmuxd, or set USBMUXD_SOCKET_ADDRESS to where it "
                               "listens.|address " +
                               address;
  StdoutCapture capture;
  EXPECT_EQ(call("", "udids"), "UsbmuxdException|null" + expected);
  for (const char* what : {"properties", "apps", "mediaUsage", "sessionInfo"}) {
    SCOPED_TRACE(what);
    EXPECT_EQ(call(kSampleUdid, what), std::string("UsbmuxdException|") + kSampleUdid + expected);
  }
  EXPECT_EQ(capture.text(), "");
}

// The numbers (from 1) of the device's requests to service in a transcript, as the device counts
// them.
std::vector<int> requestsTo(const std::vector<devicesim::Event>& transcript,
                            const std::string& service) {
  std::vector<int> numbers;
  int number = 0;
  for (const devicesim::Event& event : transcript) {
    if (event.kind != devicesim::Event::Kind::Request || event.udid != kSampleUdid) continue;
    ++number;
    if (event.service == service) numbers.push_back(number);
  }
  return numbers;
}

// A device whose connection breaks during a walk: the call throws DeviceNotFoundException, never
// hands a part of the tree or of the pull as if it were the whole. The first, a middle and the
// last request of the walk's service break in turn.
TEST_F(DeviceApi, ADeviceGoneDuringAWalkIsNotFoundNeverAPartialResult) {
  TempDirectory folder;
  struct Walk {
    const char* what;
    std::string argument;
    const char* service;
  };
  const std::vector<Walk> walks = {
      {"mediaUsage", "", "com.apple.afc"},
      {"delete", "/DCIM", "com.apple.afc"},
      {"pullDiagnostics", folder.path() + "/pulled", "com.apple.crashreportcopymobile"},
  };
  const std::string gone = std::string("DeviceNotFoundException|") + kSampleUdid + "|Device " +
                           kSampleUdid +
                           " went away during the call; plug it in again and repeat the call.|";
  VirtualDevices devices({sampleDevice()});
  for (const Walk& walk : walks) {
    SCOPED_TRACE(walk.what);
    devices.sim().forget_lasting_state();
    devices.sim().set_request_fault(kSampleUdid, {});
    devices.sim().clear_transcript();
    std::filesystem::remove_all(folder.path() + "/pulled");
    const std::string whole = call(kSampleUdid, walk.what, walk.argument);
    const std::vector<int> requests = requestsTo(devices.sim().transcript(), walk.service);
    ASSERT_GE(requests.size(), 3u);
    for (int k : {requests.front(), requests[requests.size() / 2], requests.back()}) {
      SCOPED_TRACE("request " + std::to_string(k));
      devices.sim().forget_lasting_state();
      std::filesystem::remove_all(folder.path() + "/pulled");
      devices.sim().set_request_fault(kSampleUdid, {k, devicesim::FailMode::CloseConnection});
      const std::string result = call(kSampleUdid, walk.what, walk.argument);
      EXPECT_TRUE(result == gone || result == whole) << result;
    }
  }
}

TEST_F(DeviceApi, ADeviceThatStaysSilentPastTheDeadline) {
  if (!isolated()) GTEST_SKIP() << "the deadline is the worker's";
  setenv("TARNWICK_DEADLINE_SECONDS", "1", 1);
  devicesim::DeviceDescription device = sampleDevice();
  device.request_fault = {1, devicesim::FailMode::Stall};
  VirtualDevices devices({device});
  const std::string result = call(kSampleUdid, "domain", "com.apple.mobile.battery");
  unsetenv("TARNWICK_DEADLINE_SECONDS");
  EXPECT_EQ(result, std::string("DeviceTimeoutException|") + kSampleUdid + "|The call on device " +
                        kSampleUdid +
                        " ended after 1 s in which the device sent nothing; check its cable, or "
                        "raise tarnwick.deadline.seconds if the device is slow to answer.|");
}

// The host folder is checked before the device is asked: each problem is the java.nio.file
// exception that names the path, and the device sees no connection.
TEST_F(DeviceApi, AnUnusableHostFolderFailsBeforeTheDevice) {
  VirtualDevices devices({sampleDevice()});
  TempDirectory folder;
  const std::string file = folder.path() + "/file";
  std::ofstream(file) << "x";
  struct Case {
    std::string target;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {folder.path() + "/missing/pulled",
       "NoSuchFileException|" + folder.path() + "/missing: the folder that is to hold " +
           folder.path() + "/missing/pulled does not exist; make it first"},
      {file, "NotDirectoryException|" + file},
      {file + "/pulled", "NotDirectoryException|" + file},
      {folder.path() + "/" + std::string(2100, 'a'),
       "FileSystemException|" + folder.path() + "/" + std::string(2100, 'a') +
           ": the path is longer than 2048 bytes; choose a shorter one"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected.substr(0, 60));
    EXPECT_EQ(call(kSampleUdid, "pullDiagnostics", c.target), c.expected);
  }
  EXPECT_TRUE(devices.sim().transcript().empty()) << "the device was asked";
}

TEST_F(DeviceApi, AnUnwritableHostFolderFailsBeforeTheDevice) {
  if (geteuid() == 0) GTEST_SKIP() << "root may write any folder";
  VirtualDevices devices({sampleDevice()});
  TempDirectory folder;
  const std::string locked = folder.path() + "/locked";
  ASSERT_EQ(mkdir(locked.c_str(), 0500), 0);
  EXPECT_EQ(call(kSampleUdid, "pullDiagnostics", locked),
            "AccessDeniedException|" + locked +
                ": the folder may not be written; choose another or change its permissions");
  EXPECT_EQ(call(kSampleUdid, "pullDiagnostics", locked + "/pulled"),
            "AccessDeniedException|" + locked +
                "/pulled: the folder cannot be made: its parent may not be written");
  EXPECT_TRUE(devices.sim().transcript().empty()) << "the device was asked";
}

TEST_F(DeviceApi, AListenersExceptionReachesTheCallerUnchanged) {
  VirtualDevices devices({sampleDevice()});
  EXPECT_EQ(probe("listenerException", "(Ljava/lang/String;Ljava/lang/String;)Ljava/lang/String;",
                  {kSampleUdid, "/Recordings"}),
            "the listener's own exception");
  EXPECT_TRUE(devices.allClosed());
}

// Success and failure alike, in both modes: not a byte on standard output, and the lines at DEBUG
// with the native and the device that gave them.
TEST_F(DeviceApi, NothingPrintedTheLinesGoToTheLogger) {
  VirtualDevices devices({sampleDevice()});
  probe("collectLog", "()V");
  StdoutCapture capture;
  call("", "udids");
  call(kSampleUdid, "battery");
  call(kSampleUdid, "icon", kSampleIconBundle);
  call(kMissingUdid, "apps");
  call(kSampleUdid, "delete", "/nope");
  EXPECT_EQ(capture.text(), "");
  const std::string log = takeLog();
  EXPECT_TRUE(contains(
      log, std::string("FINE deviceUdids: ") + kSampleUdid + "\nFINE deviceUdids: string made\n"))
      << log;
  EXPECT_TRUE(contains(
      log, std::string("FINE appIcon ") + kSampleUdid + ": getting icon for " + kSampleIconBundle))
      << log;
  EXPECT_TRUE(contains(log, std::string("FINE appInfo ") + kMissingUdid +
                                ": No device found with udid " + kMissingUdid +
                                ", is it plugged in?"))
      << log;
  EXPECT_TRUE(contains(log, std::string("FINE deletePath ") + kSampleUdid +
                                ": Failed to read information for '/nope'. Skipping..."))
      << log;
}

TEST_F(DeviceApi, InfoNamesTheDevice) {
  VirtualDevices devices({sampleDevice()});
  const std::string info = call(kSampleUdid, "info");
  EXPECT_EQ(info.rfind(kSampleUdid + std::string(" "), 0), 0u) << info;
  EXPECT_TRUE(contains(info, " iPhone9,1 - 13.3.1 17D50 ")) << info;
  EXPECT_EQ(call(kSampleUdid, "sessionInfo"), info);
}

// ---- interruption

// Whether a worker program's process is the process's fork server, which outlives the calls.
bool isForkServer(const std::string& pid) {
  std::ifstream cmdline("/proc/" + pid + "/cmdline");
  const std::string arguments((std::istreambuf_iterator<char>(cmdline)),
                              std::istreambuf_iterator<char>());
  return arguments.find("--fork-server") != std::string::npos;
}

// The call workers of this process that are still there.
int workersLeft() {
  int count = 0;
  const std::string parent = std::to_string(getpid());
  DIR* proc = opendir("/proc");
  for (dirent* entry; proc && (entry = readdir(proc));) {
    std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
    std::string pid, comm, state, ppid;
    if (stat >> pid >> comm >> state >> ppid && ppid == parent && comm == "(tarnwick-worker)" &&
        !isForkServer(pid)) {
      ++count;
    }
  }
  if (proc) closedir(proc);
  return count;
}

// How long from the interrupt: "InterruptedException in N ms" gives N, else -1.
long interruptedWithin(const std::string& result) {
  const std::string prefix = "InterruptedException in ";
  if (result.rfind(prefix, 0) != 0) return -1;
  return std::stol(result.substr(prefix.size()));
}

// Every long call, on a device slow to answer, ends on its thread's interrupt: within 200 ms in
// the worker mode; in the in-process mode at its next callback, or at its end when it has none.
// No partial file stays, no worker.
TEST_F(DeviceApi, AnInterruptEndsEveryLongCall) {
  TempDirectory folder;
  struct Case {
    const char* what;
    std::string argument;
    const char* interruptAfterMs;  // while the call is still waiting for the device
  };
  // The application list is a few answers over TLS, done in well under 400 ms on this link.
  const std::vector<Case> cases = {
      {"pullDiagnostics", folder.path() + "/pulled", "400"},
      {"mediaUsage", "", "400"},
      {"delete", "/DCIM", "400"},
      {"apps", "", "60"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VirtualDevices devices({slowSampleDevice({20000, std::chrono::milliseconds(30)})});
    const std::string result =
        probe("interruptAfter",
              "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)"
              "Ljava/lang/String;",
              {kSampleUdid, c.what, c.argument, c.interruptAfterMs});
    const long took = interruptedWithin(result);
    EXPECT_GE(took, 0) << result;
    if (isolated()) {
      EXPECT_LT(took, 200) << result;
    }
    EXPECT_EQ(workersLeft(), 0);
    std::string partial;
    DIR* pulled = opendir((folder.path() + "/pulled").c_str());
    for (dirent* entry; pulled && (entry = readdir(pulled));) {
      if (std::string(entry->d_name).find(".partial") != std::string::npos) partial = entry->d_name;
    }
    if (pulled) closedir(pulled);
    EXPECT_EQ(partial, "") << "a partial copy was left";
  }
}

// ---- sessions

TEST_F(DeviceApi, OneSessionOneHandshakeForManyCalls) {
  VirtualDevices devices({sampleDevice()});
  jclass type = env->FindClass(kProbe);
  jmethodID open = env->GetStaticMethodID(
      type, "open", "(Ljava/lang/String;)Lorg/tarnwick/device/DeviceSession;");
  jstring udid = javaString(env, kSampleUdid);
  jobject session = env->CallStaticObjectMethod(type, open, udid);
  ASSERT_FALSE(env->ExceptionCheck());
  ASSERT_TRUE(session);
  jmethodID onSession = env->GetStaticMethodID(type, "onSession",
                                               "(Lorg/tarnwick/device/DeviceSession;Ljava/lang/"
                                               "String;Ljava/lang/String;)Ljava/lang/String;");
  auto sessionCall = [&](const char* what, const char* argument) {
    jstring jwhat = javaString(env, what);
    jstring jargument = javaString(env, argument);
    auto result = static_cast<jstring>(
        env->CallStaticObjectMethod(type, onSession, session, jwhat, jargument));
    std::string text = env->ExceptionCheck() ? "threw " + takeException(env) : toText(env, result);
    for (jobject ref : {jobject(result), jobject(jwhat), jobject(jargument)})
      env->DeleteLocalRef(ref);
    return text;
  };
  const std::string battery = call(kSampleUdid, "domain", "com.apple.mobile.battery");
  devices.sim().clear_transcript();
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(sessionCall("domain", "com.apple.mobile.battery"), battery);
  EXPECT_TRUE(contains(sessionCall("battery", ""), "registry=true"));
  EXPECT_TRUE(contains(sessionCall("apps", ""), "com.apple.mobileslideshow"));
  EXPECT_EQ(sessionsStarted(devices.sim()), 0) << "the session's one handshake came before";

  // Every method of a device, each the per-call method's result, on the one lockdown session.
  const std::string info = call(kSampleUdid, "info");
  const std::string icon = call(kSampleUdid, "icon", kSampleIconBundle);
  const std::string screen = call(kSampleUdid, "homeScreen");
  const std::string media = call(kSampleUdid, "mediaUsage");
  devices.sim().clear_transcript();
  EXPECT_EQ(sessionCall("info", ""), info);
  EXPECT_EQ(sessionCall("icon", kSampleIconBundle), icon);
  EXPECT_EQ(sessionCall("homeScreen", ""), screen);
  EXPECT_EQ(sessionCall("mediaUsage", ""), media);
  EXPECT_EQ(sessionCall("delete", "/Recordings"),
            "3 /Recordings/20240101 081500.m4a,/Recordings/latest.m4a,/Recordings");
  EXPECT_EQ(sessionCall("delete", "/Recordings"),
            std::string("DevicePathNotFoundException|") + kSampleUdid + "|Device " + kSampleUdid +
                " has no path '/Recordings'.|path /Recordings");
  TempDirectory folder;
  EXPECT_EQ(sessionCall("pullDiagnostics", (folder.path() + "/pulled").c_str()),
            "3 archives, 3 files; 3 saved");
  EXPECT_EQ(sessionsStarted(devices.sim()), 0) << "a call made a lockdown handshake of its own";

  // The device goes away: the next call throws, and a new session is the way on.
  devices.sim().stop();
  EXPECT_EQ(sessionCall("properties", ""),
            std::string("DeviceNotFoundException|") + kSampleUdid + "|Device " + kSampleUdid +
                " went away during the call; plug it in again and repeat the call.|");
  EXPECT_EQ(sessionCall("close", ""), "closed");
  for (jobject ref : {session, jobject(udid), jobject(type)}) env->DeleteLocalRef(ref);
}

// A session call that outwaits the deadline ends the session's worker; the session's next call
// fails at once, and a new session works.
TEST_F(DeviceApi, ASessionCallPastTheDeadlineEndsTheSession) {
  if (!isolated()) GTEST_SKIP() << "the deadline is the worker's";
  setenv("TARNWICK_DEADLINE_SECONDS", "1", 1);
  VirtualDevices devices({sampleDevice()});
  jclass type = env->FindClass(kProbe);
  jmethodID open = env->GetStaticMethodID(
      type, "open", "(Ljava/lang/String;)Lorg/tarnwick/device/DeviceSession;");
  jmethodID onSession = env->GetStaticMethodID(type, "onSession",
                                               "(Lorg/tarnwick/device/DeviceSession;Ljava/lang/"
                                               "String;Ljava/lang/String;)Ljava/lang/String;");
  jstring udid = javaString(env, kSampleUdid);
  jobject session = env->CallStaticObjectMethod(type, open, udid);
  ASSERT_FALSE(env->ExceptionCheck());
  ASSERT_TRUE(session);
  auto sessionCall = [&](const char* what) {
    jstring jwhat = javaString(env, what);
    jstring domain = javaString(env, "com.apple.mobile.battery");
    auto result =
        static_cast<jstring>(env->CallStaticObjectMethod(type, onSession, session, jwhat, domain));
    std::string text = env->ExceptionCheck() ? "threw " + takeException(env) : toText(env, result);
    for (jobject ref : {jobject(result), jobject(jwhat), jobject(domain)}) env->DeleteLocalRef(ref);
    return text;
  };
  // Requests count from 1 again once the fault is set: the session's next request stalls.
  devices.sim().set_request_fault(kSampleUdid, {1, devicesim::FailMode::Stall});
  EXPECT_EQ(sessionCall("domain"),
            std::string("DeviceTimeoutException|") + kSampleUdid + "|The call on device " +
                kSampleUdid +
                " ended after 1 s in which the device sent nothing; check its cable, or raise "
                "tarnwick.deadline.seconds if the device is slow to answer.|");
  devices.sim().set_request_fault(kSampleUdid, {});
  EXPECT_EQ(sessionCall("domain"),
            std::string("ServiceException|") + kSampleUdid +
                "|The worker process of the call on device " + kSampleUdid +
                " failed: the session's worker process has ended.|tarnwick-worker code 0");
  EXPECT_EQ(sessionCall("close"), "closed");
  unsetenv("TARNWICK_DEADLINE_SECONDS");
  EXPECT_TRUE(contains(call(kSampleUdid, "sessionDomain", "com.apple.mobile.battery"),
                       "BatteryCurrentCapacity=i:70"));
  for (jobject ref : {session, jobject(udid), jobject(type)}) env->DeleteLocalRef(ref);
}

TEST_F(DeviceApi, OneSessionSharedByEightThreads) {
  VirtualDevices devices({sampleDevice()});
  jclass type = env->FindClass(kProbe);
  jmethodID shared =
      env->GetStaticMethodID(type, "sharedSession", "(Ljava/lang/String;II)Ljava/lang/String;");
  jstring udid = javaString(env, kSampleUdid);
  auto result = static_cast<jstring>(env->CallStaticObjectMethod(type, shared, udid, 8, 3));
  EXPECT_EQ(env->ExceptionCheck() ? "threw " + takeException(env) : toText(env, result),
            "all 24 rounds alike");
  EXPECT_EQ(sessionsStarted(devices.sim()), 1);
  for (jobject ref : {jobject(result), jobject(udid), jobject(type)}) env->DeleteLocalRef(ref);
  EXPECT_TRUE(devices.allClosed());
}

// ---- hosts

constexpr char kIpadUdid[] = "fedcba9876543210fedcba9876543210fedcba98";

std::string inProcessRefusal(const std::string& address, const std::string& udid = "null") {
  return "UsbmuxdException|" + udid + "|usbmuxd at " + address +
         " is another host's, which the in-process mode (tarnwick.isolation=off) does not reach: "
         "calls to other hosts need the worker isolation.|address " +
         address;
}

// Four threads, each going from one host to the other, every call in a worker of its own that
// reaches its host alone; the process's own usbmuxd is not there. In the in-process mode every
// call for another host is refused, touching no device.
TEST_F(DeviceApi, TwoHostsAtOnceEachCallReachesItsOwnDevice) {
  TwoHosts hosts;
  jclass type = env->FindClass(kProbe);
  jmethodID atOnce = env->GetStaticMethodID(
      type, "hostsAtOnce",
      "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;II)"
      "Ljava/lang/String;");
  std::vector<jstring> args = {
      javaString(env, hosts.unixAddress().c_str()), javaString(env, kSampleUdid),
      javaString(env, hosts.tcpAddress().c_str()), javaString(env, kIpadUdid)};
  auto result = static_cast<jstring>(
      env->CallStaticObjectMethod(type, atOnce, args[0], args[1], args[2], args[3], 4, 4));
  const std::string text =
      env->ExceptionCheck() ? "threw " + takeException(env) : toText(env, result);
  if (isolated()) {
    EXPECT_EQ(text, std::string(kSampleUdid) + " " + kSampleUdid + " iPhone9,1 70 true; " +
                        kIpadUdid + " " + kIpadUdid + " iPad4,1 100 true");
  } else {
    EXPECT_EQ(text, inProcessRefusal(hosts.unixAddress(), kSampleUdid));
    EXPECT_TRUE(hosts.untouched());
  }
  EXPECT_EQ(call("", "udids").rfind("UsbmuxdException|", 0), 0u) << "the process's own";
  for (jobject ref : {jobject(result), jobject(type)}) env->DeleteLocalRef(ref);
  for (jstring arg : args) env->DeleteLocalRef(arg);
}

// Each kind of call, per-call and session, reaches the host it names; in the in-process mode
// each is refused before it touches a device, with the host in the exception, and prints nothing.
TEST_F(DeviceApi, EachKindOfCallReachesItsHostOrIsRefusedInProcess) {
  TwoHosts hosts;
  const std::string address = hosts.tcpAddress();
  StdoutCapture capture;
  const std::string udids = probe("callOnHost", kCallOnHost, {address, "", "udids", ""});
  EXPECT_EQ(udids, isolated() ? kIpadUdid : inProcessRefusal(address));
  for (const char* what : {"properties", "apps", "mediaUsage", "sessionInfo", "battery"}) {
    SCOPED_TRACE(what);
    const std::string result = probe("callOnHost", kCallOnHost, {address, kIpadUdid, what, ""});
    if (isolated()) {
      EXPECT_EQ(result.find("Exception|"), std::string::npos) << result;
    } else {
      EXPECT_EQ(result, inProcessRefusal(address, kIpadUdid));
    }
  }
  EXPECT_EQ(hosts.untouched(), !isolated());
  EXPECT_EQ(capture.text(), "");
}

// What DeviceHost.at takes is what the library takes, and only the forms libusbmuxd reads as
// given: anything else would make it fall back to its own socket.
TEST_F(DeviceApi, HostAddressesAreCheckedAsLibusbmuxdReadsThem) {
  const std::string longest = "UNIX:/" + std::string(106, 'a');
  const struct {
    std::string address;
    std::string problem;  // empty: taken
  } cases[] = {
      {"UNIX:/var/run/usbmuxd", ""},
      {"UNIX:/run/\u00fc.sock", ""},
      {longest, ""},
      {longest + "a", "its socket path is longer than 107 bytes"},
      {"lab-host:27015", ""},
      {"lab.example.org:1", ""},
      {"10.0.0.5:65535", ""},
      {"[::1]:27015", ""},
      {"[fd00::5]:27015", ""},
      {"[::ffff:10.0.0.1]:27015", ""},
      {"", "it is empty"},
      {"UNIX:", "its socket path is not absolute"},
      {"UNIX:run/usbmuxd", "its socket path is not absolute"},
      {"unix:/var/run/usbmuxd", "its port is not a number from 1 to 65535"},
      {"lab-host", "it is neither UNIX:/path nor host:port"},
      {"lab-host:", "its port is not a number from 1 to 65535"},
      {"lab-host:0", "its port is not a number from 1 to 65535"},
      {"lab-host:65536", "its port is not a number from 1 to 65535"},
      {"lab-host:+80", "its port is not a number from 1 to 65535"},
      {"lab-host:080000", "its port is not a number from 1 to 65535"},
      {":27015", "its host is not a host name or an IPv4 address"},
      {"lab host:27015", "its host is not a host name or an IPv4 address"},
      {"-lab:27015", "its host is not a host name or an IPv4 address"},
      {"lab..host:27015", "its host is not a host name or an IPv4 address"},
      {"lab.:27015", "its host is not a host name or an IPv4 address"},
      {"\u00fcber:27015", "its host is not a host name or an IPv4 address"},
      {"::1:27015", "an IPv6 address needs brackets, as in [::1]:27015"},
      {"[::1:27015", "its host in brackets is not an IPv6 address"},
      {"[lab-host]:27015", "its host in brackets is not an IPv6 address"},
      {"[fe80::1%eth0]:27015", "its host in brackets is not an IPv6 address"},
      {"[1:2:3:4:5:6:7:8:9]:27015", "its host in brackets is not an IPv6 address"},
      {"[]:27015", "its host in brackets is not an IPv6 address"},
      {"lab-host:27015\n", "it holds a control character"},
      {"UNIX:/run/a\tb", "it holds a control character"},
      {"UNIX:/run/\u009bx", "it holds a control character"},
  };
  for (const auto& [address, problem] : cases) {
    SCOPED_TRACE(address);
    const std::string verdict =
        probe("addressVerdict", "(Ljava/lang/String;)Ljava/lang/String;", {address});
    if (problem.empty()) {
      EXPECT_EQ(verdict, "library ok|ok");
    } else {
      EXPECT_EQ(verdict.rfind("library refused|Not a usbmuxd address, " + problem + ": \"", 0), 0u)
          << verdict;
      EXPECT_EQ(verdict.find('\n'), std::string::npos) << "the message is one line";
    }
  }
}

TEST_F(DeviceApi, HostsAreEqualByAddressAndDevicesKeepTheirs) {
  EXPECT_EQ(probe("hostValues", "(Ljava/lang/String;Ljava/lang/String;)Ljava/lang/String;",
                  {"lab-host:27015", "lab-host:27016"}),
            "true false false true true lab-host:27015 local");
}

TEST_F(DeviceApi, ClosedTwiceThenUsedThrowsIllegalState) {
  VirtualDevices devices({sampleDevice()});
  EXPECT_EQ(
      probe("useAfterClose", "(Ljava/lang/String;)Ljava/lang/String;", {kSampleUdid}),
      std::string("IllegalStateException: the session with device ") + kSampleUdid + " is closed");
  EXPECT_TRUE(devices.allClosed());
}

TEST_F(DeviceApi, AForgottenSessionIsClosedByTheCleaner) {
  VirtualDevices devices({sampleDevice()});
  probe("forgetSession", "(Ljava/lang/String;)V", {kSampleUdid});
  jclass system = env->FindClass("java/lang/System");
  jmethodID gc = env->GetStaticMethodID(system, "gc", "()V");
  bool closed = false;
  for (int attempt = 0; attempt < 100 && !closed; ++attempt) {
    env->CallStaticVoidMethod(system, gc);
    closed = devices.sim().wait_until_idle(std::chrono::milliseconds(100));
  }
  env->DeleteLocalRef(system);
  EXPECT_TRUE(closed) << "the session's connection is still open";
}

// A pull interrupted while it copies an archive leaves neither the archive nor its temporary on
// the host (the archive stays on the device), and no worker.
TEST_F(DeviceApi, APullInterruptedMidCopyLeavesNoPartialFile) {
  if (!isolated()) GTEST_SKIP() << "in-process, the copy of one archive has no callback to stop at";
  VirtualDevices devices({slowSampleDevice({20000, {}})});
  TempDirectory folder;
  const std::string result =
      probe("interruptMidCopy", "(Ljava/lang/String;Ljava/lang/String;)Ljava/lang/String;",
            {kSampleUdid, folder.path() + "/pulled"});
  const long took = interruptedWithin(result);
  EXPECT_GE(took, 0) << result;
  EXPECT_LT(took, 200) << result;
  EXPECT_EQ(result.substr(result.find("; left: ")), "; left: ") << "files left on the host";
  EXPECT_EQ(workersLeft(), 0);
}

// A session call that its thread's interrupt ends closes the session: its worker is stopped,
// and the session's next call finds it closed.
TEST_F(DeviceApi, AnInterruptedSessionCallClosesTheSession) {
  VirtualDevices devices({slowSampleDevice({20000, std::chrono::milliseconds(30)})});
  jclass type = env->FindClass(kProbe);
  jmethodID open = env->GetStaticMethodID(
      type, "open", "(Ljava/lang/String;)Lorg/tarnwick/device/DeviceSession;");
  jmethodID interrupt = env->GetStaticMethodID(
      type, "interruptSessionAfter",
      "(Lorg/tarnwick/device/DeviceSession;Ljava/lang/String;Ljava/lang/String;Ljava/lang/"
      "String;)Ljava/lang/String;");
  jmethodID onSession = env->GetStaticMethodID(type, "onSession",
                                               "(Lorg/tarnwick/device/DeviceSession;Ljava/lang/"
                                               "String;Ljava/lang/String;)Ljava/lang/String;");
  jstring udid = javaString(env, kSampleUdid);
  jobject session = env->CallStaticObjectMethod(type, open, udid);
  ASSERT_FALSE(env->ExceptionCheck());
  ASSERT_TRUE(session);
  jstring what = javaString(env, "battery");
  jstring none = javaString(env, "");
  jstring delay = javaString(env, "100");
  auto result = static_cast<jstring>(
      env->CallStaticObjectMethod(type, interrupt, session, what, none, delay));
  ASSERT_FALSE(env->ExceptionCheck());
  const std::string text = toText(env, result);
  EXPECT_GE(interruptedWithin(text), 0) << text;
  if (isolated()) {
    EXPECT_LT(interruptedWithin(text), 200) << text;
  }
  EXPECT_EQ(workersLeft(), 0);
  auto after =
      static_cast<jstring>(env->CallStaticObjectMethod(type, onSession, session, what, none));
  ASSERT_FALSE(env->ExceptionCheck());
  EXPECT_EQ(toText(env, after), std::string("IllegalStateException: the session with device ") +
                                    kSampleUdid + " is closed");
  for (jobject ref : {jobject(after), jobject(result), jobject(what), jobject(none), jobject(delay),
                      session, jobject(udid), jobject(type)}) {
    env->DeleteLocalRef(ref);
  }
  EXPECT_TRUE(devices.allClosed());
}

}  // namespace
}  // namespace tw_test
