#include "evm/precompiles_curves.hpp"

#include "evm/bn254.hpp"
#include "light_client/bls_curve.hpp"
#include "light_client/bls_pairing.hpp"

#include <openssl/sha.h>

#include <algorithm>

namespace tarvion::evm {

namespace {
eth::Bytes padded(eth::ByteView input, std::size_t size) {
  eth::Bytes out(std::max(size, input.size()), 0);
  std::copy(input.begin(), input.end(), out.begin());
  return out;
}
}  // namespace

// Gas of EIP-1108.
CurveOutput bn254_add(eth::ByteView input, std::int64_t gas) {
  if (gas < 150) return {};
  const eth::Bytes in = padded(input, 128);
  const auto a = bn254::g1_from_bytes(in.data());
  const auto b = bn254::g1_from_bytes(in.data() + 64);
  if (!a || !b) return {};
  eth::Bytes out(64);
  bn254::g1_to_bytes(bn254::g1_add(*a, *b), out.data());
  return {true, 150, std::move(out)};
}

CurveOutput bn254_mul(eth::ByteView input, std::int64_t gas) {
  if (gas < 6000) return {};
  const eth::Bytes in = padded(input, 96);
  const auto a = bn254::g1_from_bytes(in.data());
  if (!a) return {};
  eth::Bytes out(64);
  bn254::g1_to_bytes(bn254::g1_mul(*a, in.data() + 64), out.data());
  return {true, 6000, std::move(out)};
}

CurveOutput bn254_pairing(eth::ByteView input, std::int64_t gas) {
  const std::int64_t cost = 45000 + 34000 * static_cast<std::int64_t>(input.size() / 192);
  if (gas < cost) return {};
  const std::optional<bool> ok = bn254::pairing_check(input);
  if (!ok) return {};
  eth::Bytes out(32, 0);
  out[31] = *ok ? 1 : 0;
  return {true, cost, std::move(out)};
}

namespace {

// The scalar field order of BLS12-381, big-endian.
constexpr std::array<std::uint8_t, 32> kBlsModulus = {
    0x73, 0xed, 0xa7, 0x53, 0x29, 0x9d, 0x7d, 0x48, 0x33, 0x39, 0xd8, 0x08, 0x09, 0xa1, 0xd8, 0x05,
    0x53, 0xbd, 0xa4, 0x02, 0xff, 0xfe, 0x5b, 0xfe, 0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x01};

bool below_bls_modulus(const std::uint8_t* be32) {
  return std::lexicographical_compare(be32, be32 + 32, kBlsModulus.begin(), kBlsModulus.end());
}

std::array<std::uint64_t, 4> scalar_limbs(const std::uint8_t* be32) {
  std::array<std::uint64_t, 4> limbs{};
  for (std::size_t i = 0; i < 4; ++i) {
    std::uint64_t v = 0;
    for (std::size_t j = 0; j < 8; ++j) v = (v << 8) | be32[(3 - i) * 8 + j];
    limbs[i] = v;
  }
  return limbs;
}

std::optional<bls::G2Affine> decode_hex_g2(std::string_view hex) {
  std::array<std::uint8_t, 96> bytes{};
  auto digit = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (std::size_t i = 0; i < 96; ++i) {
    bytes[i] = static_cast<std::uint8_t>(digit(hex[2 * i]) * 16 + digit(hex[2 * i + 1]));
  }
  return bls::decode_g2(bytes);
}

}  // namespace

/// [s]G2 of the mainnet KZG ceremony (g2_monomial[1] of its trusted setup).
const char* const kKzgSetupG2 =
    "b5bfd7dd8cdeb128843bc287230af38926187075cbfbefa81009a2ce615ac53d2914e5870cb452d2afaaab24f3499f72"
    "185cbfee53492714734429b7b38608e23926c911cceceac9a36851477ba4c60b087041de621000edc98edada20c1def2";

// EIP-4844: checks that p(z) = y for the polynomial committed to, given the opening proof.
CurveOutput kzg_point_evaluation(eth::ByteView input, std::int64_t gas) {
  constexpr std::int64_t kCost = 50000;
  if (gas < kCost || input.size() != 192) return {};
  const std::uint8_t* versioned_hash = input.data();
  const std::uint8_t* z = input.data() + 32;
  const std::uint8_t* y = input.data() + 64;
  const std::uint8_t* commitment = input.data() + 96;
  const std::uint8_t* proof = input.data() + 144;
  std::array<std::uint8_t, 32> h{};
  SHA256(commitment, 48, h.data());
  h[0] = 0x01;
  if (!std::equal(h.begin(), h.end(), versioned_hash)) return {};
  if (!below_bls_modulus(z) || !below_bls_modulus(y)) return {};
  const auto c = bls::decode_g1(std::span<const std::uint8_t, 48>(commitment, 48));
  const auto pi = bls::decode_g1(std::span<const std::uint8_t, 48>(proof, 48));
  static const std::optional<bls::G2Affine> setup = decode_hex_g2(kKzgSetupG2);
  if (!c || !pi || !setup) return {};
  const auto y_limbs = scalar_limbs(y);
  const auto z_limbs = scalar_limbs(z);
  const bls::G1 y_g1 = bls::multiply<bls::Fp>(bls::g1_generator(), std::span<const std::uint64_t>(y_limbs));
  const bls::G2 z_g2 = bls::multiply<bls::Fp2>(bls::g2_generator(), std::span<const std::uint64_t>(z_limbs));
  const bls::G1Affine lhs = (bls::G1::from_affine(*c) + (-y_g1)).to_affine();
  const bls::G2Affine s_minus_z = (bls::G2::from_affine(*setup) + (-z_g2)).to_affine();
  const std::array<bls::G1Affine, 2> ps{lhs, *pi};
  const std::array<bls::G2Affine, 2> qs{-bls::g2_generator(), s_minus_z};
  if (!bls::pairing_product_is_one(ps, qs)) return {};
  eth::Bytes out(64, 0);
  out[30] = 0x10;  // 4096 field elements per blob
  std::copy(kBlsModulus.begin(), kBlsModulus.end(), out.begin() + 32);
  return {true, kCost, std::move(out)};
}
CurveOutput bls12_operation(unsigned, eth::ByteView, std::int64_t) { return {}; }

}  // namespace tarvion::evm
