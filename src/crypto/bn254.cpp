// The pairing is the optimal ate pairing (Vercauteren, "Optimal pairings", 2010) on the
// loop parameter 6x + 2 in non-adjacent form, with the twist point in homogeneous
// projective coordinates and the lines of Costello, Lange and Naehrig (PKC 2010) as
// written by Aranha et al. (EUROCRYPT 2011) for a D-type twist, multiplied into the
// accumulator as sparse elements. The final exponentiation is the easy part
// (p^6 - 1)(p^2 + 1) and the hard part (p^4 - p^2 + 1)/r by the addition chain of Scott
// et al. (Pairing 2009) on three powers by x, their squarings the cyclotomic squaring of
// Granger and Scott (PKC 2010).

#include "crypto/bn254.hpp"

#include <algorithm>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tarvion::crypto::bn254 {

namespace {

using u128 = unsigned __int128;
using Limbs = std::array<std::uint64_t, 4>;

// The base field's modulus p, little-endian limbs (the groups' order r is p - 6x^2).
constexpr Limbs kP = {0x3c208c16d87cfd47, 0x97816a916871ca8d, 0xb85045b68181585d, 0x30644e72e131a029};
// The curve's parameter x (p and r are polynomials in it).
constexpr std::uint64_t kX = 4965661367192848881ULL;

constexpr bool geq(const Limbs& a, const Limbs& b) {
  for (int i = 3; i >= 0; --i) {
    const auto j = static_cast<std::size_t>(i);
    if (a[j] != b[j]) return a[j] > b[j];
  }
  return true;
}
constexpr void sub_in_place(Limbs& a, const Limbs& b) {
  std::uint64_t borrow = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const u128 d = u128(a[i]) - b[i] - borrow;
    a[i] = static_cast<std::uint64_t>(d);
    borrow = static_cast<std::uint64_t>(d >> 64) & 1;
  }
}
// 2^n mod p, by doubling (p < 2^254: a doubled value below p fits the limbs).
constexpr Limbs pow2_mod_p(int n) {
  Limbs x = {1, 0, 0, 0};
  for (int k = 0; k < n; ++k) {
    Limbs d{};
    for (std::size_t i = 0; i < 4; ++i) d[i] = (x[i] << 1) | (i > 0 ? x[i - 1] >> 63 : 0);
    if (geq(d, kP)) sub_in_place(d, kP);
    x = d;
  }
  return x;
}
// -p^-1 mod 2^64 (Newton's iteration doubles the correct low bits each step).
constexpr std::uint64_t mont_inv() {
  std::uint64_t x = 1;
  for (int i = 0; i < 6; ++i) x *= 2 - kP[0] * x;
  return ~x + 1;
}
constexpr std::uint64_t kInv = mont_inv();
constexpr Limbs kOne = pow2_mod_p(256);  // R mod p
constexpr Limbs kR2 = pow2_mod_p(512);   // R^2 mod p

// a / 6 for the Frobenius exponents.
constexpr Limbs div_small(const Limbs& a, std::uint64_t d) {
  Limbs q{};
  u128 rem = 0;
  for (int i = 3; i >= 0; --i) {
    const auto j = static_cast<std::size_t>(i);
    const u128 cur = (rem << 64) | a[j];
    q[j] = static_cast<std::uint64_t>(cur / d);
    rem = cur % d;
  }
  return q;
}

// Add and subtract with carry (the x86-64 intrinsics where there are).
[[gnu::always_inline]] inline std::uint64_t add_carry(std::uint64_t a, std::uint64_t b, unsigned char& carry) {
#if defined(__x86_64__)
  unsigned long long sum;
  carry = _addcarry_u64(carry, a, b, &sum);
  return sum;
#else
  const u128 sum = u128(a) + b + carry;
  carry = static_cast<unsigned char>(sum >> 64);
  return static_cast<std::uint64_t>(sum);
#endif
}
[[gnu::always_inline]] inline std::uint64_t sub_borrow(std::uint64_t a, std::uint64_t b, unsigned char& borrow) {
#if defined(__x86_64__)
  unsigned long long difference;
  borrow = _subborrow_u64(borrow, a, b, &difference);
  return difference;
#else
  const u128 difference = u128(a) - b - borrow;
  borrow = static_cast<unsigned char>((difference >> 64) & 1);
  return static_cast<std::uint64_t>(difference);
#endif
}

