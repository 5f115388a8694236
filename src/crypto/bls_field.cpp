#include "crypto/bls_field.hpp"

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace tarvion::crypto::bls {

#if defined(__x86_64__)
bool detail::cpu_has_mulx_adx() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
  return (ebx & (1u << 8)) != 0 && (ebx & (1u << 19)) != 0;
}
#endif

namespace {

using detail::u128;

// (p - 1) / 2 in little-endian limbs.
constexpr std::uint64_t kPMinus1Over2[6] = {0xdcff7fffffffd555, 0x0f55ffff58a9ffff, 0xb39869507b587b12,
                                            0xb23ba5c279c2895f, 0x258dd3db21a5d66b, 0x0d0088f51cbff34d};

// R^3 mod p in limbs, i.e. R^2 in Montgomery form.
constexpr Fp kMontR3 = Fp{{0xed48ac6bd94ca1e0, 0x315f831e03a7adf8, 0x9a53352a615e29dd, 0x34c04e5e921e1761,
                           0x2512d43565724728, 0x0aa6346091755d4d}};

// 2^256 mod p, for reducing 512-bit hash output.
constexpr Fp kTwoPow256 = Fp::from_hex(
    "0x0000000000000000000000000000000100000000000000000000000000000000"
    "00000000000000000000000000000000");

// Frobenius coefficients: (1+i)^((p-1)/3), (1+i)^(2(p-1)/3), (1+i)^((p-1)/6).
constexpr Fp2 kFrob6C1 = Fp2::from_hex(
    "0x0", "0x1a0111ea397fe699ec02408663d4de85aa0d857d89759ad4897d29650fb85f9b409427eb4f49fffd8bfd00000000aaac");
constexpr Fp2 kFrob6C2 = Fp2::from_hex(
    "0x1a0111ea397fe699ec02408663d4de85aa0d857d89759ad4897d29650fb85f9b409427eb4f49fffd8bfd00000000aaad", "0x0");
constexpr Fp2 kFrob12 =
    Fp2::from_hex("0x1904d3bf02bb0667c231beb4202c0d1f0fd603fd3cbd5f4f7b2443d784bab9c4f67ea53d63e7813d8d0775ed92235fb8",
                  "0x00fc3e2b36c4e03288e9e902231f9fb854a14787b6c7b36fec0c8ec971f63c5f282d5ac14d6c7ec22cf78a126ddc4af3");

// x^((p - 3) / 4) as a fixed chain over the odd powers x, x^3, ..., x^31: from the first
// step's power, each step squares `squarings` times and multiplies by x^(2 * odd + 1); one
// squaring follows the last step. With the odd powers, 376 squarings and 81 products
// (sliding windows of up to five bits over the exponent, worked out once).
struct ChainStep {
  std::uint8_t squarings;
  std::uint8_t odd;
};
constexpr ChainStep kPMinus3Over4Chain[] = {
    {0, 6},  {13, 8}, {7, 7},  {4, 2},  {6, 3},  {7, 11}, {5, 15}, {5, 12}, {3, 2},  {6, 6},  {6, 4},  {3, 1},
    {8, 13}, {3, 2},  {6, 7},  {6, 13}, {3, 0},  {8, 6},  {7, 11}, {5, 5},  {6, 6},  {6, 14}, {4, 4},  {8, 14},
    {4, 6},  {7, 11}, {9, 9},  {5, 12}, {2, 1},  {7, 2},  {7, 4},  {6, 11}, {5, 14}, {5, 9},  {5, 9},  {8, 6},
    {7, 10}, {9, 7},  {5, 6},  {3, 1},  {8, 7},  {3, 1},  {7, 4},  {9, 7},  {6, 10}, {6, 15}, {5, 15}, {5, 15},
    {4, 6},  {3, 1},  {8, 10}, {7, 15}, {5, 15}, {5, 15}, {4, 7},  {4, 3},  {7, 15}, {5, 14}, {5, 15}, {5, 15},
    {5, 15}, {5, 15}, {5, 15}, {5, 15}, {4, 6},  {6, 10}, {4, 2}};

// Canonical limb comparison.
bool greater_than(const std::array<std::uint64_t, 6>& a, const std::uint64_t b[6]) {
  for (std::size_t j = 6; j-- > 0;) {
    if (a[j] != b[j]) return a[j] > b[j];
  }
  return false;
}

std::array<std::uint64_t, 6> limbs_from_be(std::span<const std::uint8_t> bytes) {
  std::array<std::uint64_t, 6> limbs{};
  std::size_t n = bytes.size();
  for (std::size_t k = 0; k < n; ++k) {
    std::size_t bit = 8 * (n - 1 - k);
    limbs[bit / 64] |= std::uint64_t(bytes[k]) << (bit % 64);
  }
  return limbs;
}

}  // namespace

