#pragma once
// X.509 on OpenSSL 3: P-256 keys, certificates built field by field from a profile,
// DER and PKCS #8 conversions. Bytes in, bytes out; no files, no Asio.

#include "platform/bytes.hpp"
#include "platform/report.hpp"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarvion::x509 {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

/// The texts of OpenSSL's error queue (drained), "; "-joined, or `fallback` when empty.
std::string take_openssl_errors(std::string_view fallback = "unknown OpenSSL error");

/// A fresh ECDSA key on NIST P-256 from OpenSSL's CSPRNG.
Result<Key> generate_p256_key();
/// The private key as PKCS #8 PrivateKeyInfo DER.
Result<Bytes> private_key_to_pkcs8(EVP_PKEY* key);
/// A PKCS #8 PrivateKeyInfo DER; only P-256 EC keys are accepted.
Result<Key> p256_key_from_pkcs8(ByteView der);

Result<Bytes> certificate_to_der(X509* cert);
/// Exactly one DER certificate, nothing after it.
Result<Cert> certificate_from_der(ByteView der);

/// RFC 7093 method 1: the leftmost 160 bits of SHA-256 over the subjectPublicKey bits.
Result<Bytes> key_identifier(EVP_PKEY* key);

/// Key usage bits (RFC 5280 4.2.1.3), by their bit number.
enum KeyUsage : unsigned {
  kDigitalSignature = 1u << 0,
  kKeyCertSign = 1u << 5,
  kCrlSign = 1u << 6,
};

/// What goes into one certificate. Extensions are written in this order, each only when
/// set: authority key identifier (keyIdentifier only), subject alternative names (DNS),
/// key usage (critical), extended key usage serverAuth, name constraints (at most one
/// permitted DNS subtree, then the excluded iPAddress subtrees, critical), subject key
/// identifier (RFC 7093 method 1), basic constraints (critical).
struct Profile {
  std::uint64_t serial = 1;
  /// Single-attribute RDNs in order, each value a UTF8String: {NID_countryName, "US"}, ...
  std::vector<std::pair<int, std::string>> subject;
  /// "YYYYMMDDHHMMSSZ"; UTCTime up to 2049, GeneralizedTime after (RFC 5280 4.1.2.5).
  std::string not_before;
  std::string not_after;
  std::optional<Bytes> authority_key_id;
  std::vector<std::string> dns_names;
  unsigned key_usage = 0;
  bool server_auth = false;
  std::optional<std::string> permitted_dns_subtree;
  /// Each an iPAddress subtree (RFC 5280 4.2.1.10): the address then the mask, 8 bytes for
  /// IPv4 and 32 for IPv6; all zero excludes every address of that family.
  std::vector<Bytes> excluded_ip_subtrees;
  bool ca = false;
  std::optional<long> path_length;
};

/// Builds a version 3 certificate for `subject_key` and signs it with `signer_key`
/// (ECDSA with SHA-256). `issuer` null: self-issued (the issuer is the subject).
/// Failures of building and signing are told apart by the stage.
struct BuildError {
  enum class Stage { build, sign } stage;
  Report report;
};
tl::expected<Cert, BuildError> issue(const Profile& profile, EVP_PKEY* subject_key, const X509_NAME* issuer,
                                     EVP_PKEY* signer_key);

/// Whether `key` is the private half of the certificate's public key.
bool key_matches(X509* cert, EVP_PKEY* key);

}  // namespace tarvion::x509
