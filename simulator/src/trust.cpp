/*
 * Decides whether a host may pair with, validate against or open a session on a simulated device.
 * pair() checks the host's record, then the lock, then the dialog, and stores a Pairing under the
 * HostID; the refusal checks look that entry up, and start_session() makes it the one
 * session_pairing() hands to TLS. Apart from reset(), the record usbmuxd serves changes
 * independently of the pairings. After construction the public members take mutex_ and the private
 * helpers rely on it being held. Time is compared when a request arrives, so no timer runs.
 */
#include "trust.h"

#include <openssl/bio.h>
#include <openssl/pem.h>

#include "plist_io.h"

namespace devicesim {
namespace {

using Clock = std::chrono::steady_clock;

CertificatePtr certificate_of(plist_t record, const char* key) {
  plist_t node = plist_dict_get_item(record, key);
  if (!node || plist_get_node_type(node) != PLIST_DATA) return nullptr;
  uint64_t length = 0;
  const char* pem = plist_get_data_ptr(node, &length);
  // BIO_new_mem_buf takes an int length and treats a negative one as a request to use strlen, so
  // the size is bounded before the cast.
  if (!pem || length == 0 || length > INT32_MAX) return nullptr;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem, static_cast<int>(length)),
                                                BIO_free);
  if (!bio) return nullptr;
  return CertificatePtr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

// Shares the certificate instead of duplicating it: the added reference is the one the returned
// pointer gives up, so keys_ keeps its own.
CertificatePtr copy_certificate(X509* certificate) {
  X509_up_ref(certificate);
  return CertificatePtr(certificate);
}

std::chrono::duration<double> seconds(double count) { return std::chrono::duration<double>(count); }

}  // namespace

DeviceTrust::DeviceTrust(const TrustDescription& description,
                         std::shared_ptr<const PairCredentials> keys)
    : description_(description), keys_(std::move(keys)), attached_at_(Clock::now()) {
  restore();
}

void DeviceTrust::reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  restore();
}

// Leaves attached_at_ and escrow_bags_ alone: a reset does not restart the unlock timer, and
// escrow bag numbers go on counting.
void DeviceTrust::restore() {
  pairings_.clear();
  latest_session_.reset();
  dialog_ = Dialog::None;
  // usbmuxd holds the host's record from the start; whether the device still knows that host is
  // what Paired says.
  host_record_ = pair_record(*keys_, kDefaultHostId, kSystemBuid);
  if (!description_.paired) return;
  auto pairing = std::make_shared<Pairing>();
  pairing->host_id = kDefaultHostId;
  pairing->device_certificate = copy_certificate(keys_->device.certificate.get());
  pairing->root_certificate = copy_certificate(keys_->root.certificate.get());
  pairings_[kDefaultHostId] = std::move(pairing);
}

void DeviceTrust::attached() {
  std::lock_guard<std::mutex> lock(mutex_);
  attached_at_ = Clock::now();
}

// Needs mutex_ held. Without unlock_after_seconds a locked device stays locked; with 2.5 it counts
// as locked until 2.5 seconds after attached_at_.
bool DeviceTrust::locked_now() const {
  if (!description_.locked) return false;
  if (!description_.unlock_after_seconds) return true;
  return Clock::now() - attached_at_ < seconds(*description_.unlock_after_seconds);
}

std::optional<std::string> DeviceTrust::unknown_host_refusal() const {
  switch (dialog_) {
    case Dialog::Showing:
      return "PairingDialogResponsePending";
    case Dialog::Denied:
      return "UserDeniedPairing";
    case Dialog::None:
      break;
  }
  return "InvalidHostID";
}

std::optional<std::string> DeviceTrust::session_refusal(const std::string& host_id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // The pairing is checked before the lock, so an unknown host hears about the dialog or its
  // HostID even while the device is locked.
  if (!pairings_.count(host_id)) return unknown_host_refusal();
  if (locked_now()) return "PasswordProtected";
  return std::nullopt;
}

