/*
 * Wraps the bn254 and KZG routines of the crypto layer as precompiles: each function checks gas,
 * decodes the input, runs the operation and encodes the result as 32-byte words. A default
 * CurveOutput, with ok false, stands for both too little gas and refused input. A check that
 * merely comes out negative is treated differently by the two verifiers: the pairing answers with
 * a zero word, while point evaluation refuses.
 */
#include "evm/precompiles_curves.hpp"

#include "crypto/bn254.hpp"
#include "crypto/hashes.hpp"
#include "crypto/kzg.hpp"

#include <algorithm>
#include <array>

namespace tarvion::evm {

namespace {
eth::Bytes curve_padded(eth::ByteView input, std::size_t size) {
  eth::Bytes out(std::max(size, input.size()), 0);
  std::copy(input.begin(), input.end(), out.begin());
  return out;
}
}  // namespace

// Gas of EIP-1108.
CurveOutput bn254_add(eth::ByteView input, std::int64_t gas) {
  if (gas < 150) return {};
  // Missing bytes count as zeros, so short input is accepted; bytes past the second point are
  // never read.
  const eth::Bytes in = curve_padded(input, 128);
  const auto a = crypto::bn254::g1_from_bytes(in.data());
  const auto b = crypto::bn254::g1_from_bytes(in.data() + 64);
  if (!a || !b) return {};
  eth::Bytes out(64);
  crypto::bn254::g1_to_bytes(crypto::bn254::g1_add(*a, *b), out.data());
  return {true, 150, std::move(out)};
}

CurveOutput bn254_mul(eth::ByteView input, std::int64_t gas) {
  if (gas < 6000) return {};
  const eth::Bytes in = curve_padded(input, 96);
  const auto a = crypto::bn254::g1_from_bytes(in.data());
  if (!a) return {};
  eth::Bytes out(64);
  // The scalar is the 32 bytes after the point.
  crypto::bn254::g1_to_bytes(crypto::bn254::g1_mul(*a, in.data() + 64), out.data());
  return {true, 6000, std::move(out)};
}

CurveOutput bn254_pairing(eth::ByteView input, std::int64_t gas, const crypto::Stop& stop) {
  // Each pair takes 192 bytes, so two pairs cost 45000 + 2 * 34000 = 113000 and empty input costs
  // 45000.
  const std::int64_t cost = 45000 + 34000 * static_cast<std::int64_t>(input.size() / 192);
  if (gas < cost) return {};
  const std::optional<bool> ok = crypto::bn254::pairing_check(input, stop);
  // No value means refused input; a value of false is a valid answer and succeeds with a zero
  // word.
  if (!ok) return {};
  eth::Bytes out(32, 0);
  out[31] = *ok ? 1 : 0;
  return {true, cost, std::move(out)};
}

namespace {

// The scalar field order of BLS12-381, big-endian.
constexpr std::array<std::uint8_t, 32> kBlsModulus = {0x73, 0xed, 0xa7, 0x53, 0x29, 0x9d, 0x7d, 0x48, 0x33, 0x39, 0xd8,
                                                      0x08, 0x09, 0xa1, 0xd8, 0x05, 0x53, 0xbd, 0xa4, 0x02, 0xff, 0xfe,
                                                      0x5b, 0xfe, 0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x01};

bool below_bls_modulus(const std::uint8_t* be32) {
  // Both sides are big-endian and equally long, so byte order is numeric order. The modulus itself
  // is not below.
  return std::lexicographical_compare(be32, be32 + 32, kBlsModulus.begin(), kBlsModulus.end());
}

}  // namespace

// EIP-4844: checks that p(z) = y for the polynomial committed to, given the opening proof.
CurveOutput kzg_point_evaluation(eth::ByteView input, std::int64_t gas) {
  constexpr std::int64_t kCost = 50000;
  if (gas < kCost || input.size() != 192) return {};
  const std::uint8_t* versioned_hash = input.data();
  const std::uint8_t* z = input.data() + 32;
  const std::uint8_t* y = input.data() + 64;
  const std::uint8_t* commitment = input.data() + 96;
  const std::uint8_t* proof = input.data() + 144;
  crypto::Hash32 h = crypto::sha256(eth::ByteView(commitment, 48));
  // The versioned hash is the SHA-256 of the commitment with its first byte replaced by the
  // version, 0x01.
  h[0] = 0x01;
  if (!std::equal(h.begin(), h.end(), versioned_hash)) return {};
  if (!below_bls_modulus(z) || !below_bls_modulus(y)) return {};
  if (!crypto::verify_kzg_proof(commitment, z, y, proof)) return {};
  eth::Bytes out(64, 0);
  // Byte 30 is the second lowest of the first word, so 0x10 there makes 0x1000 = 4096.
  out[30] = 0x10;  // 4096 field elements per blob
  std::copy(kBlsModulus.begin(), kBlsModulus.end(), out.begin() + 32);
  return {true, kCost, std::move(out)};
}

}  // namespace tarvion::evm
