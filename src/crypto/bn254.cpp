#include "crypto/bn254.hpp"

#include <boost/multiprecision/cpp_int.hpp>

namespace tarvion::crypto::bn254 {

namespace {

using boost::multiprecision::cpp_int;
using u128 = unsigned __int128;

const cpp_int kP("0x30644e72e131a029b85045b68181585d97816a916871ca8d3c208c16d87cfd47");
const cpp_int kR("0x30644e72e131a029b85045b68181585d2833e84879b9709143e1f593f0000001");

std::array<std::uint64_t, 4> limbs_of(const cpp_int& x) {
  std::array<std::uint64_t, 4> out{};
  cpp_int v = x;
  for (auto& l : out) {
    l = static_cast<std::uint64_t>(v & 0xFFFFFFFFFFFFFFFFULL);
    v >>= 64;
  }
  return out;
}
cpp_int int_of(const std::array<std::uint64_t, 4>& l) {
  cpp_int v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 64) | l[static_cast<std::size_t>(i)];
  return v;
}

struct Constants {
  std::array<std::uint64_t, 4> p;
  std::uint64_t inv;  // -p^-1 mod 2^64
  std::array<std::uint64_t, 4> r2;
  std::array<std::uint64_t, 4> one;
  Constants() {
    p = limbs_of(kP);
    std::uint64_t x = 1;
    for (int i = 0; i < 6; ++i) x *= 2 - p[0] * x;  // Newton: x = p^-1 mod 2^64
    inv = ~x + 1;
    r2 = limbs_of((cpp_int(1) << 512) % kP);
    one = limbs_of((cpp_int(1) << 256) % kP);
  }
};
const Constants& k() {
  static const Constants c;
  return c;
}

bool geq_p(const std::array<std::uint64_t, 4>& a) {
  const auto& p = k().p;
  for (int i = 3; i >= 0; --i) {
    const auto j = static_cast<std::size_t>(i);
    if (a[j] != p[j]) return a[j] > p[j];
  }
  return true;
}
void sub_p(std::array<std::uint64_t, 4>& a) {
  const auto& p = k().p;
  std::uint64_t borrow = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const u128 d = u128(a[i]) - p[i] - borrow;
    a[i] = static_cast<std::uint64_t>(d);
    borrow = static_cast<std::uint64_t>(d >> 64) & 1;
  }
}

Fp mont_mul(const Fp& a, const Fp& b) {
  const auto& c = k();
  std::uint64_t t[6] = {0, 0, 0, 0, 0, 0};
  for (std::size_t i = 0; i < 4; ++i) {
    std::uint64_t carry = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const u128 s = u128(a.v[j]) * b.v[i] + t[j] + carry;
      t[j] = static_cast<std::uint64_t>(s);
      carry = static_cast<std::uint64_t>(s >> 64);
    }
    u128 s = u128(t[4]) + carry;
    t[4] = static_cast<std::uint64_t>(s);
    t[5] = static_cast<std::uint64_t>(s >> 64);
    const std::uint64_t m = t[0] * c.inv;
    s = u128(m) * c.p[0] + t[0];
    carry = static_cast<std::uint64_t>(s >> 64);
    for (std::size_t j = 1; j < 4; ++j) {
      s = u128(m) * c.p[j] + t[j] + carry;
      t[j - 1] = static_cast<std::uint64_t>(s);
      carry = static_cast<std::uint64_t>(s >> 64);
    }
    s = u128(t[4]) + carry;
    t[3] = static_cast<std::uint64_t>(s);
    t[4] = t[5] + static_cast<std::uint64_t>(s >> 64);
  }
  Fp r;
  r.v = {t[0], t[1], t[2], t[3]};
  if (t[4] != 0 || geq_p(r.v)) sub_p(r.v);
  return r;
}

