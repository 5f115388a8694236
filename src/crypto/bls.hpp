#pragma once
// BLS signatures as Ethereum uses them: public keys in G1, signatures in G2, the
// proof-of-possession ciphersuite BLS_SIG_BLS12381G2_XMD:SHA-256_SSWU_RO_POP_. Only
// verification is offered; it handles public data and is not constant time.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "crypto/bls_curve.hpp"

namespace tarvion::crypto::bls {

using PublicKeyBytes = std::array<std::uint8_t, 48>;
using SignatureBytes = std::array<std::uint8_t, 96>;

/// Domain separation tag of the ciphersuite.
inline constexpr std::string_view kSignatureDst = "BLS_SIG_BLS12381G2_XMD:SHA-256_SSWU_RO_POP_";

/// KeyValidate: the key decodes to a point of G1 other than the identity.
bool key_validate(const PublicKeyBytes& public_key);

/// Verify: the signature decodes to a point of G2 and e(pk, H(m)) == e(g1, sig).
bool verify(const PublicKeyBytes& public_key, std::span<const std::uint8_t> message, const SignatureBytes& signature);

/// FastAggregateVerify: every key is valid, there is at least one, and the signature
/// verifies against their sum.
bool fast_aggregate_verify(std::span<const PublicKeyBytes> public_keys, std::span<const std::uint8_t> message,
                           const SignatureBytes& signature);

/// AggregateVerify: message i is signed by key i; at least one pair, all keys valid.
bool aggregate_verify(std::span<const PublicKeyBytes> public_keys, std::span<const std::vector<std::uint8_t>> messages,
                      const SignatureBytes& signature);

/// Aggregate: the sum of the signatures; nullopt when there are none or one does not decode
/// to a point of G2.
std::optional<SignatureBytes> aggregate(std::span<const SignatureBytes> signatures);

/// A public key that passed KeyValidate, decoded once for repeated use.
class PublicKey {
 public:
  /// nullopt when the key fails KeyValidate.
  static std::optional<PublicKey> from_bytes(const PublicKeyBytes& bytes);

  const PublicKeyBytes& bytes() const { return bytes_; }
  const G1Affine& point() const { return point_; }

 private:
  PublicKey(const PublicKeyBytes& bytes, const G1Affine& point) : bytes_(bytes), point_(point) {}

  PublicKeyBytes bytes_;
  G1Affine point_;
};

/// FastAggregateVerify over keys decoded beforehand; false for an empty list.
bool fast_aggregate_verify(std::span<const PublicKey> public_keys, std::span<const std::uint8_t> message,
                           const SignatureBytes& signature);

/// A fixed list of keys (a sync committee) decoded once, verifying signatures made by any
/// subset of them. Immutable after construction, so it may be shared between threads.
class PublicKeySet {
 public:
  /// nullopt when any key fails KeyValidate. A large set is decoded on a few threads.
  static std::optional<PublicKeySet> from_bytes(std::span<const PublicKeyBytes> keys);

  std::size_t size() const { return keys_.size(); }
  const PublicKey& operator[](std::size_t index) const { return keys_[index]; }

  /// FastAggregateVerify by the keys whose flag is set. False when the flag count differs
  /// from size() or no flag is set.
  bool fast_aggregate_verify(const std::vector<bool>& participants, std::span<const std::uint8_t> message,
                             const SignatureBytes& signature) const;

 private:
  PublicKeySet(std::vector<PublicKey> keys, const G1& sum) : keys_(std::move(keys)), sum_(sum) {}

  std::vector<PublicKey> keys_;
  G1 sum_;  // of every key: a set signed by most members is the sum less the absent
};

}  // namespace tarvion::crypto::bls