// Unlike session_refusal(), ignores the lock: a paired host validates on a locked device.
std::optional<std::string> DeviceTrust::validate_refusal(const std::string& host_id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!pairings_.count(host_id)) return unknown_host_refusal();
  return std::nullopt;
}

// The dialog stays up until the person answers; Don't Trust is remembered until the next Pair.
std::optional<std::string> DeviceTrust::answer_dialog() {
  // Only a Pair that finds no dialog showing starts the clock; repeats leave it running. With
  // dialog_after_seconds at 3, Pairs at 0 and 2 seconds are pending and one at 4 gets the
  // configured answer. With 0 the first Pair is answered at once.
  if (dialog_ != Dialog::Showing) {
    dialog_ = Dialog::Showing;
    dialog_shown_at_ = Clock::now();
  }
  const bool answered =
      Clock::now() - dialog_shown_at_ >= seconds(description_.dialog_after_seconds);
  if (!answered || description_.dialog == DialogAnswer::Ignore) {
    return "PairingDialogResponsePending";
  }
  if (description_.dialog == DialogAnswer::DontTrust) {
    dialog_ = Dialog::Denied;
    return "UserDeniedPairing";
  }
  dialog_ = Dialog::None;
  return std::nullopt;
}

std::optional<std::string> DeviceTrust::pair(plist_t record, std::string& escrow_bag) {
  auto host_id = dict_string(record, "HostID");
  auto pairing = std::make_shared<Pairing>();
  pairing->device_certificate = certificate_of(record, "DeviceCertificate");
  pairing->root_certificate = certificate_of(record, "RootCertificate");
  // The device serves TLS with the certificate the host made for its key: any other is no good.
  if (!host_id || host_id->empty() || !dict_string(record, "SystemBUID") ||
      !certificate_of(record, "HostCertificate") || !pairing->root_certificate ||
      !pairing->device_certificate ||
      EVP_PKEY_eq(X509_get0_pubkey(pairing->device_certificate.get()), keys_->device.key.get()) !=
          1) {
    return "InvalidPairRecord";
  }
  pairing->host_id = *host_id;
  // The record was checked first, so a malformed one is refused without raising the dialog or
  // replacing a pairing.
  std::lock_guard<std::mutex> lock(mutex_);
  if (locked_now()) return "PasswordProtected";
  // A host already paired skips the dialog and has its certificates replaced. A session started
  // earlier keeps the old Pairing through its shared pointer.
  if (!pairings_.count(*host_id)) {
    if (auto refusal = answer_dialog()) return refusal;
  }
  pairings_[*host_id] = std::move(pairing);
  escrow_bag = "SIM-ESCROW-BAG-" + std::to_string(++escrow_bags_);
  return std::nullopt;
}

std::optional<std::string> DeviceTrust::unpair(const std::string& host_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (pairings_.erase(host_id) == 0) return "InvalidHostID";
  // Otherwise session_pairing() would go on handing out the removed host's certificates.
  if (latest_session_ && latest_session_->host_id == host_id) latest_session_.reset();
  return std::nullopt;
}

std::shared_ptr<const Pairing> DeviceTrust::start_session(const std::string& host_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = pairings_.find(host_id);
  if (found == pairings_.end()) return nullptr;
  latest_session_ = found->second;
  return latest_session_;
}

std::shared_ptr<const Pairing> DeviceTrust::session_pairing() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (latest_session_) return latest_session_;
  // A service tunnel before any session (tests that start services by port) uses the first.
  return pairings_.empty() ? nullptr : pairings_.begin()->second;
}

// Hands out a copy, so the caller can serialize it after the mutex is released while another
// connection replaces or deletes the record.
PlistPtr DeviceTrust::host_record() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return copy_plist(host_record_.get());
}

void DeviceTrust::save_host_record(PlistPtr record) {
  std::lock_guard<std::mutex> lock(mutex_);
  host_record_ = std::move(record);
}

bool DeviceTrust::delete_host_record() {
  std::lock_guard<std::mutex> lock(mutex_);
  const bool had = host_record_ != nullptr;
  host_record_.reset();
  return had;
}

}  // namespace devicesim
