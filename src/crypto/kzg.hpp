#pragma once
// KZG opening checks (EIP-4844 point evaluation) on our BLS12-381 code, with [s]G2 of
// the mainnet KZG ceremony (g2_monomial[1] of its trusted setup) compiled in.

#include <cstdint>

namespace tarvion::crypto {

/// [s]G2 of the ceremony, compressed, as hex.
extern const char* const kKzgSetupG2;

/// e(C - [y]G1, -G2) * e(proof, [s - z]G2) == 1 for compressed G1 points (subgroup
/// checked) and big-endian scalars below the BLS12-381 order.
bool verify_kzg_proof(const std::uint8_t* commitment48, const std::uint8_t* z32, const std::uint8_t* y32,
                      const std::uint8_t* proof48);

}  // namespace tarvion::crypto