std::optional<Fp> Fp::from_bytes(std::span<const std::uint8_t, 48> bytes) {
  auto limbs = limbs_from_be(bytes);
  std::uint64_t p_minus_1[6];
  for (int j = 0; j < 6; ++j) p_minus_1[j] = detail::kModulus[j];
  p_minus_1[0] -= 1;
  if (greater_than(limbs, p_minus_1)) return std::nullopt;
  return from_limbs(limbs.data());
}

Fp Fp::from_wide_bytes(std::span<const std::uint8_t, 64> bytes) {
  auto hi = limbs_from_be(bytes.first<32>());
  auto lo = limbs_from_be(bytes.last<32>());
  return from_limbs(hi.data()) * kTwoPow256 + from_limbs(lo.data());
}

std::array<std::uint64_t, 6> Fp::to_limbs() const {
  std::array<std::uint64_t, 6> out{};
  const std::uint64_t unit[6] = {1, 0, 0, 0, 0, 0};
  detail::mont_mul(out.data(), v, unit);
  return out;
}

void Fp::to_bytes(std::span<std::uint8_t, 48> out) const {
  auto limbs = to_limbs();
  for (std::size_t k = 0; k < 48; ++k) {
    std::size_t bit = 8 * (47 - k);
    out[k] = std::uint8_t(limbs[bit / 64] >> (bit % 64));
  }
}

bool Fp::is_lexicographically_largest() const { return greater_than(to_limbs(), kPMinus1Over2); }

Fp Fp::half() const {
  std::uint64_t t[6];
  std::uint64_t odd = 0 - (v[0] & 1);
  std::uint64_t carry = 0;
  for (int j = 0; j < 6; ++j) {
    u128 s = u128(v[j]) + (detail::kModulus[j] & odd) + carry;
    t[j] = std::uint64_t(s);
    carry = std::uint64_t(s >> 64);
  }
  Fp r;
  for (int j = 0; j < 5; ++j) r.v[j] = (t[j] >> 1) | (t[j + 1] << 63);
  r.v[5] = t[5] >> 1;
  return r;
}

