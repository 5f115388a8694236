/*
 * Checks BLS signatures by turning each question into a product of pairings that must equal one.
 * Encoded keys and signatures are decoded first, which includes the subgroup check, and any
 * failure there ends in false or nullopt. Checks over one shared message add the keys into a
 * single point and need two pairings however many signers there are, while distinct messages cost
 * one pairing each plus one for the signature. PublicKeySet moves the decoding and the full sum to
 * construction, so later checks add only the shorter side of the participant list.
 */
#include "crypto/bls.hpp"

#include <algorithm>
#include <system_error>
#include <thread>

#include "crypto/bls_pairing.hpp"
#include "crypto/hash_to_curve.hpp"

namespace tarvion::crypto::bls {

namespace {

// e(pk, H(m)) * e(-g1, sig) == 1.
bool verify_with_point(const G1Affine& public_key, std::span<const std::uint8_t> message,
                       const SignatureBytes& signature) {
  auto sig = decode_g2(signature);
  if (!sig) return false;
  // Negating the generator moves the signature's pairing to the same side as the key's, so one
  // product replaces the comparison of two pairings.
  G1Affine ps[2] = {public_key, -g1_generator()};
  G2Affine qs[2] = {hash_to_g2(message, kSignatureDst), *sig};
  return pairing_product_is_one(ps, qs);
}

G1 sum_points(std::span<const PublicKey> keys) {
  std::vector<G1Affine> points;
  points.reserve(keys.size());
  for (const auto& key : keys) points.push_back(key.point());
  return sum_affine(std::move(points));
}

}  // namespace

std::optional<PublicKey> PublicKey::from_bytes(const PublicKeyBytes& bytes) {
  auto point = decode_g1(bytes);
  // The identity decodes without error but pairs to one with everything, so as a key it would
  // accept the identity signature for any message.
  if (!point || point->infinity) return std::nullopt;
  return PublicKey(bytes, *point);
}

bool key_validate(const PublicKeyBytes& public_key) { return PublicKey::from_bytes(public_key).has_value(); }

bool verify(const PublicKeyBytes& public_key, std::span<const std::uint8_t> message, const SignatureBytes& signature) {
  auto key = PublicKey::from_bytes(public_key);
  return key && verify_with_point(key->point(), message, signature);
}

bool fast_aggregate_verify(std::span<const PublicKey> public_keys, std::span<const std::uint8_t> message,
                           const SignatureBytes& signature) {
  // The sum of no keys is the identity, which must not count as a key.
  if (public_keys.empty()) return false;
  return verify_with_point(sum_points(public_keys).to_affine(), message, signature);
}

bool fast_aggregate_verify(std::span<const PublicKeyBytes> public_keys, std::span<const std::uint8_t> message,
                           const SignatureBytes& signature) {
  std::vector<PublicKey> keys;
  keys.reserve(public_keys.size());
  for (const auto& bytes : public_keys) {
    auto key = PublicKey::from_bytes(bytes);
    if (!key) return false;
    keys.push_back(*key);
  }
  // The explicit span type selects the overload for decoded keys, which also turns away an empty
  // list.
  return fast_aggregate_verify(std::span<const PublicKey>(keys), message, signature);
}

bool aggregate_verify(std::span<const PublicKeyBytes> public_keys, std::span<const std::vector<std::uint8_t>> messages,
                      const SignatureBytes& signature) {
  // The equal sizes are what makes messages[i] valid in the loop below.
  if (public_keys.empty() || public_keys.size() != messages.size()) return false;
  auto sig = decode_g2(signature);
  if (!sig) return false;
  std::vector<G1Affine> ps;
  std::vector<G2Affine> qs;
  for (std::size_t i = 0; i < public_keys.size(); ++i) {
    auto key = PublicKey::from_bytes(public_keys[i]);
    if (!key) return false;
    ps.push_back(key->point());
    qs.push_back(hash_to_g2(messages[i], kSignatureDst));
  }
  // The signature closes the product: three signed messages give four pairs.
  ps.push_back(-g1_generator());
  qs.push_back(*sig);
  return pairing_product_is_one(ps, qs);
}

std::optional<SignatureBytes> aggregate(std::span<const SignatureBytes> signatures) {
  if (signatures.empty()) return std::nullopt;
  std::vector<G2Affine> points;
  points.reserve(signatures.size());
  for (const auto& bytes : signatures) {
    auto point = decode_g2(bytes);
    if (!point) return std::nullopt;
    points.push_back(*point);
  }
  return encode_g2(sum_affine(std::move(points)).to_affine());
}

std::optional<PublicKeySet> PublicKeySet::from_bytes(std::span<const PublicKeyBytes> keys) {
  // Decoding is a square root and a subgroup check per key, independent of the others: a
  // large set is split over a few threads.
  std::vector<std::optional<PublicKey>> slots(keys.size());
  // Ranges do not overlap, so threads write different slots without a lock. Stopping at a bad key
  // leaves its slot empty, which is enough for the collecting loop to reject the whole set.
  auto decode_range = [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      slots[i] = PublicKey::from_bytes(keys[i]);
      if (!slots[i]) return;
    }
  };
  constexpr std::size_t kKeysPerThread = 64;
  // One thread per started 64 keys, at most four: 100 keys ask for two, 512 for eight and get
  // four. hardware_concurrency() may report 0, hence the max; no keys gives 0 threads and takes
  // the serial branch, before the division by `threads`.
  std::size_t threads = std::min<std::size_t>(
      {4, std::max(1u, std::thread::hardware_concurrency()), (keys.size() + kKeysPerThread - 1) / kKeysPerThread});
  if (threads <= 1) {
    decode_range(0, keys.size());
  } else {
    std::vector<std::thread> workers;
    // Rounded up so that no key is left over: 130 keys on three threads give chunks of 44, 44 and
    // 42.
    std::size_t chunk = (keys.size() + threads - 1) / threads;
    for (std::size_t t = 1; t < threads; ++t) {
      std::size_t begin = t * chunk, end = std::min(keys.size(), (t + 1) * chunk);
      try {
        workers.emplace_back(decode_range, begin, end);
      } catch (const std::system_error&) {
        decode_range(begin, end);  // no thread to be had: this one does the part
      }
    }
    decode_range(0, chunk);
    // The workers hold references to `slots` and `keys`, so all must end before the results are
    // read.
    for (auto& worker : workers) worker.join();
  }
  std::vector<PublicKey> decoded;
  decoded.reserve(keys.size());
  for (auto& slot : slots) {
    if (!slot) return std::nullopt;
    decoded.push_back(*slot);
  }
  G1 sum = sum_points(decoded);
  return PublicKeySet(std::move(decoded), sum);
}

bool PublicKeySet::fast_aggregate_verify(const std::vector<bool>& participants, std::span<const std::uint8_t> message,
                                         const SignatureBytes& signature) const {
  if (participants.size() != keys_.size()) return false;
  std::size_t present = static_cast<std::size_t>(std::count(participants.begin(), participants.end(), true));
  if (present == 0) return false;
  // The sum of the present keys, or the sum of all less the absent ones, whichever is shorter.
  const bool most = 2 * present >= keys_.size();
  std::vector<G1Affine> points;
  for (std::size_t i = 0; i < keys_.size(); ++i) {
    // Picks the absent keys, negated, when `most` is set, else the present ones. With 500 of 512
    // present, 12 negated points are added to the stored sum instead of adding 500; at exactly
    // half, the absent side is used.
    if (participants[i] != most) points.push_back(most ? -keys_[i].point() : keys_[i].point());
  }
  G1 sum = sum_affine(std::move(points));
  if (most) sum += sum_;
  return verify_with_point(sum.to_affine(), message, signature);
}

}  // namespace tarvion::crypto::bls
