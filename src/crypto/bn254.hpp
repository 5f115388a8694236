#pragma once
// The alt_bn128 (bn254) curve of EIP-196/EIP-197: its base field Fp in Montgomery form on
// four 64-bit limbs, the tower Fp2 = Fp[u]/(u^2 + 1), Fp6 = Fp2[v]/(v^3 - (9 + u)),
// Fp12 = Fp6[w]/(w^2 - v), the groups G1 over Fp and G2 over Fp2 (the sextic twist), and
// a pairing check on the optimal ate pairing. Public data only: nothing here is constant time.

#include "crypto/stop.hpp"
#include "platform/bytes.hpp"

#include <array>
#include <cstdint>
#include <optional>

namespace tarvion::crypto::bn254 {

struct Fp {
  std::array<std::uint64_t, 4> v{};  // Montgomery form, fully reduced
  bool operator==(const Fp&) const = default;
};

/// A big-endian 32-byte integer as a field element; nullopt when it is not below p.
std::optional<Fp> fp_from_bytes(const std::uint8_t* be32);
void fp_to_bytes(const Fp& a, std::uint8_t* be32);

struct G1 {
  Fp x, y;
  bool infinity = true;
};

/// Reads 64 bytes (x, y); (0, 0) is the point at infinity. nullopt when a coordinate is
/// not below p or the point is not on the curve.
std::optional<G1> g1_from_bytes(const std::uint8_t* in);
void g1_to_bytes(const G1& p, std::uint8_t* out);
G1 g1_add(const G1& a, const G1& b);
/// k * p for a 32-byte big-endian scalar.
G1 g1_mul(const G1& p, const std::uint8_t* scalar_be32);

/// True when the product of the pairings of the pairs is one. nullopt when a point is
/// off its curve or a G2 point is outside the subgroup of order r. `input` holds
/// 192-byte pairs: G1 (x, y), then G2 (x.imaginary, x.real, y.imaginary, y.real). Reads
/// `stop` between the pairs' checks and the Miller loop's steps (see stop.hpp).
std::optional<bool> pairing_check(ByteView input, const Stop& stop = {});

}  // namespace tarvion::crypto::bn254