namespace {

// Signed integers on seven limbs of 62 bits, least significant first: limbs 0..5 in
// [0, 2^62), the top limb signed (434 bits in all).
using Signed62 = std::array<std::int64_t, 7>;
constexpr std::uint64_t kMask62 = (std::uint64_t(1) << 62) - 1;

Signed62 to_signed62(const std::uint64_t limbs[6]) {
  Signed62 r{};
  for (std::size_t k = 0; k < 7; ++k) {
    std::size_t bit = 62 * k, word = bit / 64, shift = bit % 64;
    std::uint64_t value = limbs[word] >> shift;
    if (shift > 2 && word + 1 < 6) value |= limbs[word + 1] << (64 - shift);
    r[k] = std::int64_t(value & kMask62);
  }
  return r;
}

const Signed62 kModulus62 = to_signed62(detail::kModulus);
// p^-1 mod 2^62.
constexpr std::uint64_t kModulusInverse62 = [] {
  std::uint64_t x = 1;
  for (int k = 0; k < 6; ++k) x *= 2 - detail::kModulus[0] * x;  // Newton: doubles the bits
  return x & kMask62;
}();

// The transition of up to 62 divsteps (Bernstein and Yang, "Fast constant-time gcd
// computation and modular inversion", in its variable-time form): with f, g the values
// before and f', g' after, 2^62 f' = u f + v g and 2^62 g' = q f + r g. Only the low
// words of f and g are needed to choose the steps.
struct Transition {
  std::int64_t u, v, q, r;
};

Transition divsteps_62(std::int64_t& delta, std::uint64_t f, std::uint64_t g) {
  std::int64_t u = 1, v = 0, q = 0, r = 1;
  int left = 62;
  for (;;) {
    // Halvings of an even g, all at once (f's row doubles with each).
    int zeros = __builtin_ctzll(g | (std::uint64_t(1) << left));
    g >>= zeros;
    u *= std::int64_t(1) << zeros;
    v *= std::int64_t(1) << zeros;
    delta += zeros;
    left -= zeros;
    if (left == 0) return {u, v, q, r};
    // g odd: g += f, or (f, g) = (g, g - f) when delta > 0; the halving follows.
    if (delta > 0) {
      std::uint64_t old_f = f;
      f = g;
      g -= old_f;
      std::int64_t old_u = u, old_v = v;
      u = q;
      v = r;
      q -= old_u;
      r -= old_v;
      delta = -delta;
    } else {
      g += f;
      q += u;
      r += v;
    }
  }
}

// (f, g) = (u f + v g, q f + r g) / 2^62, exact.
void apply_to_fg(const Transition& t, Signed62& f, Signed62& g) {
  using i128 = __int128;
  i128 cf = i128(t.u) * f[0] + i128(t.v) * g[0];
  i128 cg = i128(t.q) * f[0] + i128(t.r) * g[0];
  cf >>= 62;
  cg >>= 62;
  for (std::size_t k = 1; k < 7; ++k) {
    cf += i128(t.u) * f[k] + i128(t.v) * g[k];
    cg += i128(t.q) * f[k] + i128(t.r) * g[k];
    f[k - 1] = std::int64_t(std::uint64_t(cf) & kMask62);
    g[k - 1] = std::int64_t(std::uint64_t(cg) & kMask62);
    cf >>= 62;
    cg >>= 62;
  }
  f[6] = std::int64_t(cf);
  g[6] = std::int64_t(cg);
}

// (d, e) = (u d + v e, q d + r e) / 2^62 mod p: a multiple of p below 2^62 p is added to
// each to clear its low 62 bits first. With |u| + |v| <= 2^62 each call grows the bound on
// |d| and |e| by at most p.
void apply_to_de(const Transition& t, Signed62& d, Signed62& e) {
  using i128 = __int128;
  i128 cd = i128(t.u) * d[0] + i128(t.v) * e[0];
  i128 ce = i128(t.q) * d[0] + i128(t.r) * e[0];
  std::uint64_t md = ((0 - std::uint64_t(cd)) * kModulusInverse62) & kMask62;
  std::uint64_t me = ((0 - std::uint64_t(ce)) * kModulusInverse62) & kMask62;
  cd += i128(md) * kModulus62[0];
  ce += i128(me) * kModulus62[0];
  cd >>= 62;
  ce >>= 62;
  for (std::size_t k = 1; k < 7; ++k) {
    cd += i128(t.u) * d[k] + i128(t.v) * e[k] + i128(md) * kModulus62[k];
    ce += i128(t.q) * d[k] + i128(t.r) * e[k] + i128(me) * kModulus62[k];
    d[k - 1] = std::int64_t(std::uint64_t(cd) & kMask62);
    e[k - 1] = std::int64_t(std::uint64_t(ce) & kMask62);
    cd >>= 62;
    ce >>= 62;
  }
  d[6] = std::int64_t(cd);
  e[6] = std::int64_t(ce);
}

bool is_zero62(const Signed62& a) {
  std::int64_t any = 0;
  for (auto limb : a) any |= limb;
  return any == 0;
}

// a + b * p on the limbs (b small).
void add_multiple_of_modulus(Signed62& a, std::int64_t b) {
  std::int64_t carry = 0;
  for (std::size_t k = 0; k < 7; ++k) {
    std::int64_t sum = a[k] + b * kModulus62[k] + carry;
    if (k < 6) {
      carry = sum >> 62;  // arithmetic: floor division
      a[k] = std::int64_t(std::uint64_t(sum) & kMask62);
    } else {
      a[k] = sum;
    }
  }
}

// Whether a >= p, for a >= 0.
bool not_below_modulus(const Signed62& a) {
  for (std::size_t k = 7; k-- > 0;) {
    if (a[k] != kModulus62[k]) return a[k] > kModulus62[k];
  }
  return true;
}

}  // namespace

