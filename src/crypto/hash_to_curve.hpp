#pragma once
// Hashing to BLS12-381 G2 (RFC 9380, suite BLS12381G2_XMD:SHA-256_SSWU_RO_).

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "crypto/bls_curve.hpp"
#include "crypto/bls_field.hpp"

namespace tarvion::crypto::bls {

/// expand_message_xmd with SHA-256 (RFC 9380 section 5.3.1). False when the destination
/// tag is longer than 255 bytes or `out` is longer than 8160 bytes.
bool expand_message_xmd(std::span<const std::uint8_t> message, std::string_view dst, std::span<std::uint8_t> out);

/// hash_to_field with count 2 over Fp2 (L = 64).
std::array<Fp2, 2> hash_to_field_fp2(std::span<const std::uint8_t> message, std::string_view dst);

/// Simplified SWU onto E2': y^2 = x^3 + 240i*x + 1012(1 + i).
G2Affine map_to_curve_sswu(const Fp2& u);

/// The 3-isogeny E2' -> E2.
G2 iso_map(const G2Affine& p);

/// Multiplication by h_eff through psi (RFC 9380 appendix G.3).
G2 clear_cofactor(const G2& p);

/// hash_to_curve; the destination tag is at most 255 bytes.
G2Affine hash_to_g2(std::span<const std::uint8_t> message, std::string_view dst);

}  // namespace tarvion::crypto::bls