// t - p when t >= p, else t (t < 2p), chosen under a mask: on varying data a branch
// would be mispredicted half the time.
[[gnu::always_inline]] inline void reduce_once(Limbs& t) {
  Limbs s;
  unsigned char borrow = 0;
  for (std::size_t i = 0; i < 4; ++i) s[i] = sub_borrow(t[i], kP[i], borrow);
  const std::uint64_t keep = 0 - std::uint64_t{borrow};
  for (std::size_t i = 0; i < 4; ++i) t[i] = (t[i] & keep) | (s[i] & ~keep);
}

// Montgomery product a*b/R mod p (operand scanning); as p < 2^254 the running sum stays
// below 2p and the top word never carries.
[[gnu::always_inline]] inline Fp mont_mul(const Fp& a, const Fp& b) {
  std::uint64_t t0 = 0, t1 = 0, t2 = 0, t3 = 0, t4 = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const std::uint64_t bi = b.v[i];
    u128 s = u128(a.v[0]) * bi + t0;
    t0 = static_cast<std::uint64_t>(s);
    s = u128(a.v[1]) * bi + t1 + static_cast<std::uint64_t>(s >> 64);
    t1 = static_cast<std::uint64_t>(s);
    s = u128(a.v[2]) * bi + t2 + static_cast<std::uint64_t>(s >> 64);
    t2 = static_cast<std::uint64_t>(s);
    s = u128(a.v[3]) * bi + t3 + static_cast<std::uint64_t>(s >> 64);
    t3 = static_cast<std::uint64_t>(s);
    t4 = static_cast<std::uint64_t>(s >> 64);
    const std::uint64_t m = t0 * kInv;
    s = u128(m) * kP[0] + t0;
    s = u128(m) * kP[1] + t1 + static_cast<std::uint64_t>(s >> 64);
    t0 = static_cast<std::uint64_t>(s);
    s = u128(m) * kP[2] + t2 + static_cast<std::uint64_t>(s >> 64);
    t1 = static_cast<std::uint64_t>(s);
    s = u128(m) * kP[3] + t3 + static_cast<std::uint64_t>(s >> 64);
    t2 = static_cast<std::uint64_t>(s);
    t3 = t4 + static_cast<std::uint64_t>(s >> 64);
  }
  Fp r;
  r.v = {t0, t1, t2, t3};
  reduce_once(r.v);
  return r;
}

inline Fp operator*(const Fp& a, const Fp& b) { return mont_mul(a, b); }
// a + b < 2p < 2^255 fits the limbs.
inline Fp operator+(const Fp& a, const Fp& b) {
  Fp r;
  unsigned char carry = 0;
  for (std::size_t i = 0; i < 4; ++i) r.v[i] = add_carry(a.v[i], b.v[i], carry);
  reduce_once(r.v);
  return r;
}
// a + b without the reduction (below 2p): an operand of a product, which takes values
// below 2p as 4p < R.
inline Fp add_unreduced(const Fp& a, const Fp& b) {
  Fp r;
  unsigned char carry = 0;
  for (std::size_t i = 0; i < 4; ++i) r.v[i] = add_carry(a.v[i], b.v[i], carry);
  return r;
}
inline Fp operator-(const Fp& a, const Fp& b) {
  Fp r;
  unsigned char borrow = 0;
  for (std::size_t i = 0; i < 4; ++i) r.v[i] = sub_borrow(a.v[i], b.v[i], borrow);
  const std::uint64_t mask = 0 - std::uint64_t{borrow};
  unsigned char carry = 0;
  for (std::size_t i = 0; i < 4; ++i) r.v[i] = add_carry(r.v[i], kP[i] & mask, carry);
  return r;
}
inline Fp operator-(const Fp& a) { return Fp{} - a; }
inline bool is_zero(const Fp& a) { return (a.v[0] | a.v[1] | a.v[2] | a.v[3]) == 0; }
inline Fp square(const Fp& a) { return a * a; }
inline Fp dbl(const Fp& a) { return a + a; }
// a / 2: the Montgomery form halves with the value (a + p is even when a is odd).
inline Fp half(const Fp& a) {
  Limbs t = a.v;
  std::uint64_t top = 0;
  if ((t[0] & 1) != 0) {
    std::uint64_t carry = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      const u128 s = u128(t[i]) + kP[i] + carry;
      t[i] = static_cast<std::uint64_t>(s);
      carry = static_cast<std::uint64_t>(s >> 64);
    }
    top = carry;
  }
  Fp r;
  for (std::size_t i = 0; i < 4; ++i) r.v[i] = (t[i] >> 1) | ((i < 3 ? t[i + 1] : top) << 63);
  return r;
}