Fp operator*(const Fp& a, const Fp& b) { return mont_mul(a, b); }
Fp operator+(const Fp& a, const Fp& b) {
  Fp r;
  std::uint64_t carry = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const u128 s = u128(a.v[i]) + b.v[i] + carry;
    r.v[i] = static_cast<std::uint64_t>(s);
    carry = static_cast<std::uint64_t>(s >> 64);
  }
  if (geq_p(r.v)) sub_p(r.v);
  return r;
}
Fp operator-(const Fp& a, const Fp& b) {
  Fp r;
  std::uint64_t borrow = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const u128 d = u128(a.v[i]) - b.v[i] - borrow;
    r.v[i] = static_cast<std::uint64_t>(d);
    borrow = static_cast<std::uint64_t>(d >> 64) & 1;
  }
  if (borrow != 0) {
    std::uint64_t carry = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      const u128 s = u128(r.v[i]) + k().p[i] + carry;
      r.v[i] = static_cast<std::uint64_t>(s);
      carry = static_cast<std::uint64_t>(s >> 64);
    }
  }
  return r;
}
Fp operator-(const Fp& a) { return Fp{} - a; }
bool is_zero(const Fp& a) { return a.v == std::array<std::uint64_t, 4>{}; }

Fp fp_from_int(const cpp_int& x) {
  Fp a;
  a.v = limbs_of(x % kP);
  Fp r2;
  r2.v = k().r2;
  return a * r2;
}
Fp fp_one() {
  Fp a;
  a.v = k().one;
  return a;
}
cpp_int int_of(const Fp& a) {
  Fp one_plain;
  one_plain.v = {1, 0, 0, 0};
  return int_of((a * one_plain).v);
}
Fp fp_pow(const Fp& a, const cpp_int& e) {
  Fp result = fp_one();
  for (int i = static_cast<int>(boost::multiprecision::msb(e)); i >= 0; --i) {
    result = result * result;
    if (boost::multiprecision::bit_test(e, static_cast<unsigned>(i))) result = result * a;
  }
  return result;
}
Fp fp_inv(const Fp& a) { return fp_pow(a, kP - 2); }

struct Fp2 {
  Fp c0, c1;  // c0 + c1 u, u^2 = -1
  bool operator==(const Fp2&) const = default;
};
Fp2 operator+(const Fp2& a, const Fp2& b) { return {a.c0 + b.c0, a.c1 + b.c1}; }
Fp2 operator-(const Fp2& a, const Fp2& b) { return {a.c0 - b.c0, a.c1 - b.c1}; }
Fp2 operator-(const Fp2& a) { return {-a.c0, -a.c1}; }
Fp2 operator*(const Fp2& a, const Fp2& b) {
  const Fp t0 = a.c0 * b.c0;
  const Fp t1 = a.c1 * b.c1;
  return {t0 - t1, (a.c0 + a.c1) * (b.c0 + b.c1) - t0 - t1};
}
Fp2 operator*(const Fp2& a, const Fp& s) { return {a.c0 * s, a.c1 * s}; }
bool is_zero(const Fp2& a) { return is_zero(a.c0) && is_zero(a.c1); }
Fp2 fp2_inv(const Fp2& a) {
  const Fp n = fp_inv(a.c0 * a.c0 + a.c1 * a.c1);
  return {a.c0 * n, -(a.c1 * n)};
}
Fp2 fp2_one() { return {fp_one(), Fp{}}; }
/// Times the non-residue 9 + u.
Fp2 mul_xi(const Fp2& a) {
  const Fp nine = fp_from_int(9);
  return {a.c0 * nine - a.c1, a.c0 + a.c1 * nine};
}

