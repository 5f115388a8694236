/*
 * Turns a message and a domain tag into a point of the BLS12-381 G2 subgroup. SHA-256 stretches
 * the input to 256 bytes, which are reduced to two Fp2 elements, and each element is mapped onto
 * the auxiliary curve E2', whose nonzero A and B the SSWU map needs. The 3-isogeny then carries
 * both points to E2, where they are added. The cofactor is cleared last and only on the sum,
 * because mapped points need not lie in the subgroup.
 */
#include "crypto/hash_to_curve.hpp"

#include "crypto/hashes.hpp"

#include <algorithm>
#include <vector>

namespace tarvion::crypto::bls {

namespace {

constexpr std::size_t kShaBytes = 32;
constexpr std::size_t kShaBlockBytes = 64;

// E2' and the SSWU constant Z = -(2 + i).
constexpr Fp2 kIsoA = {Fp::zero(), Fp::from_u64(240)};
constexpr Fp2 kIsoB = {Fp::from_u64(1012), Fp::from_u64(1012)};
constexpr Fp2 kSswuZ =
    Fp2::from_hex("0x1a0111ea397fe69a4b1ba7b6434bacd764774b84f38512bf6730d2a0f6b0f6241eabfffeb153ffffb9feffffffffaaa9",
                  "0x1a0111ea397fe69a4b1ba7b6434bacd764774b84f38512bf6730d2a0f6b0f6241eabfffeb153ffffb9feffffffffaaaa");
// -B/A and B/(Z*A), the latter for the exceptional inputs.
constexpr Fp2 kMinusBOverA =
    Fp2::from_hex("0x083c12791abdd5d2fe2f284f0cc6e5aa9b8c2d3f6f3f792302cf75e62bfc4df1d6834443da498888725d8cccccccb1c3",
                  "0x11c4ff711ec210c74cec7f673684c72cc8eb1e458445999c64615cbacab4a8324828bbbad70a777747a173333332f8e8");
constexpr Fp2 kBOverZA =
    Fp2::from_hex("0x01a59d4b6bbf912a32d63b43028e2deeebe8d5d97ca64b6d66f64ac7a265a9305e1a40da5edb81b4e3ac4f5c28f5bd27",
                  "0x15103a07f641331bb298f5ed3ba1230aa0bcc9f87d923077324df24a0f7ffa93045d3d6f94c17ae10efa11eb851e7336");

// 3-isogeny coefficients (RFC 9380 appendix E.3), lowest degree first; the denominators
// are monic.
constexpr Fp2 kXNum[4] = {
    Fp2::from_hex("0x5c759507e8e333ebb5b7a9a47d7ed8532c52d39fd3a042a88b58423c50ae15d5c2638e343d9c71c6238aaaaaaaa97d6",
                  "0x5c759507e8e333ebb5b7a9a47d7ed8532c52d39fd3a042a88b58423c50ae15d5c2638e343d9c71c6238aaaaaaaa97d6"),
    Fp2::from_hex("0x0",
                  "0x11560bf17baa99bc32126fced787c88f984f87adf7ae0c7f9a208c6b4f20a4181472aaa9cb8d555526a9ffffffffc71a"),
    Fp2::from_hex("0x11560bf17baa99bc32126fced787c88f984f87adf7ae0c7f9a208c6b4f20a4181472aaa9cb8d555526a9ffffffffc71e",
                  "0x8ab05f8bdd54cde190937e76bc3e447cc27c3d6fbd7063fcd104635a790520c0a395554e5c6aaaa9354ffffffffe38d"),
    Fp2::from_hex("0x171d6541fa38ccfaed6dea691f5fb614cb14b4e7f4e810aa22d6108f142b85757098e38d0f671c7188e2aaaaaaaa5ed1",
                  "0x0"),
};
constexpr Fp2 kXDen[2] = {
    Fp2::from_hex("0x0",
                  "0x1a0111ea397fe69a4b1ba7b6434bacd764774b84f38512bf6730d2a0f6b0f6241eabfffeb153ffffb9feffffffffaa63"),
    Fp2::from_hex("0xc",
                  "0x1a0111ea397fe69a4b1ba7b6434bacd764774b84f38512bf6730d2a0f6b0f6241eabfffeb153ffffb9feffffffffaa9f"),
};
constexpr Fp2 kYNum[4] = {
    Fp2::from_hex("0x1530477c7ab4113b59a4c18b076d11930f7da5d4a07f649bf54439d87d27e500fc8c25ebf8c92f6812cfc71c71c6d706",
                  "0x1530477c7ab4113b59a4c18b076d11930f7da5d4a07f649bf54439d87d27e500fc8c25ebf8c92f6812cfc71c71c6d706"),
    Fp2::from_hex("0x0",
                  "0x5c759507e8e333ebb5b7a9a47d7ed8532c52d39fd3a042a88b58423c50ae15d5c2638e343d9c71c6238aaaaaaaa97be"),
    Fp2::from_hex("0x11560bf17baa99bc32126fced787c88f984f87adf7ae0c7f9a208c6b4f20a4181472aaa9cb8d555526a9ffffffffc71c",
                  "0x8ab05f8bdd54cde190937e76bc3e447cc27c3d6fbd7063fcd104635a790520c0a395554e5c6aaaa9354ffffffffe38f"),
    Fp2::from_hex("0x124c9ad43b6cf79bfbf7043de3811ad0761b0f37a1e26286b0e977c69aa274524e79097a56dc4bd9e1b371c71c718b10",
                  "0x0"),
};
constexpr Fp2 kYDen[3] = {
    Fp2::from_hex("0x1a0111ea397fe69a4b1ba7b6434bacd764774b84f38512bf6730d2a0f6b0f6241eabfffeb153ffffb9feffffffffa8fb",
                  "0x1a0111ea397fe69a4b1ba7b6434bacd764774b84f38512bf6730d2a0f6b0f6241eabfffeb153ffffb9feffffffffa8fb"),
    Fp2::from_hex("0x0",
                  "0x1a0111ea397fe69a4b1ba7b6434bacd764774b84f38512bf6730d2a0f6b0f6241eabfffeb153ffffb9feffffffffa9d3"),
    Fp2::from_hex("0x12",
                  "0x1a0111ea397fe69a4b1ba7b6434bacd764774b84f38512bf6730d2a0f6b0f6241eabfffeb153ffffb9feffffffffaa99"),
};

// Horner evaluation; `monic` adds a leading coefficient of one.
template <std::size_t N>
Fp2 evaluate(const Fp2 (&coefficients)[N], const Fp2& x, bool monic) {
  // A monic polynomial stores N coefficients but has degree N, so Horner starts from one and uses
  // them all; otherwise it starts from the last coefficient and the loop skips that one. kXDen,
  // with N = 2, gives (x + d1)*x + d0.
  Fp2 acc = monic ? Fp2::one() : coefficients[N - 1];
  for (std::size_t k = monic ? N : N - 1; k-- > 0;) acc = acc * x + coefficients[k];
  return acc;
}

Fp2 iso_curve_rhs(const Fp2& x) { return (x.square() + kIsoA) * x + kIsoB; }

}  // namespace

bool expand_message_xmd(std::span<const std::uint8_t> message, std::string_view dst, std::span<std::uint8_t> out) {
  std::size_t blocks = (out.size() + kShaBytes - 1) / kShaBytes;
  // The block counter and the tag length are one byte each, hence both limits. An output of 100
  // bytes needs (100 + 31) / 32 = 4 blocks.
  if (dst.size() > 255 || blocks > 255 || out.empty()) return false;
  std::vector<std::uint8_t> dst_prime(dst.begin(), dst.end());
  dst_prime.push_back(std::uint8_t(dst.size()));

  // A whole SHA-256 input block of zeros precedes the message; the output length follows in two
  // big-endian bytes (256 gives 1, 0). The zero byte before the tag sits where the later blocks
  // carry their counter, which starts at 1.
  std::vector<std::uint8_t> input(kShaBlockBytes, 0);
  input.insert(input.end(), message.begin(), message.end());
  input.push_back(std::uint8_t(out.size() >> 8));
  input.push_back(std::uint8_t(out.size()));
  input.push_back(0);
  input.insert(input.end(), dst_prime.begin(), dst_prime.end());
  const Hash32 b0 = sha256(input);

  // Holds 32 bytes of chaining value, the counter byte, then the tag. The tag is written once
  // because only the first 33 bytes change between rounds.
  std::vector<std::uint8_t> block(kShaBytes + 1 + dst_prime.size());
  std::copy(dst_prime.begin(), dst_prime.end(), block.begin() + kShaBytes + 1);
  // Starting from zero makes the first round hash b0 itself; later rounds mix in the previous
  // digest, so they must run in order.
  Hash32 bi{};
  for (std::size_t i = 1; i <= blocks; ++i) {
    for (std::size_t k = 0; k < kShaBytes; ++k) block[k] = std::uint8_t(b0[k] ^ bi[k]);
    block[kShaBytes] = std::uint8_t(i);
    bi = sha256(block);
    std::size_t offset = (i - 1) * kShaBytes;
    // The last digest may be cut short: for 100 bytes, block 4 starts at offset 96 and gives 4
    // bytes.
    std::size_t take = std::min(kShaBytes, out.size() - offset);
    std::copy_n(bi.begin(), take, out.begin() + std::ptrdiff_t(offset));
  }
  return true;
}

std::array<Fp2, 2> hash_to_field_fp2(std::span<const std::uint8_t> message, std::string_view dst) {
  // Two elements of two coordinates, 64 bytes each. Reducing 512-bit integers modulo the 381-bit p
  // leaves a negligible bias, which 48-byte integers would not.
  std::array<std::uint8_t, 256> uniform{};
  expand_message_xmd(message, dst, uniform);
  std::span<const std::uint8_t, 256> bytes(uniform);
  return {Fp2{Fp::from_wide_bytes(bytes.subspan<0, 64>()), Fp::from_wide_bytes(bytes.subspan<64, 64>())},
          Fp2{Fp::from_wide_bytes(bytes.subspan<128, 64>()), Fp::from_wide_bytes(bytes.subspan<192, 64>())}};
}

// RFC 9380 section 6.6.2.
G2Affine map_to_curve_sswu(const Fp2& u) {
  Fp2 z_u2 = kSswuZ * u.square();
  Fp2 tv1 = z_u2.square() + z_u2;
  // For u = 0, tv1 is zero and has no inverse, so the precomputed B/(Z*A) is used instead.
  Fp2 x1 = tv1.is_zero() ? kBOverZA : kMinusBOverA * (Fp2::one() + tv1.inverse());
  Fp2 x = x1;
  Fp2 gx1 = iso_curve_rhs(x1);
  // One exponentiation decides whether g(x1) is a square: c = n^((p+1)/4) for its norm n
  // is a root of n when n is a square and a root of -n when not (p = 3 mod 4).
  Fp n1 = gx1.norm();
  // An Fp2 element is a square exactly when its norm is a square in Fp, so this settles g(x1). In
  // a toy field with p = 7, n = 2 gives c = 4 and c^2 = 2 = n, a square; n = 3 gives c = 2 and c^2
  // = 4 = -n, not a square.
  Fp c = n1.pow_p_minus_3_over_4() * n1;
  std::optional<Fp2> y;
  if (c.square() == n1) {
    y = gx1.c1.is_zero() ? gx1.sqrt() : gx1.sqrt_from_norm_root(c);
  } else {
    x = z_u2 * x1;
    // g(x2) = Z^3 u^6 g(x1) is a square when g(x1) is not, and the norm of g(x2) is
    // N(Z)^3 N(u)^6 n = (-N(Z)^3) N(u)^6 c^2: its root comes from c without a second
    // exponentiation.
    static const Fp minus_nz3_root = [] {
      Fp nz = kSswuZ.norm();
      // Here nz is 2^2 + 1^2 = 5, so the root taken is that of -125. It exists because Z is not a
      // square, which makes its norm a non-square, and -1 is another one when p = 3 mod 4; their
      // product is a square. Changing Z to a square would break the dereference.
      return *(-(nz.square() * nz)).sqrt();
    }();
    Fp nu = u.norm();
    Fp2 gx2 = iso_curve_rhs(x);
    if (!gx2.c1.is_zero()) y = gx2.sqrt_from_norm_root(minus_nz3_root * nu.square() * nu * c);
    // Reached with y empty when g(x2) has a zero c1 or the shortcut gave no root.
    if (!y) y = gx2.sqrt();
  }
  Fp2 root = y.value_or(Fp2::zero());
  // Both roots are valid, so the sign is tied to that of u to make the result independent of which
  // one the square root returned.
  if (root.sgn0() != u.sgn0()) root = -root;
  return {x, root, false};
}

// x' = xn/xd and y' = y*yn/yd as a Jacobian point with Z = xd*yd.
G2 iso_map(const G2Affine& p) {
  if (p.infinity) return {};
  Fp2 xn = evaluate(kXNum, p.x, false);
  Fp2 xd = evaluate(kXDen, p.x, true);
  Fp2 yn = evaluate(kYNum, p.x, false);
  Fp2 yd = evaluate(kYDen, p.x, true);
  // Jacobian coordinates stand for (X/Z^2, Y/Z^3), so X = xn*xd*yd^2 and Y = y*yn*xd^3*yd^2 reduce
  // to the two fractions without any field inversion.
  Fp2 z = xd * yd;
  Fp2 yd2 = yd.square();
  Fp2 x = xn * xd * yd2;
  Fp2 y = p.y * yn * xd.square() * xd * yd2;
  return {x, y, z};
}

G2 clear_cofactor(const G2& p) {
  // The curve parameter x is negative, so multiplying by its absolute value and negating gives
  // [x]P. The steps add up to [x^2 - x - 1]P + [x - 1]psi(P) + psi2(2P), with two multiplications
  // by the short x in place of one by a long scalar.
  G2 t1 = -multiply_by_x_abs<Fp2>(p);
  G2 t2 = psi(p);
  G2 t3 = psi2(p.dbl());
  // psi(P) must be subtracted here, before t2 is overwritten.
  t3 = t3 + -t2;
  t2 = t1 + t2;
  t2 = -multiply_by_x_abs<Fp2>(t2);
  t3 = t3 + t2;
  t3 = t3 + -t1;
  return t3 + -p;
}

G2Affine hash_to_g2(std::span<const std::uint8_t> message, std::string_view dst) {
  auto u = hash_to_field_fp2(message, dst);
  G2 q = iso_map(map_to_curve_sswu(u[0])) + iso_map(map_to_curve_sswu(u[1]));
  return clear_cofactor(q).to_affine();
}

}  // namespace tarvion::crypto::bls
