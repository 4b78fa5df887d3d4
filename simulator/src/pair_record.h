// The keys and certificates of a pairing, made at run time: a host's root (its own authority), the
// host's certificate and the device's certificate, both signed by the root. usbmuxd hands them out
// in the pair record; the device serves TLS with its own.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "devicesim/devicesim.h"

namespace devicesim {

struct EvpKeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, EvpKeyFree>;
struct X509Free {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
using CertificatePtr = std::unique_ptr<X509, X509Free>;

struct Credential {
  KeyPtr key;
  CertificatePtr certificate;
  std::string key_pem;  // "RSA PRIVATE KEY": the client reads the root key as PKCS#1 RSA
  std::string certificate_pem;
};

struct PairCredentials {
  Credential root;
  Credential host;
  Credential device;
  // What lockdown answers GetValue DevicePublicKey with: the device key's public half, PKCS#1 PEM
  // ("RSA PUBLIC KEY"), which the client reads to make the device certificate of a new pairing.
  std::string device_public_key_pem;
};

// The host of the record usbmuxd holds from the start, and the host system's BUID.
constexpr const char* kDefaultHostId = "5D1C0A7E-51A1-4E0B-9B1D-00000000A057";
constexpr const char* kSystemBuid = "5D1C0A7E-51A1-4E0B-9B1D-0000000000B1";

// One set per process, made on the first call. Making RSA keys costs tens of milliseconds, and
// seconds under valgrind, so every Simulator of a process shares them, as devices paired with one
// host share its root. Call it before starting connection threads (the Simulator's constructor
// does), so they only ever read the finished set.
std::shared_ptr<const PairCredentials> pair_credentials();

// The record usbmuxd answers ReadPairRecord with (the PairRecordData plist, before encoding).
PlistPtr pair_record(const PairCredentials& credentials, const std::string& host_id,
                     const std::string& system_buid);

}  // namespace devicesim
