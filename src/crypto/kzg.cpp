/*
 * Checks a KZG opening proof, the claim that a committed polynomial takes the value y at z, with
 * one product of two pairings. Both points and the setup point are decoded first, and a failure in
 * any of them returns false before the scalar multiplications.
 */
#include "crypto/kzg.hpp"

#include "crypto/bls_curve.hpp"
#include "crypto/bls_operations.hpp"
#include "crypto/bls_pairing.hpp"
#include "platform/text.hpp"

#include <array>
#include <optional>
#include <span>

namespace tarvion::crypto {

namespace {

std::optional<bls::G2Affine> decode_hex_g2(std::string_view hex) {
  const auto bytes = text::decode_hex(hex);
  if (!bytes || bytes->size() != 96) return std::nullopt;
  return bls::decode_g2(std::span<const std::uint8_t, 96>(bytes->data(), 96));
}

}  // namespace

const char* const kKzgSetupG2 =
    "b5bfd7dd8cdeb128843bc287230af38926187075cbfbefa81009a2ce615ac53d2914e5870cb452d2afaaab24f3499f72"
    "185cbfee53492714734429b7b38608e23926c911cceceac9a36851477ba4c60b087041de621000edc98edada20c1def2";

bool verify_kzg_proof(const std::uint8_t* commitment48, const std::uint8_t* z32, const std::uint8_t* y32,
                      const std::uint8_t* proof48) {
  const auto c = bls::decode_g1(std::span<const std::uint8_t, 48>(commitment48, 48));
  const auto pi = bls::decode_g1(std::span<const std::uint8_t, 48>(proof48, 48));
  // Decoded on the first call and kept for later ones.
  static const std::optional<bls::G2Affine> setup = decode_hex_g2(kKzgSetupG2);
  if (!c || !pi || !setup) return false;
  const auto y_limbs = scalar_limbs(y32);
  const auto z_limbs = scalar_limbs(z32);
  const bls::G1 y_g1 = bls::multiply<bls::Fp>(bls::g1_generator(), std::span<const std::uint64_t>(y_limbs));
  const bls::G2 z_g2 = bls::multiply<bls::Fp2>(bls::g2_generator(), std::span<const std::uint64_t>(z_limbs));
  // e(C - [y]G1, -G2) * e(proof, [s - z]G2) == 1
  const bls::G1Affine lhs = (bls::G1::from_affine(*c) + (-y_g1)).to_affine();
  const bls::G2Affine s_minus_z = (bls::G2::from_affine(*setup) + (-z_g2)).to_affine();
  // In exponents this tests p(s) - y = q(s)*(s - z), where the proof commits to the quotient q.
  // For p = X^2, z = 2 and y = 4, q is X + 2; with s = 5, 25 - 4 = 21 = 7 * 3. Negating G2 turns
  // the equality into a product equal to one.
  const std::array<bls::G1Affine, 2> ps{lhs, *pi};
  const std::array<bls::G2Affine, 2> qs{-bls::g2_generator(), s_minus_z};
  return bls::pairing_product_is_one(ps, qs);
}

}  // namespace tarvion::crypto
