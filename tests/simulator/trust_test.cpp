// The device's trust states through the stack's public lockdown calls: what a locked device, a
// device that lost the host's pairing, and each answer to the Trust dialog look like to the
// client, and a pairing made with lockdownd_pair that the next session's TLS runs on.
#include <libimobiledevice/libimobiledevice.h>
#include <libimobiledevice/lockdown.h>
#include <usbmuxd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "sim_test_support.h"

namespace devicesim_test {
namespace {

using devicesim::DeviceDescription;
using devicesim::DialogAnswer;
using devicesim::TrustDescription;
using Clock = std::chrono::steady_clock;

constexpr const char* kLabel = "tarnwick-test";

DeviceDescription iphone_with(const TrustDescription& trust) {
  DeviceDescription device = sample_iphone();
  device.trust = trust;
  return device;
}

TrustDescription unpaired(DialogAnswer answer, double after_seconds = 0) {
  TrustDescription trust;
  trust.paired = false;
  trust.dialog = answer;
  trust.dialog_after_seconds = after_seconds;
  return trust;
}

TrustDescription locked(std::optional<double> unlock_after = std::nullopt) {
  TrustDescription trust;
  trust.locked = true;
  trust.unlock_after_seconds = unlock_after;
  return trust;
}

int count_of(const std::vector<std::string>& names, const std::string& name) {
  return static_cast<int>(std::count(names.begin(), names.end(), name));
}

class TrustTest : public SimulatorTest {
 protected:
  DevicePtr device() {
    idevice_t raw = nullptr;
    EXPECT_EQ(idevice_new(&raw, device_udid_), IDEVICE_E_SUCCESS);
    return DevicePtr(raw);
  }
  lockdownd_error_t handshake() {
    DevicePtr attached = device();
    lockdownd_client_t raw = nullptr;
    lockdownd_error_t result = lockdownd_client_new_with_handshake(attached.get(), &raw, kLabel);
    LockdownPtr client(raw);
    return result;
  }
  // One call on a client without the handshake, which never pairs by itself.
  lockdownd_error_t plain(const std::function<lockdownd_error_t(lockdownd_client_t)>& call) {
    DevicePtr attached = device();
    lockdownd_client_t raw = nullptr;
    EXPECT_EQ(lockdownd_client_new(attached.get(), &raw, kLabel), LOCKDOWN_E_SUCCESS);
    LockdownPtr client(raw);
    return client ? call(client.get()) : LOCKDOWN_E_MUX_ERROR;
  }
  lockdownd_error_t pair() {
    return plain([](lockdownd_client_t client) { return lockdownd_pair(client, nullptr); });
  }
  lockdownd_error_t validate() {
    return plain(
        [](lockdownd_client_t client) { return lockdownd_validate_pair(client, nullptr); });
  }
  lockdownd_error_t unpair() {
    return plain([](lockdownd_client_t client) { return lockdownd_unpair(client, nullptr); });
  }
  // Repeats call while it gives `waiting`, for at most a few seconds.
  lockdownd_error_t until_not(lockdownd_error_t waiting,
                              const std::function<lockdownd_error_t()>& call) {
    const auto give_up = Clock::now() + std::chrono::seconds(5);
    lockdownd_error_t result = call();
    while (result == waiting && Clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      result = call();
    }
    return result;
  }
  std::vector<std::string> lockdown_requests() {
    return request_names(sim().transcript(), "lockdown");
  }
  std::vector<std::string> usbmuxd_requests() {
    return request_names(sim().transcript(), "usbmuxd");
  }
  bool host_has_record() {
    char* record = nullptr;
    uint32_t size = 0;
    const int result = usbmuxd_read_pair_record(device_udid_, &record, &size);
    free(record);
    return result >= 0 && size > 0;
  }