Fp fp_one() { return Fp{kOne}; }
Fp fp_from_limbs(const Limbs& plain) { return Fp{plain} * Fp{kR2}; }
Fp fp_from_u64(std::uint64_t x) { return fp_from_limbs({x, 0, 0, 0}); }
Limbs limbs_of(const Fp& a) { return (a * Fp{{1, 0, 0, 0}}).v; }

bool bit_of(const Limbs& e, int i) { return ((e[static_cast<std::size_t>(i / 64)] >> (i % 64)) & 1) != 0; }

Fp fp_pow(const Fp& a, const Limbs& e) {
  Fp r = fp_one();
  for (int i = 255; i >= 0; --i) {
    r = r * r;
    if (bit_of(e, i)) r = r * a;
  }
  return r;
}
Fp fp_inv(const Fp& a) {
  Limbs e = kP;
  sub_in_place(e, {2, 0, 0, 0});
  return fp_pow(a, e);
}

struct Fp2 {
  Fp c0, c1;  // c0 + c1 u, u^2 = -1
  bool operator==(const Fp2&) const = default;
};
inline Fp2 operator+(const Fp2& a, const Fp2& b) { return {a.c0 + b.c0, a.c1 + b.c1}; }
inline Fp2 operator-(const Fp2& a, const Fp2& b) { return {a.c0 - b.c0, a.c1 - b.c1}; }
inline Fp2 operator-(const Fp2& a) { return {-a.c0, -a.c1}; }
// Karatsuba: three products.
inline Fp2 operator*(const Fp2& a, const Fp2& b) {
  const Fp t0 = a.c0 * b.c0;
  const Fp t1 = a.c1 * b.c1;
  return {t0 - t1, add_unreduced(a.c0, a.c1) * add_unreduced(b.c0, b.c1) - t0 - t1};
}
inline Fp2 mul_by_fp(const Fp2& a, const Fp& s) { return {a.c0 * s, a.c1 * s}; }
inline Fp2 square(const Fp2& a) {
  const Fp m = a.c0 * a.c1;
  return {add_unreduced(a.c0, a.c1) * (a.c0 - a.c1), m + m};
}
inline Fp2 dbl(const Fp2& a) { return {dbl(a.c0), dbl(a.c1)}; }
inline Fp2 triple(const Fp2& a) { return dbl(a) + a; }
inline Fp2 half(const Fp2& a) { return {half(a.c0), half(a.c1)}; }
inline Fp2 conj(const Fp2& a) { return {a.c0, -a.c1}; }
inline bool is_zero(const Fp2& a) { return is_zero(a.c0) && is_zero(a.c1); }
Fp2 fp2_one() { return {fp_one(), Fp{}}; }
Fp2 fp2_inv(const Fp2& a) {
  const Fp n = fp_inv(a.c0 * a.c0 + a.c1 * a.c1);
  return {a.c0 * n, -(a.c1 * n)};
}
Fp2 fp2_pow(const Fp2& a, const Limbs& e) {
  Fp2 r = fp2_one();
  for (int i = 255; i >= 0; --i) {
    r = square(r);
    if (bit_of(e, i)) r = r * a;
  }
  return r;
}
// Times the non-residue xi = 9 + u: (9 c0 - c1) + (c0 + 9 c1) u.
inline Fp2 mul_xi(const Fp2& a) {
  const Fp2 two = dbl(a);
  const Fp2 eight = dbl(dbl(two));
  const Fp2 nine = eight + a;
  return {nine.c0 - a.c1, a.c0 + nine.c1};
}