struct Fp6 {
  Fp2 c0, c1, c2;  // v^3 = 9 + u
};
Fp6 operator+(const Fp6& a, const Fp6& b) { return {a.c0 + b.c0, a.c1 + b.c1, a.c2 + b.c2}; }
Fp6 operator-(const Fp6& a, const Fp6& b) { return {a.c0 - b.c0, a.c1 - b.c1, a.c2 - b.c2}; }
Fp6 operator-(const Fp6& a) { return {-a.c0, -a.c1, -a.c2}; }
Fp6 operator*(const Fp6& a, const Fp6& b) {
  const Fp2 t0 = a.c0 * b.c0;
  const Fp2 t1 = a.c1 * b.c1;
  const Fp2 t2 = a.c2 * b.c2;
  return {t0 + mul_xi((a.c1 + a.c2) * (b.c1 + b.c2) - t1 - t2), (a.c0 + a.c1) * (b.c0 + b.c1) - t0 - t1 + mul_xi(t2),
          (a.c0 + a.c2) * (b.c0 + b.c2) - t0 - t2 + t1};
}
Fp6 mul_v(const Fp6& a) { return {mul_xi(a.c2), a.c0, a.c1}; }
Fp6 fp6_inv(const Fp6& a) {
  const Fp2 t0 = a.c0 * a.c0 - mul_xi(a.c1 * a.c2);
  const Fp2 t1 = mul_xi(a.c2 * a.c2) - a.c0 * a.c1;
  const Fp2 t2 = a.c1 * a.c1 - a.c0 * a.c2;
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
Fp12 fp12_one() { return {{fp2_one(), {}, {}}, {}}; }
bool is_one(const Fp12& a) {
  const Fp12 one = fp12_one();
  return a.c0.c0 == one.c0.c0 && is_zero(a.c0.c1) && is_zero(a.c0.c2) && is_zero(a.c1.c0) && is_zero(a.c1.c1) &&
         is_zero(a.c1.c2);
}
Fp12 conjugate(const Fp12& a) { return {a.c0, -a.c1}; }
Fp12 fp12_inv(const Fp12& a) {
  const Fp6 n = fp6_inv(a.c0 * a.c0 - mul_v(a.c1 * a.c1));
  return {a.c0 * n, -(a.c1 * n)};
}
Fp12 fp12_pow(const Fp12& a, const cpp_int& e) {
  Fp12 result = fp12_one();
  for (int i = static_cast<int>(boost::multiprecision::msb(e)); i >= 0; --i) {
    result = result * result;
    if (boost::multiprecision::bit_test(e, static_cast<unsigned>(i))) result = result * a;
  }
  return result;
}

// Jacobian points on y^2 = x^3 + b over F (Fp or Fp2).
template <class F>
struct Jacobian {
  F x, y, z;  // z == 0: infinity
};
template <class F>
Jacobian<F> jac_double(const Jacobian<F>& p) {
  if (is_zero(p.z) || is_zero(p.y)) return {p.x, p.y, F{}};
  const F a = p.x * p.x;
  const F b = p.y * p.y;
  const F c = b * b;
  F d = (p.x + b) * (p.x + b) - a - c;
  d = d + d;
  const F e = a + a + a;
  const F f = e * e;
  const F x3 = f - d - d;
  F c8 = c + c;
  c8 = c8 + c8;
  c8 = c8 + c8;
  const F y3 = e * (d - x3) - c8;
  const F yz = p.y * p.z;
  return {x3, y3, yz + yz};
}
template <class F>
Jacobian<F> jac_add(const Jacobian<F>& p, const Jacobian<F>& q) {
  if (is_zero(p.z)) return q;
  if (is_zero(q.z)) return p;
  const F z1z1 = p.z * p.z;
  const F z2z2 = q.z * q.z;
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
  const F h2 = h * h;
  const F h3 = h * h2;
  const F u1h2 = u1 * h2;
  const F x3 = r * r - h3 - u1h2 - u1h2;
  const F y3 = r * (u1h2 - x3) - s1 * h3;
  return {x3, y3, p.z * q.z * h};
}
template <class F>
Jacobian<F> jac_mul(const Jacobian<F>& p, const cpp_int& k) {
  Jacobian<F> r{p.x, p.y, F{}};
  if (k == 0) return r;
  for (int i = static_cast<int>(boost::multiprecision::msb(k)); i >= 0; --i) {
    r = jac_double(r);
    if (boost::multiprecision::bit_test(k, static_cast<unsigned>(i))) r = jac_add(r, p);
  }
  return r;
}

Fp curve_b() { return fp_from_int(3); }
Fp2 twist_b() {
  static const Fp2 b = fp2_inv(Fp2{fp_from_int(9), fp_one()}) * curve_b();
  return b;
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

std::optional<G2> g2_from_bytes(const std::uint8_t* in) {
  const auto xi = fp_from_bytes(in);
  const auto xr = fp_from_bytes(in + 32);
  const auto yi = fp_from_bytes(in + 64);
  const auto yr = fp_from_bytes(in + 96);
  if (!xi || !xr || !yi || !yr) return std::nullopt;
  G2 q{{*xr, *xi}, {*yr, *yi}, false};
  if (is_zero(q.x) && is_zero(q.y)) return G2{};
  if (!(q.y * q.y == q.x * q.x * q.x + twist_b())) return std::nullopt;
  const Jacobian<Fp2> j = jac_mul(Jacobian<Fp2>{q.x, q.y, fp2_one()}, kR);
  if (!is_zero(j.z)) return std::nullopt;
  return q;
}

// The Miller loop of the Tate pairing f_{r,P} evaluated at the untwisted Q: the twist
// point (x', y') sits in Fp12 as (x' v, y' v w). Vertical lines lie in Fp6 and vanish
// in the final exponentiation, so they are left out.
Fp12 miller_loop(const G1& p, const G2& q) {
  Fp12 f = fp12_one();
  Fp tx = p.x;
  Fp ty = p.y;
  bool t_infinity = false;
  auto line = [&](const Fp& lambda, const Fp& ax, const Fp& ay) {
    Fp12 l;
    l.c0.c0 = Fp2{lambda * ax - ay, Fp{}};
    l.c0.c1 = -(q.x * lambda);
    l.c1.c1 = q.y;
    return l;
  };
  const Fp three = fp_from_int(3);
  for (int i = static_cast<int>(boost::multiprecision::msb(kR)) - 1; i >= 0; --i) {
    f = f * f;
    if (!t_infinity) {
      const Fp lambda = three * tx * tx * fp_inv(ty + ty);
      f = f * line(lambda, tx, ty);
      const Fp nx = lambda * lambda - tx - tx;
      ty = lambda * (tx - nx) - ty;
      tx = nx;
    }
    if (boost::multiprecision::bit_test(kR, static_cast<unsigned>(i)) && !t_infinity) {
      if (tx == p.x) {
        t_infinity = true;  // T = -P: a vertical line
      } else {
        const Fp lambda = (p.y - ty) * fp_inv(p.x - tx);
        f = f * line(lambda, tx, ty);
        const Fp nx = lambda * lambda - tx - p.x;
        ty = lambda * (tx - nx) - ty;
        tx = nx;
      }
    }
  }
  return f;
}

Fp12 final_exponentiation(const Fp12& f) {
  static const cpp_int p2 = kP * kP;
  static const cpp_int hard = (p2 * p2 - p2 + 1) / kR;
  const Fp12 f1 = conjugate(f) * fp12_inv(f);  // f^(p^6 - 1)
  const Fp12 f2 = fp12_pow(f1, p2) * f1;       // ^(p^2 + 1)
  return fp12_pow(f2, hard);
}

}  // namespace

std::optional<Fp> fp_from_bytes(const std::uint8_t* be32) {
  cpp_int x = 0;
  for (int i = 0; i < 32; ++i) x = (x << 8) | be32[i];
  if (x >= kP) return std::nullopt;
  return fp_from_int(x);
}

void fp_to_bytes(const Fp& a, std::uint8_t* be32) {
  cpp_int x = int_of(a);
  for (int i = 31; i >= 0; --i) {
    be32[i] = static_cast<std::uint8_t>(x & 0xff);
    x >>= 8;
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
  cpp_int s = 0;
  for (int i = 0; i < 32; ++i) s = (s << 8) | scalar_be32[i];
  return to_affine(jac_mul(to_jacobian(p), s));
}

std::optional<bool> pairing_check(ByteView input) {
  if (input.size() % 192 != 0) return std::nullopt;
  Fp12 product = fp12_one();
  bool any = false;
  for (std::size_t off = 0; off < input.size(); off += 192) {
    const auto p = g1_from_bytes(input.data() + off);
    const auto q = g2_from_bytes(input.data() + off + 64);
    if (!p || !q) return std::nullopt;
    if (p->infinity || q->infinity) continue;
    product = product * miller_loop(*p, *q);
    any = true;
  }
  if (!any) return true;
  return is_one(final_exponentiation(product));
}

}  // namespace tarvion::crypto::bn254
