// Whom the device trusts, and the host's pair records that usbmuxd keeps for it: the pairings the
// device made (each a host's HostID with the device certificate and root the host generated), the
// lock and its timer, and the Trust dialog that a Pair request raises, answered as the device
// file says. One per device, shared by its connections; every member guards itself.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "devicesim/devicesim.h"
#include "pair_record.h"

namespace devicesim {

// What a TLS session of the device serves and expects: the device certificate of one pairing
// with the device's own key, and that pairing's root, which the client presents.
struct Pairing {
  std::string host_id;
  CertificatePtr device_certificate;
  CertificatePtr root_certificate;
};

class DeviceTrust {
 public:
  DeviceTrust(const TrustDescription& description, std::shared_ptr<const PairCredentials> keys);

  // Starts the unlock timer again: the device was attached (the Simulator started).
  void attached();
  // Back to what the device file says: the pairings, the dialog and usbmuxd's record.
  void reset();

  // The lockdown Error string that refuses each request of a host, or none. A host the device
  // has no pairing for learns where the dialog stands (pending, denied) or InvalidHostID.
  std::optional<std::string> session_refusal(const std::string& host_id) const;
  std::optional<std::string> validate_refusal(const std::string& host_id) const;
  // Pair with the record the host generated: raises the dialog, and pairs once the person
  // answered Trust. escrow_bag is filled on success.
  std::optional<std::string> pair(plist_t record, std::string& escrow_bag);
  std::optional<std::string> unpair(const std::string& host_id);

  // The pairing a session of host_id runs TLS with; null for a host without one. Service tunnels
  // use the pairing of the device's latest session.
  std::shared_ptr<const Pairing> start_session(const std::string& host_id);
  std::shared_ptr<const Pairing> session_pairing() const;

  // usbmuxd's pair record of the device (PairRecordData before encoding); null: none.
  PlistPtr host_record() const;
  void save_host_record(PlistPtr record);
  bool delete_host_record();

 private:
  enum class Dialog { None, Showing, Denied };
  void restore();  // with the mutex held, or before any other thread sees the object
  bool locked_now() const;
  std::optional<std::string> unknown_host_refusal() const;
  std::optional<std::string> answer_dialog();

  mutable std::mutex mutex_;
  const TrustDescription description_;
  const std::shared_ptr<const PairCredentials> keys_;
  std::chrono::steady_clock::time_point attached_at_;
  std::map<std::string, std::shared_ptr<const Pairing>> pairings_;
  std::shared_ptr<const Pairing> latest_session_;
  Dialog dialog_ = Dialog::None;
  std::chrono::steady_clock::time_point dialog_shown_at_;
  PlistPtr host_record_;
  uint64_t escrow_bags_ = 0;
};

}  // namespace devicesim