  const char* device_udid_ = kIphoneUdid;
};

struct SessionCase {
  const char* name;
  TrustDescription trust;
  lockdownd_error_t handshake;
  lockdownd_error_t validate_pair;
};

TEST_F(TrustTest, EachStateRefusesTheSessionAsDevicesDo) {
  const SessionCase cases[] = {
      {"no Trust key", TrustDescription{}, LOCKDOWN_E_SUCCESS, LOCKDOWN_E_SUCCESS},
      {"locked", locked(), LOCKDOWN_E_PASSWORD_PROTECTED, LOCKDOWN_E_SUCCESS},
      {"pairing lost", unpaired(DialogAnswer::Trust), LOCKDOWN_E_INVALID_HOST_ID,
       LOCKDOWN_E_INVALID_HOST_ID},
  };
  for (const SessionCase& state : cases) {
    SCOPED_TRACE(state.name);
    start({iphone_with(state.trust)});
    EXPECT_EQ(handshake(), state.handshake);
    EXPECT_EQ(validate(), state.validate_pair);
    // Neither the handshake of a known record nor ValidatePair raises the dialog.
    EXPECT_EQ(count_of(lockdown_requests(), "Pair"), 0) << describe(sim().transcript());
    TearDown();
  }
}

TEST_F(TrustTest, LockedDeviceUnlocksAfterItsTime) {
  start({iphone_with(locked(0.3))});
  EXPECT_EQ(handshake(), LOCKDOWN_E_PASSWORD_PROTECTED);
  EXPECT_EQ(until_not(LOCKDOWN_E_PASSWORD_PROTECTED, [&] { return handshake(); }),
            LOCKDOWN_E_SUCCESS);
}

TEST_F(TrustTest, StartSessionNamesTheHostsState) {
  start({iphone_with(unpaired(DialogAnswer::Trust))});
  const lockdownd_error_t refused = plain([](lockdownd_client_t client) {
    return lockdownd_start_session(client, "5D1C0A7E-51A1-4E0B-9B1D-00000000A057", nullptr,
                                   nullptr);
  });
  EXPECT_EQ(refused, LOCKDOWN_E_INVALID_HOST_ID);
  const lockdownd_error_t stranger = plain([](lockdownd_client_t client) {
    return lockdownd_start_session(client, "00000000-0000-0000-0000-000000000000", nullptr,
                                   nullptr);
  });
  EXPECT_EQ(stranger, LOCKDOWN_E_INVALID_HOST_ID);
}

struct DialogCase {
  const char* name;
  TrustDescription trust;
  lockdownd_error_t first_pair;
  lockdownd_error_t settled_pair;  // after polling while pending
  lockdownd_error_t handshake_after;
};

TEST_F(TrustTest, PairAnswersAsThePersonDoes) {
  const DialogCase cases[] = {
      {"trusted at once", unpaired(DialogAnswer::Trust), LOCKDOWN_E_SUCCESS, LOCKDOWN_E_SUCCESS,
       LOCKDOWN_E_SUCCESS},
      {"trusted after a while", unpaired(DialogAnswer::Trust, 0.3),
       LOCKDOWN_E_PAIRING_DIALOG_RESPONSE_PENDING, LOCKDOWN_E_SUCCESS, LOCKDOWN_E_SUCCESS},
      {"denied", unpaired(DialogAnswer::DontTrust), LOCKDOWN_E_USER_DENIED_PAIRING,
       LOCKDOWN_E_USER_DENIED_PAIRING, LOCKDOWN_E_USER_DENIED_PAIRING},
      {"ignored", unpaired(DialogAnswer::Ignore), LOCKDOWN_E_PAIRING_DIALOG_RESPONSE_PENDING,
       LOCKDOWN_E_PAIRING_DIALOG_RESPONSE_PENDING, LOCKDOWN_E_PAIRING_DIALOG_RESPONSE_PENDING},
  };
  for (const DialogCase& dialog : cases) {
    SCOPED_TRACE(dialog.name);
    start({iphone_with(dialog.trust)});
    EXPECT_EQ(pair(), dialog.first_pair);
    if (dialog.first_pair == LOCKDOWN_E_PAIRING_DIALOG_RESPONSE_PENDING &&
        dialog.settled_pair != dialog.first_pair) {
      EXPECT_EQ(until_not(LOCKDOWN_E_PAIRING_DIALOG_RESPONSE_PENDING, [&] { return pair(); }),
                dialog.settled_pair);
    }
    // The stack saves the record itself once the device paired, and only then.
    EXPECT_EQ(count_of(usbmuxd_requests(), "SavePairRecord"),
              dialog.settled_pair == LOCKDOWN_E_SUCCESS ? 1 : 0)
        << describe(sim().transcript());
    // The session's TLS runs on the new pairing's device certificate.
    EXPECT_EQ(handshake(), dialog.handshake_after);
    TearDown();
  }
}

TEST_F(TrustTest, NewPairingServesProperties) {
  start({iphone_with(unpaired(DialogAnswer::Trust))});
  ASSERT_EQ(pair(), LOCKDOWN_E_SUCCESS);
  EXPECT_EQ(validate(), LOCKDOWN_E_SUCCESS);
  DevicePtr attached = device();
  lockdownd_client_t raw = nullptr;
  ASSERT_EQ(lockdownd_client_new_with_handshake(attached.get(), &raw, kLabel), LOCKDOWN_E_SUCCESS);
  LockdownPtr client(raw);
  plist_t value = nullptr;
  EXPECT_EQ(lockdownd_get_value(client.get(), nullptr, "DeviceName", &value), LOCKDOWN_E_SUCCESS);
  EXPECT_NE(value, nullptr);
  plist_free(value);
}

TEST_F(TrustTest, LockedDeviceRefusesToPair) {
  TrustDescription trust = unpaired(DialogAnswer::Trust);
  trust.locked = true;
  start({iphone_with(trust)});
  EXPECT_EQ(pair(), LOCKDOWN_E_PASSWORD_PROTECTED);
  EXPECT_EQ(count_of(usbmuxd_requests(), "SavePairRecord"), 0);
}

TEST_F(TrustTest, UnpairForgetsOnBothSidesAndTheHandshakePairsAgain) {
  start({sample_iphone()});
  EXPECT_TRUE(host_has_record());
  EXPECT_EQ(unpair(), LOCKDOWN_E_SUCCESS);
  EXPECT_EQ(count_of(usbmuxd_requests(), "DeletePairRecord"), 1) << describe(sim().transcript());
  EXPECT_FALSE(host_has_record());
  EXPECT_EQ(unpair(), LOCKDOWN_E_INVALID_HOST_ID);
  // Without a record the handshake pairs by itself (the device's dialog answers Trust).
  sim().clear_transcript();
  EXPECT_EQ(handshake(), LOCKDOWN_E_SUCCESS);
  EXPECT_EQ(count_of(lockdown_requests(), "Pair"), 1) << describe(sim().transcript());
  EXPECT_TRUE(host_has_record());
}

TEST_F(TrustTest, DevicePublicKeyIsThePemOfTheDevicesKey) {
  start({sample_iphone()});
  plist_t value = nullptr;
  EXPECT_EQ(plain([&](lockdownd_client_t client) {
              return lockdownd_get_value(client, nullptr, "DevicePublicKey", &value);
            }),
            LOCKDOWN_E_SUCCESS);
  ASSERT_NE(value, nullptr);
  ASSERT_EQ(plist_get_node_type(value), PLIST_DATA);
  uint64_t length = 0;
  const char* pem = plist_get_data_ptr(value, &length);
  EXPECT_EQ(std::string(pem, length).rfind("-----BEGIN RSA PUBLIC KEY-----", 0), 0u);
  plist_free(value);
}

}  // namespace
}  // namespace devicesim_test