// Bernstein-Yang divsteps on f = p, g = x (the stored value x = aR) in batches of 62,
// keeping d x = f and e x = g mod p, until g = 0 and f = +-1: then x^-1 = +-d =
// a^-1 R^-1, and one Montgomery product with R^3 turns that into a^-1 R. Variable time:
// only public values are inverted here.
Fp Fp::inverse() const {
  if (is_zero()) return zero();
  Signed62 f = kModulus62, g = to_signed62(v);
  Signed62 d{}, e{};
  e[0] = 1;
  std::int64_t delta = 1;
  while (!is_zero62(g)) {
    Transition t = divsteps_62(delta, std::uint64_t(f[0]) | (std::uint64_t(f[1]) << 62),
                               std::uint64_t(g[0]) | (std::uint64_t(g[1]) << 62));
    apply_to_fg(t, f, g);
    apply_to_de(t, d, e);
  }
  // f = -1: negate d.
  if (f[6] < 0) {
    std::int64_t borrow = 0;
    for (std::size_t k = 0; k < 7; ++k) {
      std::int64_t difference = -d[k] - borrow;
      if (k < 6) {
        borrow = difference < 0 ? 1 : 0;
        d[k] = std::int64_t(std::uint64_t(difference) & kMask62);
      } else {
        d[k] = difference;
      }
    }
  }
  // Into [0, p): d is within a few dozen multiples of p.
  while (d[6] < 0) add_multiple_of_modulus(d, 1);
  while (not_below_modulus(d)) add_multiple_of_modulus(d, -1);
  Fp r;
  for (std::size_t j = 0; j < 6; ++j) {
    std::size_t bit = 64 * j, k = bit / 62, shift = bit % 62;  // two limbs cover the 64 bits
    std::uint64_t value = std::uint64_t(d[k]) >> shift;
    if (k + 1 < 7) value |= std::uint64_t(d[k + 1]) << (62 - shift);
    r.v[j] = value;
  }
  return r * kMontR3;
}

std::optional<Fp> Fp::sqrt() const {
  // x^((p + 1) / 4) = x^((p - 3) / 4) * x, a root when x is a square (p = 3 mod 4).
  Fp root = pow_p_minus_3_over_4() * *this;
  if (root.square() == *this) return root;
  return std::nullopt;
}

namespace {

// The same chain on values below 2p by products without their final subtraction (MULX/ADX),
// reduced once at the end.
#if defined(__x86_64__)
Fp pow_p_minus_3_over_4_lazy(const Fp& x) {
  auto mul = [](Fp& r, const Fp& a, const Fp& b) { detail::mont_mul_mulx_lazy(r.v, a.v, b.v); };
  Fp odd_powers[16];
  odd_powers[0] = x;
  Fp x2;
  mul(x2, x, x);
  for (int k = 1; k < 16; ++k) mul(odd_powers[k], odd_powers[k - 1], x2);
  Fp acc = odd_powers[kPMinus3Over4Chain[0].odd];
  for (std::size_t k = 1; k < std::size(kPMinus3Over4Chain); ++k) {
    for (int s = 0; s < kPMinus3Over4Chain[k].squarings; ++s) mul(acc, acc, acc);
    mul(acc, acc, odd_powers[kPMinus3Over4Chain[k].odd]);
  }
  mul(acc, acc, acc);
  Fp r;
  detail::reduce_once(r.v, acc.v);
  return r;
}
#endif

}  // namespace

Fp Fp::pow_p_minus_3_over_4() const {
#if defined(__x86_64__)
  if (detail::use_mulx_adx) return pow_p_minus_3_over_4_lazy(*this);
#endif
  Fp odd_powers[16];
  odd_powers[0] = *this;
  const Fp x2 = square();
  for (int k = 1; k < 16; ++k) odd_powers[k] = odd_powers[k - 1] * x2;
  Fp acc = odd_powers[kPMinus3Over4Chain[0].odd];
  for (std::size_t k = 1; k < std::size(kPMinus3Over4Chain); ++k) {
    for (int s = 0; s < kPMinus3Over4Chain[k].squarings; ++s) acc = acc.square();
    acc *= odd_powers[kPMinus3Over4Chain[k].odd];
  }
  return acc.square();
}

bool Fp2::is_lexicographically_largest() const {
  if (!c1.is_zero()) return c1.is_lexicographically_largest();
  return c0.is_lexicographically_largest();
}

bool Fp2::sgn0() const {
  bool sign0 = c0.is_odd();
  return sign0 || (c0.is_zero() && c1.is_odd());
}

Fp2 Fp2::inverse() const {
  Fp norm_inv = norm().inverse();
  return {c0 * norm_inv, -(c1 * norm_inv)};
}