struct Fp6 {
  Fp2 c0, c1, c2;  // v^3 = xi
};
inline Fp6 operator+(const Fp6& a, const Fp6& b) { return {a.c0 + b.c0, a.c1 + b.c1, a.c2 + b.c2}; }
inline Fp6 operator-(const Fp6& a, const Fp6& b) { return {a.c0 - b.c0, a.c1 - b.c1, a.c2 - b.c2}; }
inline Fp6 operator-(const Fp6& a) { return {-a.c0, -a.c1, -a.c2}; }
// Karatsuba: six products.
Fp6 operator*(const Fp6& a, const Fp6& b) {
  const Fp2 t0 = a.c0 * b.c0;
  const Fp2 t1 = a.c1 * b.c1;
  const Fp2 t2 = a.c2 * b.c2;
  return {t0 + mul_xi((a.c1 + a.c2) * (b.c1 + b.c2) - t1 - t2), (a.c0 + a.c1) * (b.c0 + b.c1) - t0 - t1 + mul_xi(t2),
          (a.c0 + a.c2) * (b.c0 + b.c2) - t0 - t2 + t1};
}
inline Fp6 mul_by_fp2(const Fp6& a, const Fp2& s) { return {a.c0 * s, a.c1 * s, a.c2 * s}; }
// The product with b0 + b1 v: five products.
Fp6 mul_by_01(const Fp6& a, const Fp2& b0, const Fp2& b1) {
  const Fp2 t0 = a.c0 * b0;
  const Fp2 t1 = a.c1 * b1;
  return {t0 + mul_xi(a.c2 * b1), (a.c0 + a.c1) * (b0 + b1) - t0 - t1, t1 + a.c2 * b0};
}
// Times v.
inline Fp6 mul_v(const Fp6& a) { return {mul_xi(a.c2), a.c0, a.c1}; }
Fp6 fp6_inv(const Fp6& a) {
  const Fp2 t0 = square(a.c0) - mul_xi(a.c1 * a.c2);
  const Fp2 t1 = mul_xi(square(a.c2)) - a.c0 * a.c1;
  const Fp2 t2 = square(a.c1) - a.c0 * a.c2;
  const Fp2 n = fp2_inv(a.c0 * t0 + mul_xi(a.c2 * t1 + a.c1 * t2));
  return {t0 * n, t1 * n, t2 * n};
}

struct Fp12 {
  Fp6 c0, c1;  // w^2 = v
};
Fp12 operator*(const Fp12& a, const Fp12& b) {
  const Fp6 t0 = a.c0 * b.c0;
  const Fp6 t1 = a.c1 * b.c1;
  return {t0 + mul_v(t1), (a.c0 + a.c1) * (b.c0 + b.c1) - t0 - t1};
}
// (c0 + c1 w)^2 = c0^2 + c1^2 v + 2 c0 c1 w, with two Fp6 products.
Fp12 square(const Fp12& a) {
  const Fp6 t = a.c0 * a.c1;
  const Fp6 s = (a.c0 + a.c1) * (a.c0 + mul_v(a.c1));
  return {s - t - mul_v(t), t + t};
}
Fp12 fp12_one() { return {{fp2_one(), {}, {}}, {}}; }
bool is_one(const Fp12& a) {
  return a.c0.c0 == fp2_one() && is_zero(a.c0.c1) && is_zero(a.c0.c2) && is_zero(a.c1.c0) && is_zero(a.c1.c1) &&
         is_zero(a.c1.c2);
}
// The p^6-power Frobenius: the inverse in the cyclotomic subgroup.
inline Fp12 conj(const Fp12& a) { return {a.c0, -a.c1}; }
Fp12 fp12_inv(const Fp12& a) {
  const Fp6 n = fp6_inv(a.c0 * a.c0 - mul_v(a.c1 * a.c1));
  return {a.c0 * n, -(a.c1 * n)};
}
// The product with the sparse line a + b w + c w^3 (a, b, c in Fp2): 13 products in Fp2.
Fp12 mul_by_line(const Fp12& f, const Fp2& a, const Fp2& b, const Fp2& c) {
  const Fp6 t0 = mul_by_fp2(f.c0, a);
  const Fp6 t1 = mul_by_01(f.c1, b, c);
  const Fp6 s = mul_by_01(f.c0 + f.c1, a + b, c);
  return {t0 + mul_v(t1), s - t0 - t1};
}

// The powers of w that the Frobenius map brings: w^(p - 1) = xi^((p - 1)/6), and the same
// for the twist's coordinates.
struct Frobenius {
  std::array<Fp2, 6> gamma;  // gamma[k] = xi^(k (p - 1) / 6)
  Frobenius() {
    Limbs e = kP;
    sub_in_place(e, {1, 0, 0, 0});
    gamma[0] = fp2_one();
    gamma[1] = fp2_pow(Fp2{fp_from_u64(9), fp_one()}, div_small(e, 6));
    for (std::size_t k = 2; k < 6; ++k) gamma[k] = gamma[k - 1] * gamma[1];
  }
};
const Frobenius& frobenius_constants() {
  static const Frobenius f;
  return f;
}

