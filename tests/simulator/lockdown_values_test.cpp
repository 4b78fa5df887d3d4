// Lockdown's values as devices serve them: before StartSession only what identifies the device
// and lets a host pair, the rest refused; SetValue and RemoveValue in a session, on the few values
// a host may change, and what they change lasts for later connections.
#include <libimobiledevice/libimobiledevice.h>
#include <libimobiledevice/lockdown.h>

#include <optional>
#include <string>
#include <vector>

#include "sim_test_support.h"

namespace devicesim_test {
namespace {

// Drives the simulator's lockdown service through libimobiledevice and compares the result codes
// and values it gives. Each test gets a simulator holding the sample iPhone, then opens clients on
// it with or without a session. The tables run the same request over both kinds of client, so a
// differing answer can be put down to the session. Nodes handed out by the library go into an
// owner or are freed by hand, and the text is copied out before that happens. Device handles stay
// in the fixture because the clients use them.
constexpr const char* kLabel = "tarnwick-test";
constexpr const char* kInternational = "com.apple.international";
constexpr const char* kWireless = "com.apple.mobile.wireless_lockdown";

using PlistOwner = std::unique_ptr<void, decltype(&plist_free)>;

PlistOwner owned(plist_t node) { return PlistOwner(node, &plist_free); }

// Reads a borrowed node and leaves it with its owner. The library hands out an allocated copy of
// the string, hence the free. A null node and a node of another type both give nullopt, so a
// comparison with a literal fails cleanly when a key is missing.
std::optional<std::string> text_of(plist_t node) {
  if (!node || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
  char* raw = nullptr;
  plist_get_string_val(node, &raw);
  std::string text(raw);
  free(raw);
  return text;
}

class LockdownValuesTest : public SimulatorTest {
 protected:
  void SetUp() override { start({sample_iphone()}); }

  // A lockdown client of the sample iPhone, with a session (the handshake) or without one.
  LockdownPtr client(bool with_session) {
    // The checks here are EXPECT because gtest's ASSERT macros return without a value and do not
    // compile in a function that returns one.
    idevice_t raw_device = nullptr;
    EXPECT_EQ(idevice_new(&raw_device, kIphoneUdid), IDEVICE_E_SUCCESS);
    // Stored before the lockdown client is made, so the handle already has an owner when the
    // client starts to use it. Growth of the vector moves the owners, not the handles they point
    // to.
    devices_.emplace_back(raw_device);
    lockdownd_client_t raw = nullptr;
    const lockdownd_error_t opened =
        with_session ? lockdownd_client_new_with_handshake(raw_device, &raw, kLabel)
                     : lockdownd_client_new(raw_device, &raw, kLabel);
    EXPECT_EQ(opened, LOCKDOWN_E_SUCCESS);
    return LockdownPtr(raw);
  }

  std::optional<std::string> text_value(lockdownd_client_t lockdown, const char* domain,
                                        const char* key, lockdownd_error_t* result = nullptr) {
    plist_t value = nullptr;
    const lockdownd_error_t got = lockdownd_get_value(lockdown, domain, key, &value);
    if (result) *result = got;
    // The temporary owner lives to the end of the full expression, so the node is freed only after
    // text_of has copied its text. A refused request leaves value null and gives nullopt; pass
    // result to learn the code.
    return text_of(owned(value).get());
  }

  // Outlive the clients made on them, which the test bodies free first.
  std::vector<DevicePtr> devices_;
};

struct GetCase {
  const char* domain;
  const char* key;
  lockdownd_error_t without_session;
};

TEST_F(LockdownValuesTest, WithoutSessionOnlyIdentityValuesAreGiven) {
  const GetCase cases[] = {
      {nullptr, "DeviceName", LOCKDOWN_E_SUCCESS},
      {nullptr, "ProductType", LOCKDOWN_E_SUCCESS},
      {nullptr, "ProductVersion", LOCKDOWN_E_SUCCESS},
      {nullptr, "UniqueDeviceID", LOCKDOWN_E_SUCCESS},
      {nullptr, "WiFiAddress", LOCKDOWN_E_SUCCESS},
      // The device's own key, which a host pairs with, whatever its device file says.
      {nullptr, "DevicePublicKey", LOCKDOWN_E_SUCCESS},
      {nullptr, "SerialNumber", LOCKDOWN_E_GET_PROHIBITED},
      {nullptr, "InternationalMobileEquipmentIdentity", LOCKDOWN_E_GET_PROHIBITED},
      {"com.apple.mobile.battery", nullptr, LOCKDOWN_E_GET_PROHIBITED},
      {"com.apple.mobile.battery", "BatteryCurrentCapacity", LOCKDOWN_E_GET_PROHIBITED},
      {kInternational, "Language", LOCKDOWN_E_GET_PROHIBITED},
  };
  LockdownPtr plain = client(false);
  LockdownPtr session = client(true);
  for (const GetCase& c : cases) {
    // A std::string cannot be built from a null pointer, so the default domain and the
    // whole-domain request get names of their own.
    const std::string name =
        std::string(c.domain ? c.domain : "(default)") + " " + (c.key ? c.key : "(all)");
    plist_t value = nullptr;
    EXPECT_EQ(lockdownd_get_value(plain.get(), c.domain, c.key, &value), c.without_session) << name;
    EXPECT_EQ(value != nullptr, c.without_session == LOCKDOWN_E_SUCCESS) << name;
    plist_free(value);
    value = nullptr;
    const lockdownd_error_t in_session =
        lockdownd_get_value(session.get(), c.domain, c.key, &value);
    plist_free(value);
    // What was refused above must be readable here: SerialNumber gives GET_PROHIBITED without a
    // session and SUCCESS with one. That shows the value exists and the refusal came from the lack
    // of a session.
    EXPECT_EQ(in_session, c.without_session == LOCKDOWN_E_MISSING_VALUE ? LOCKDOWN_E_MISSING_VALUE
                                                                        : LOCKDOWN_E_SUCCESS)
        << name;
  }
}

TEST_F(LockdownValuesTest, WholeDefaultDomainWithoutSessionHoldsOnlyPublicValues) {
  LockdownPtr plain = client(false);
  plist_t raw = nullptr;
  ASSERT_EQ(lockdownd_get_value(plain.get(), nullptr, nullptr, &raw), LOCKDOWN_E_SUCCESS);
  PlistOwner values = owned(raw);
  ASSERT_EQ(plist_get_node_type(values.get()), PLIST_DICT);
  EXPECT_EQ(plist_dict_get_size(values.get()), 5u);  // the five the sample has of the six
  // Items fetched from a dictionary still belong to it, so they are not freed one by one; values
  // frees them all.
  EXPECT_EQ(text_of(plist_dict_get_item(values.get(), "ProductType")), "iPhone9,1");
  EXPECT_EQ(plist_dict_get_item(values.get(), "SerialNumber"), nullptr);
}

TEST_F(LockdownValuesTest, DeviceNameSetLastsForLaterConnections) {
  {
    // The inner block closes this client before the next connects, so the name has to be kept by
    // the device and not by the connection.
    LockdownPtr session = client(true);
    EXPECT_EQ(lockdownd_set_value(session.get(), nullptr, "DeviceName", plist_new_string("x")),
              LOCKDOWN_E_SUCCESS);
    EXPECT_EQ(text_value(session.get(), nullptr, "DeviceName"), "x");
  }
  LockdownPtr later = client(false);
  EXPECT_EQ(text_value(later.get(), nullptr, "DeviceName"), "x");
  plist_t raw = nullptr;
  ASSERT_EQ(lockdownd_get_value(later.get(), nullptr, nullptr, &raw), LOCKDOWN_E_SUCCESS);
  EXPECT_EQ(text_of(plist_dict_get_item(owned(raw).get(), "DeviceName")), "x");
}

struct ChangeCase {
  const char* domain;
  const char* key;
  // A function and not a node, because lockdownd_set_value takes over the node it is given and
  // each row sets twice, which needs a new node each time.
  plist_t (*value)();
  lockdownd_error_t set;
  lockdownd_error_t remove;
};

plist_t a_string() { return plist_new_string("en-AU"); }
plist_t a_boolean() { return plist_new_bool(1); }

TEST_F(LockdownValuesTest, OnlyWritableValuesChangeAndOnlyInASession) {
  // The rows share one device, so earlier ones leave their mark. The first EnableWifiConnections
  // row ends by removing the key, and the next still expects its removal to succeed: removing an
  // absent writable value is no error.
  const ChangeCase cases[] = {
      {nullptr, "DeviceName", a_string, LOCKDOWN_E_SUCCESS, LOCKDOWN_E_REMOVE_PROHIBITED},
      {kInternational, "Language", a_string, LOCKDOWN_E_SUCCESS, LOCKDOWN_E_SUCCESS},
      {kInternational, "Locale", a_string, LOCKDOWN_E_SUCCESS, LOCKDOWN_E_SUCCESS},
      {kWireless, "EnableWifiConnections", a_boolean, LOCKDOWN_E_SUCCESS, LOCKDOWN_E_SUCCESS},
      // The right key with a value of the wrong type.
      {kWireless, "EnableWifiConnections", a_string, LOCKDOWN_E_SET_PROHIBITED, LOCKDOWN_E_SUCCESS},
      {nullptr, "ProductType", a_string, LOCKDOWN_E_SET_PROHIBITED, LOCKDOWN_E_REMOVE_PROHIBITED},
      {nullptr, "UniqueDeviceID", a_string, LOCKDOWN_E_SET_PROHIBITED,
       LOCKDOWN_E_REMOVE_PROHIBITED},
      {"com.apple.mobile.battery", "BatteryCurrentCapacity", a_string, LOCKDOWN_E_SET_PROHIBITED,
       LOCKDOWN_E_REMOVE_PROHIBITED},
  };
  LockdownPtr plain = client(false);
  LockdownPtr session = client(true);
  for (const ChangeCase& c : cases) {
    const std::string name = std::string(c.domain ? c.domain : "(default)") + " " + c.key;
    // The session is checked before the key: even ProductType, which may not be written at all,
    // answers SESSION_INACTIVE here and not SET_PROHIBITED.
    EXPECT_EQ(lockdownd_set_value(plain.get(), c.domain, c.key, c.value()),
              LOCKDOWN_E_SESSION_INACTIVE)
        << name;
    EXPECT_EQ(lockdownd_remove_value(plain.get(), c.domain, c.key), LOCKDOWN_E_SESSION_INACTIVE)
        << name;
    EXPECT_EQ(lockdownd_set_value(session.get(), c.domain, c.key, c.value()), c.set) << name;
    EXPECT_EQ(lockdownd_remove_value(session.get(), c.domain, c.key), c.remove) << name;
    // Where removal is prohibited the value is still there, so MISSING_VALUE would be the wrong
    // thing to expect.
    if (c.remove != LOCKDOWN_E_SUCCESS) continue;
    lockdownd_error_t after_removal = LOCKDOWN_E_SUCCESS;
    text_value(session.get(), c.domain, c.key, &after_removal);
    EXPECT_EQ(after_removal, LOCKDOWN_E_MISSING_VALUE) << name;
  }
}

TEST_F(LockdownValuesTest, SetValueShowsInItsWholeDomain) {
  LockdownPtr session = client(true);
  ASSERT_EQ(lockdownd_set_value(session.get(), kInternational, "Language", a_string()),
            LOCKDOWN_E_SUCCESS);
  plist_t raw = nullptr;
  ASSERT_EQ(lockdownd_get_value(session.get(), kInternational, nullptr, &raw), LOCKDOWN_E_SUCCESS);
  PlistOwner domain = owned(raw);
  EXPECT_EQ(text_of(plist_dict_get_item(domain.get(), "Language")), "en-AU");
  // Locale keeps the sample's value: setting one key adds to the domain and does not replace it.
  EXPECT_EQ(text_of(plist_dict_get_item(domain.get(), "Locale")), "zh_CN");
}

}  // namespace
}  // namespace devicesim_test