// a is a square in Fp2 exactly when its norm n = a0^2 + a1^2 is a square in Fp. With
// t = (a0 + sqrt(n)) / 2 and c = t^((p-3)/4): when t is a square, sqrt(a) = t*c + (a1*c/2)*i;
// otherwise -t is one, t*c = sqrt(-t), 1/(t*c) = -c and sqrt(a) = -a1*c/2 + (t*c)*i.
std::optional<Fp2> Fp2::sqrt() const {
  if (c1.is_zero()) {
    if (auto r = c0.sqrt()) return Fp2{*r, Fp::zero()};
    // -1 is not a square in Fp, so -a0 is.
    if (auto r = (-c0).sqrt()) return Fp2{Fp::zero(), *r};
    return std::nullopt;
  }
  auto norm_root = norm().sqrt();
  if (!norm_root) return std::nullopt;
  return sqrt_from_norm_root(*norm_root);
}

std::optional<Fp2> Fp2::sqrt_from_norm_root(const Fp& norm_root) const {
  Fp t = (c0 + norm_root).half();
  Fp c = t.pow_p_minus_3_over_4();
  Fp tc = t * c;
  Fp half_a1c = (c1 * c).half();
  Fp2 root = tc.square() == t ? Fp2{tc, half_a1c} : Fp2{-half_a1c, tc};
  if (!(root.square() == *this)) return std::nullopt;
  return root;
}

Fp6 operator*(const Fp6& a, const Fp6& b) {
#if defined(__x86_64__)
  if (detail::use_mulx_adx) {
    // The same formula on unreduced products: six reductions instead of twelve.
    Fp2Wide t0 = Fp2Wide::product(a.c0, b.c0), t1 = Fp2Wide::product(a.c1, b.c1), t2 = Fp2Wide::product(a.c2, b.c2);
    Fp2Wide c0 = (Fp2Wide::product(a.c1 + a.c2, b.c1 + b.c2) - t1 - t2).mul_by_nonresidue() + t0;
    Fp2Wide c1 = Fp2Wide::product(a.c0 + a.c1, b.c0 + b.c1) - t0 - t1 + t2.mul_by_nonresidue();
    Fp2Wide c2 = Fp2Wide::product(a.c0 + a.c2, b.c0 + b.c2) - t0 - t2 + t1;
    return {c0.reduce(), c1.reduce(), c2.reduce()};
  }
#endif
  Fp2 t0 = a.c0 * b.c0, t1 = a.c1 * b.c1, t2 = a.c2 * b.c2;
  Fp2 c0 = ((a.c1 + a.c2) * (b.c1 + b.c2) - t1 - t2).mul_by_nonresidue() + t0;
  Fp2 c1 = (a.c0 + a.c1) * (b.c0 + b.c1) - t0 - t1 + t2.mul_by_nonresidue();
  Fp2 c2 = (a.c0 + a.c2) * (b.c0 + b.c2) - t0 - t2 + t1;
  return {c0, c1, c2};
}

// Chung-Hasan SQR2.
Fp6 Fp6::square() const {
  Fp2 s0 = c0.square();
  Fp2 s1 = (c0 * c1).dbl();
  Fp2 s2 = (c0 - c1 + c2).square();
  Fp2 s3 = (c1 * c2).dbl();
  Fp2 s4 = c2.square();
  return {s3.mul_by_nonresidue() + s0, s4.mul_by_nonresidue() + s1, s1 + s2 + s3 - s0 - s4};
}

Fp6 Fp6::inverse() const {
  Fp2 t0 = c0.square() - (c1 * c2).mul_by_nonresidue();
  Fp2 t1 = c2.square().mul_by_nonresidue() - c0 * c1;
  Fp2 t2 = c1.square() - c0 * c2;
  Fp2 den = c0 * t0 + (c2 * t1 + c1 * t2).mul_by_nonresidue();
  Fp2 inv = den.inverse();
  return {t0 * inv, t1 * inv, t2 * inv};
}

Fp6 Fp6::mul_by_01(const Fp2& b0, const Fp2& b1) const {
#if defined(__x86_64__)
  if (detail::use_mulx_adx) {
    Fp2Wide t0 = Fp2Wide::product(c0, b0), t1 = Fp2Wide::product(c1, b1);
    Fp2Wide r0 = Fp2Wide::product(c2, b1).mul_by_nonresidue() + t0;
    Fp2Wide r1 = Fp2Wide::product(c0 + c1, b0 + b1) - t0 - t1;
    Fp2Wide r2 = Fp2Wide::product(c2, b0) + t1;
    return {r0.reduce(), r1.reduce(), r2.reduce()};
  }
#endif
  Fp2 t0 = c0 * b0, t1 = c1 * b1;
  return {(c2 * b1).mul_by_nonresidue() + t0, (c0 + c1) * (b0 + b1) - t0 - t1, c2 * b0 + t1};
}