// f^p: the coefficient of w^k conjugated and multiplied by gamma[k].
Fp12 frobenius(const Fp12& f) {
  const auto& g = frobenius_constants().gamma;
  return {{conj(f.c0.c0), conj(f.c0.c1) * g[2], conj(f.c0.c2) * g[4]},
          {conj(f.c1.c0) * g[1], conj(f.c1.c1) * g[3], conj(f.c1.c2) * g[5]}};
}

// (a + b s)^2 in Fp4 = Fp2[s]/(s^2 - xi): a^2 + xi b^2, 2ab.
inline void square_fp4(const Fp2& a, const Fp2& b, Fp2& c0, Fp2& c1) {
  const Fp2 t0 = square(a);
  const Fp2 t1 = square(b);
  c0 = t0 + mul_xi(t1);
  c1 = square(a + b) - t0 - t1;
}

// The square of an element of the cyclotomic subgroup. Over Fp4 (s = w^3), f = A + B w + C w^2
// with A = (a0, a3), B = (a1, a4), C = (a2, a5) for f's coefficients a_k of w^k; then
// f^2 = (3A^2 - 2 conj A) + (3 s C^2 + 2 conj B) w + (3 B^2 - 2 conj C) w^2.
Fp12 cyclotomic_square(const Fp12& f) {
  Fp2 a0, a1, b0, b1, c0, c1;
  square_fp4(f.c0.c0, f.c1.c1, a0, a1);
  square_fp4(f.c1.c0, f.c0.c2, b0, b1);
  square_fp4(f.c0.c1, f.c1.c2, c0, c1);
  Fp12 r;
  r.c0.c0 = triple(a0) - dbl(f.c0.c0);
  r.c1.c1 = triple(a1) + dbl(f.c1.c1);
  r.c1.c0 = triple(mul_xi(c1)) + dbl(f.c1.c0);
  r.c0.c2 = triple(c0) - dbl(f.c0.c2);
  r.c0.c1 = triple(b0) - dbl(f.c0.c1);
  r.c1.c2 = triple(b1) + dbl(f.c1.c2);
  return r;
}

// f^x in the cyclotomic subgroup.
Fp12 cyclotomic_pow_x(const Fp12& f) {
  Fp12 r = f;
  for (int i = 61; i >= 0; --i) {  // bit 62 is x's top bit
    r = cyclotomic_square(r);
    if (((kX >> i) & 1) != 0) r = r * f;
  }
  return r;
}

Fp12 final_exponentiation(const Fp12& f) {
  // Easy part: f^(p^6 - 1) then ^(p^2 + 1), after which f is in the cyclotomic subgroup.
  Fp12 t = conj(f) * fp12_inv(f);
  t = frobenius(frobenius(t)) * t;
  // Hard part.
  const Fp12 fx = cyclotomic_pow_x(t);
  const Fp12 fx2 = cyclotomic_pow_x(fx);
  const Fp12 fx3 = cyclotomic_pow_x(fx2);
  const Fp12 fp = frobenius(t);
  const Fp12 fp2 = frobenius(fp);
  const Fp12 y0 = fp * fp2 * frobenius(fp2);
  const Fp12 y1 = conj(t);
  const Fp12 y2 = frobenius(frobenius(fx2));
  const Fp12 y3 = conj(frobenius(fx));
  const Fp12 y4 = conj(fx * frobenius(fx2));
  const Fp12 y5 = conj(fx2);
  const Fp12 y6 = conj(fx3 * frobenius(fx3));
  Fp12 t0 = cyclotomic_square(y6) * y4 * y5;
  Fp12 t1 = y3 * y5 * t0;
  t0 = t0 * y2;
  t1 = cyclotomic_square(cyclotomic_square(t1) * t0);
  t0 = t1 * y1;
  t1 = t1 * y0;
  t0 = cyclotomic_square(t0);
  return t0 * t1;
}

inline Fp one_of(const Fp&) { return fp_one(); }
inline Fp2 one_of(const Fp2&) { return fp2_one(); }

