#include "pair_record.h"

#include <openssl/bio.h>
#include <openssl/encoder.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <stdexcept>

#include "plist_io.h"

namespace devicesim {
namespace {

// What devices of the time used for their own keys. Every TLS handshake signs with two of them,
// and under valgrind a 2048-bit signature costs seconds; this client's TLS accepts 1024 bits.
constexpr int kKeyBits = 1024;
constexpr long kValiditySeconds = 10L * 365 * 24 * 60 * 60;

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

[[noreturn]] void fail(const char* what) {
  throw std::runtime_error(std::string("pair record credentials: ") + what);
}

std::string drain(BIO* bio) {
  char* data = nullptr;
  long length = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(length));
}

std::string key_pem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || !PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr, nullptr, 0, nullptr,
                                                    nullptr)) {
    fail("cannot write a key");
  }
  return drain(bio.get());
}

std::string certificate_pem(X509* certificate) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || !PEM_write_bio_X509(bio.get(), certificate)) fail("cannot write a certificate");
  return drain(bio.get());
}

void add_extension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  if (!extension) fail("cannot make an extension");
  const int added = X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
  if (!added) fail("cannot add an extension");
}

// issuer null: self-signed, as the host's root is.
Credential make_credential(long serial, const char* common_name, const Credential* issuer) {
  Credential made;
  made.key.reset(EVP_RSA_gen(kKeyBits));
  made.certificate.reset(X509_new());
  X509* certificate = made.certificate.get();
  if (!made.key || !certificate) fail("cannot make a key");
  X509_set_version(certificate, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate), serial);
  // A day back, so clocks a little behind still see it valid.
  X509_gmtime_adj(X509_getm_notBefore(certificate), -24L * 60 * 60);
  X509_gmtime_adj(X509_getm_notAfter(certificate), kValiditySeconds);
  X509_set_pubkey(certificate, made.key.get());
  X509_NAME* name = X509_get_subject_name(certificate);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509* issuer_certificate = issuer ? issuer->certificate.get() : certificate;
  X509_set_issuer_name(certificate, X509_get_subject_name(issuer_certificate));
  add_extension(certificate, issuer_certificate, NID_basic_constraints,
                issuer ? "critical,CA:FALSE" : "critical,CA:TRUE");
  add_extension(certificate, issuer_certificate, NID_subject_key_identifier, "hash");
  EVP_PKEY* signer = issuer ? issuer->key.get() : made.key.get();
  if (!X509_sign(certificate, signer, EVP_sha256())) fail("cannot sign a certificate");
  made.key_pem = key_pem(made.key.get());
  made.certificate_pem = certificate_pem(certificate);
  return made;
}

std::string public_key_pem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  OSSL_ENCODER_CTX* encoder =
      OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_PUBLIC_KEY, "PEM", "type-specific", nullptr);
  const bool written = bio && encoder && OSSL_ENCODER_to_bio(encoder, bio.get()) == 1;
  OSSL_ENCODER_CTX_free(encoder);
  if (!written) fail("cannot write the device public key");
  return drain(bio.get());
}

std::shared_ptr<const PairCredentials> make_pair_credentials() {
  auto credentials = std::make_shared<PairCredentials>();
  credentials->root = make_credential(1, "Root Certification Authority", nullptr);
  credentials->host = make_credential(2, "Host", &credentials->root);
  credentials->device = make_credential(3, "Device", &credentials->root);
  credentials->device_public_key_pem = public_key_pem(credentials->device.key.get());
  return credentials;
}

}  // namespace

std::shared_ptr<const PairCredentials> pair_credentials() {
  static const std::shared_ptr<const PairCredentials> credentials = make_pair_credentials();
  return credentials;
}

PlistPtr pair_record(const PairCredentials& credentials, const std::string& host_id,
                     const std::string& system_buid) {
  // The keys a real pair record holds. This client reads HostID, and the root certificate and
  // key once TLS starts; GnuTLS builds would read the host pair instead.
  return DictBuilder()
      .data("DeviceCertificate", credentials.device.certificate_pem)
      .data("HostCertificate", credentials.host.certificate_pem)
      .string("HostID", host_id)
      .data("HostPrivateKey", credentials.host.key_pem)
      .data("RootCertificate", credentials.root.certificate_pem)
      .data("RootPrivateKey", credentials.root.key_pem)
      .string("SystemBUID", system_buid)
      .build();
}

}  // namespace devicesim