Fp6 Fp6::mul_by_1(const Fp2& b1) const { return {(c2 * b1).mul_by_nonresidue(), c0 * b1, c1 * b1}; }

Fp6 Fp6::frobenius() const { return {c0.conjugate(), c1.conjugate() * kFrob6C1, c2.conjugate() * kFrob6C2}; }

Fp12 operator*(const Fp12& a, const Fp12& b) {
  Fp6 t0 = a.c0 * b.c0, t1 = a.c1 * b.c1;
  Fp6 c1 = (a.c0 + a.c1) * (b.c0 + b.c1) - t0 - t1;
  return {t0 + t1.mul_by_nonresidue(), c1};
}

Fp12 Fp12::square() const {
  Fp6 ab = c0 * c1;
  Fp6 t = (c0 + c1) * (c0 + c1.mul_by_nonresidue());
  return {t - ab - ab.mul_by_nonresidue(), ab + ab};
}

Fp12 Fp12::inverse() const {
  Fp6 inv = (c0.square() - c1.square().mul_by_nonresidue()).inverse();
  return {c0 * inv, -(c1 * inv)};
}

Fp12 Fp12::frobenius() const {
  Fp6 a = c0.frobenius();
  Fp6 b = c1.frobenius();
  return {a, {b.c0 * kFrob12, b.c1 * kFrob12, b.c2 * kFrob12}};
}

Fp12 Fp12::mul_by_014(const Fp2& b0, const Fp2& b1, const Fp2& b4) const {
  Fp6 aa = c0.mul_by_01(b0, b1);
  Fp6 bb = c1.mul_by_1(b4);
  Fp6 mixed = (c0 + c1).mul_by_01(b0, b1 + b4);
  return {bb.mul_by_nonresidue() + aa, mixed - aa - bb};
}

namespace {

// (a + b*s)^2 in Fp4 = Fp2[s]/(s^2 - (1 + i)).
void fp4_square(const Fp2& a, const Fp2& b, Fp2& out0, Fp2& out1) {
#if defined(__x86_64__)
  if (detail::use_mulx_adx) {
    Fp2Wide a2 = Fp2Wide::square(a), b2 = Fp2Wide::square(b);
    out0 = (b2.mul_by_nonresidue() + a2).reduce();
    out1 = (Fp2Wide::square(a + b) - a2 - b2).reduce();
    return;
  }
#endif
  Fp2 a2 = a.square(), b2 = b.square();
  out0 = b2.mul_by_nonresidue() + a2;
  out1 = (a + b).square() - a2 - b2;
}

}  // namespace

// Fp12 seen as Fp4[w]/(w^3 - s) with s = w^3: f = A + B*w + C*w^2 where A = (c0.c0, c1.c1),
// B = (c1.c0, c0.c2), C = (c0.c1, c1.c2). For f in the cyclotomic subgroup,
// f^2 = (3A^2 - 2*conj(A)) + (3*s*C^2 + 2*conj(B))*w + (3B^2 - 2*conj(C))*w^2.
Fp12 Fp12::cyclotomic_square() const {
  Fp2 z0 = c0.c0, z1 = c1.c1, z2 = c1.c0, z3 = c0.c2, z4 = c0.c1, z5 = c1.c2;
  Fp2 a0, a1, b0, b1, cc0, cc1;
  fp4_square(z0, z1, a0, a1);
  fp4_square(z2, z3, b0, b1);
  fp4_square(z4, z5, cc0, cc1);

  z0 = (a0 - z0).dbl() + a0;
  z1 = (a1 + z1).dbl() + a1;

  Fp2 s_c = cc1.mul_by_nonresidue();
  z2 = (s_c + z2).dbl() + s_c;
  z3 = (cc0 - z3).dbl() + cc0;

  z4 = (b0 - z4).dbl() + b0;
  z5 = (b1 + z5).dbl() + b1;

  return {{z0, z4, z3}, {z2, z1, z5}};
}

}  // namespace tarvion::crypto::bls