// Jacobian points on y^2 = x^3 + b over F (Fp or Fp2): x = X/Z^2, y = Y/Z^3.
template <class F>
struct Jacobian {
  F x, y, z;  // z == 0: infinity
};
template <class F>
Jacobian<F> jac_double(const Jacobian<F>& p) {
  if (is_zero(p.z) || is_zero(p.y)) return {p.x, p.y, F{}};
  const F a = square(p.x);
  const F b = square(p.y);
  const F c = square(b);
  const F d = dbl(square(p.x + b) - a - c);
  const F e = dbl(a) + a;
  const F x3 = square(e) - dbl(d);
  const F y3 = e * (d - x3) - dbl(dbl(dbl(c)));
  return {x3, y3, dbl(p.y * p.z)};
}
// p + q for q affine (not infinity).
template <class F>
Jacobian<F> jac_add_affine(const Jacobian<F>& p, const F& qx, const F& qy) {
  if (is_zero(p.z)) return {qx, qy, one_of(qx)};
  const F z1z1 = square(p.z);
  const F u2 = qx * z1z1;
  const F s2 = qy * p.z * z1z1;
  const F h = u2 - p.x;
  const F r = dbl(s2 - p.y);
  if (is_zero(h)) {
    if (is_zero(r)) return jac_double(p);
    return {p.x, p.y, F{}};
  }
  const F hh = square(h);
  const F i = dbl(dbl(hh));
  const F j = h * i;
  const F v = p.x * i;
  const F x3 = square(r) - j - dbl(v);
  const F y3 = r * (v - x3) - dbl(p.y * j);
  return {x3, y3, square(p.z + h) - z1z1 - hh};
}
template <class F>
Jacobian<F> jac_add(const Jacobian<F>& p, const Jacobian<F>& q) {
  if (is_zero(p.z)) return q;
  if (is_zero(q.z)) return p;
  const F z1z1 = square(p.z);
  const F z2z2 = square(q.z);
  const F u1 = p.x * z2z2;
  const F u2 = q.x * z1z1;
  const F s1 = p.y * q.z * z2z2;
  const F s2 = q.y * p.z * z1z1;
  const F h = u2 - u1;
  const F r = s2 - s1;
  if (is_zero(h)) {
    if (is_zero(r)) return jac_double(p);
    return {p.x, p.y, F{}};
  }
  const F h2 = square(h);
  const F h3 = h * h2;
  const F u1h2 = u1 * h2;
  const F x3 = square(r) - h3 - dbl(u1h2);
  const F y3 = r * (u1h2 - x3) - s1 * h3;
  return {x3, y3, p.z * q.z * h};
}
// k * (x, y) for an affine point and a scalar of little-endian limbs.
template <class F>
Jacobian<F> jac_mul_affine(const F& x, const F& y, const Limbs& k) {
  Jacobian<F> r{x, y, F{}};
  for (int i = 255; i >= 0; --i) {
    r = jac_double(r);
    if (bit_of(k, i)) r = jac_add_affine(r, x, y);
  }
  return r;
}

Fp curve_b() { return fp_from_u64(3); }
// b / xi for the twist y^2 = x^3 + b/xi, and three times it for the doubling.
struct TwistConstants {
  Fp2 b;
  Fp2 b3;
  TwistConstants() {
    b = mul_by_fp(fp2_inv(Fp2{fp_from_u64(9), fp_one()}), curve_b());
    b3 = triple(b);
  }
};
const TwistConstants& twist() {
  static const TwistConstants c;
  return c;
}

G1 to_affine(const Jacobian<Fp>& p) {
  if (is_zero(p.z)) return G1{};
  const Fp zi = fp_inv(p.z);
  const Fp zi2 = zi * zi;
  return G1{p.x * zi2, p.y * zi2 * zi, false};
}
Jacobian<Fp> to_jacobian(const G1& p) {
  if (p.infinity) return {fp_one(), fp_one(), Fp{}};
  return {p.x, p.y, fp_one()};
}

struct G2 {
  Fp2 x, y;
  bool infinity = true;
};

// The Frobenius endomorphism on the twist: (conj(x) gamma[2], conj(y) gamma[3]).
G2 twist_frobenius(const G2& q) {
  const auto& g = frobenius_constants().gamma;
  return {conj(q.x) * g[2], conj(q.y) * g[3], false};
}

