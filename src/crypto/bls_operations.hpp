#pragma once
// The BLS12-381 curve operations of the interpreter's precompiles 0x0b-0x11 on our BLS code:
// points as uncompressed coordinates of 64 bytes each (48-byte big-endian values behind 16
// zero bytes, x before y, an Fp2 element c0 before c1), the identity as all zeros.

#include "crypto/bls_curve.hpp"
#include "crypto/stop.hpp"
#include "platform/bytes.hpp"

#include <array>
#include <cstdint>

namespace tarvion::crypto {

/// A big-endian 256-bit scalar as little-endian 64-bit limbs.
std::array<std::uint64_t, 4> scalar_limbs(const std::uint8_t* be32);

/// The operation at address `n` on an input of the length the interpreter checked; false
/// when the input is refused (a value not below p, nonzero padding, a point off the curve,
/// a point outside the subgroup for the multi-scalar products and the pairing). The
/// multi-scalar products and the pairing read `stop` between their steps (see stop.hpp).
bool run_bls12_operation(unsigned n, ByteView input, Bytes& output, const Stop& stop = {});

namespace bls {
/// The simplified SWU map onto the 11-isogenous curve, the isogeny to E and the cofactor
/// clearing by h_eff = 1 - x (RFC 9380 section 8.8.1 without hashing).
G1 map_fp_to_g1(const Fp& u);
/// The same for G2 (section 8.8.2).
G2 map_fp2_to_g2(const Fp2& u);
}  // namespace bls

}  // namespace tarvion::crypto