// Whether a point of the twist is in G2, the subgroup of order r: psi(Q) = [6x^2]Q. psi
// satisfies psi^2 - t psi + p = 0 with t = 6x^2 + 1, so psi - [6x^2] has degree
// p - 6x^2 = r and is separable: its kernel is r points, and G2 (where psi is [p] and
// p = r + 6x^2) is all of it. Half the doublings of [r]Q = 0.
bool in_g2(const G2& q) {
  constexpr u128 kSixXSquared = u128(kX) * kX * 6;
  const Jacobian<Fp2> m = jac_mul_affine(
      q.x, q.y, Limbs{static_cast<std::uint64_t>(kSixXSquared), static_cast<std::uint64_t>(kSixXSquared >> 64), 0, 0});
  if (is_zero(m.z)) return false;
  const G2 image = twist_frobenius(q);
  const Fp2 z2 = square(m.z);
  return m.x == image.x * z2 && m.y == image.y * z2 * m.z;
}

// A G2 point of the input: nullopt when off the twist or outside the subgroup of order r.
std::optional<G2> g2_from_bytes(const std::uint8_t* in) {
  const auto xi = fp_from_bytes(in);
  const auto xr = fp_from_bytes(in + 32);
  const auto yi = fp_from_bytes(in + 64);
  const auto yr = fp_from_bytes(in + 96);
  if (!xi || !xr || !yi || !yr) return std::nullopt;
  G2 q{{*xr, *xi}, {*yr, *yi}, false};
  if (is_zero(q.x) && is_zero(q.y)) return G2{};
  if (!(square(q.y) == square(q.x) * q.x + twist().b)) return std::nullopt;
  if (!in_g2(q)) return std::nullopt;
  return q;
}

// The twist point T in homogeneous projective coordinates (x = X/Z, y = Y/Z).
struct Projective {
  Fp2 x, y, z;
};

// What a pair brings into the Miller loop: P's coordinates and their negatives, Q.
struct LoopPair {
  Fp px, neg_px, py, neg_py;
  G2 q;
  Projective t;
};

// T = 2T; the tangent's line at P scaled by a factor of Fp2: -H yP + 3 X^2 xP w + (E - B) w^3.
Fp12 double_step(LoopPair& s, const Fp12& f) {
  Projective& t = s.t;
  const Fp2 a = half(t.x * t.y);
  const Fp2 b = square(t.y);
  const Fp2 c = square(t.z);
  const Fp2 e = twist().b3 * c;
  const Fp2 three_e = triple(e);
  const Fp2 g = half(b + three_e);
  const Fp2 h = square(t.y + t.z) - (b + c);
  const Fp2 line_w = mul_by_fp(triple(square(t.x)), s.px);
  const Fp2 line_1 = mul_by_fp(h, s.neg_py);
  const Fp2 line_w3 = e - b;
  t.x = a * (b - three_e);
  t.y = square(g) - triple(square(e));
  t.z = b * h;
  return mul_by_line(f, line_1, line_w, line_w3);
}

// T = T + Q for Q affine; the line through them at P: L yP - theta xP w + (theta xQ - L yQ) w^3.
Fp12 add_step(LoopPair& s, const Fp2& qx, const Fp2& qy, const Fp12& f) {
  Projective& t = s.t;
  const Fp2 theta = t.y - qy * t.z;
  const Fp2 lambda = t.x - qx * t.z;
  const Fp2 c = square(theta);
  const Fp2 d = square(lambda);
  const Fp2 e = lambda * d;
  const Fp2 ff = t.z * c;
  const Fp2 g = t.x * d;
  const Fp2 h = e + ff - dbl(g);
  const Fp2 line_1 = mul_by_fp(lambda, s.py);
  const Fp2 line_w = mul_by_fp(theta, s.neg_px);
  const Fp2 line_w3 = theta * qx - lambda * qy;
  t.x = lambda * h;
  t.y = theta * (g - h) - e * t.y;
  t.z = t.z * e;
  return mul_by_line(f, line_1, line_w, line_w3);
}

// 6x + 2 in non-adjacent form, least significant digit first.
std::vector<int> loop_digits() {
  u128 n = u128(kX) * 6 + 2;
  std::vector<int> digits;
  while (n != 0) {
    int d = 0;
    if ((n & 1) != 0) {
      d = (n & 3) == 1 ? 1 : -1;
      if (d == 1) {
        n -= 1;
      } else {
        n += 1;
      }
    }
    digits.push_back(d);
    n >>= 1;
  }
  return digits;
}

// The product of f_{6x+2,Q}(P) times the two lines of the Frobenius images, over the pairs,
// sharing the squarings of the accumulator.
Fp12 miller_loop(std::vector<LoopPair>& pairs, const Stop& stop) {
  static const std::vector<int> digits = loop_digits();
  Fp12 f = fp12_one();
  for (auto& s : pairs) s.t = {s.q.x, s.q.y, fp2_one()};
  for (std::size_t i = digits.size() - 1; i-- > 0;) {
    if (stop.raised()) return f;
    if (i + 2 != digits.size()) f = square(f);
    for (auto& s : pairs) f = double_step(s, f);
    if (digits[i] == 1) {
      for (auto& s : pairs) f = add_step(s, s.q.x, s.q.y, f);
    } else if (digits[i] == -1) {
      for (auto& s : pairs) f = add_step(s, s.q.x, -s.q.y, f);
    }
  }
  for (auto& s : pairs) {
    const G2 q1 = twist_frobenius(s.q);
    const G2 q2 = twist_frobenius(q1);
    f = add_step(s, q1.x, q1.y, f);
    f = add_step(s, q2.x, -q2.y, f);
  }
  return f;
}

}  // namespace

std::optional<Fp> fp_from_bytes(const std::uint8_t* be32) {
  Limbs x{};
  for (std::size_t i = 0; i < 4; ++i) {
    std::uint64_t w = 0;
    for (std::size_t j = 0; j < 8; ++j) w = (w << 8) | be32[(3 - i) * 8 + j];
    x[i] = w;
  }
  if (geq(x, kP)) return std::nullopt;
  return fp_from_limbs(x);
}

void fp_to_bytes(const Fp& a, std::uint8_t* be32) {
  const Limbs x = limbs_of(a);
  for (std::size_t i = 0; i < 4; ++i) {
    for (std::size_t j = 0; j < 8; ++j) be32[(3 - i) * 8 + j] = static_cast<std::uint8_t>(x[i] >> (8 * (7 - j)));
  }
}

std::optional<G1> g1_from_bytes(const std::uint8_t* in) {
  const auto x = fp_from_bytes(in);
  const auto y = fp_from_bytes(in + 32);
  if (!x || !y) return std::nullopt;
  if (is_zero(*x) && is_zero(*y)) return G1{};
  if (!(*y * *y == *x * *x * *x + curve_b())) return std::nullopt;
  return G1{*x, *y, false};
}

void g1_to_bytes(const G1& p, std::uint8_t* out) {
  if (p.infinity) {
    std::fill(out, out + 64, std::uint8_t{0});
    return;
  }
  fp_to_bytes(p.x, out);
  fp_to_bytes(p.y, out + 32);
}

G1 g1_add(const G1& a, const G1& b) { return to_affine(jac_add(to_jacobian(a), to_jacobian(b))); }

G1 g1_mul(const G1& p, const std::uint8_t* scalar_be32) {
  if (p.infinity) return G1{};
  Limbs k{};
  for (std::size_t i = 0; i < 4; ++i) {
    std::uint64_t w = 0;
    for (std::size_t j = 0; j < 8; ++j) w = (w << 8) | scalar_be32[(3 - i) * 8 + j];
    k[i] = w;
  }
  return to_affine(jac_mul_affine(p.x, p.y, k));
}

std::optional<bool> pairing_check(ByteView input, const Stop& stop) {
  if (input.size() % 192 != 0) return std::nullopt;
  std::vector<LoopPair> pairs;
  pairs.reserve(input.size() / 192);
  for (std::size_t off = 0; off < input.size(); off += 192) {
    if (stop.raised()) return std::nullopt;
    const auto p = g1_from_bytes(input.data() + off);
    const auto q = g2_from_bytes(input.data() + off + 64);
    if (!p || !q) return std::nullopt;
    if (p->infinity || q->infinity) continue;
    pairs.push_back({p->x, -p->x, p->y, -p->y, *q, {}});
  }
  if (pairs.empty()) return true;
  const Fp12 f = miller_loop(pairs, stop);
  if (stop.raised()) return std::nullopt;
  return is_one(final_exponentiation(f));
}

}  // namespace tarvion::crypto::bn254
