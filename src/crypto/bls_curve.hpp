#pragma once
// The BLS12-381 groups: G1 on E(Fp): y^2 = x^3 + 4 and G2 on the twist E'(Fp2):
// y^2 = x^3 + 4(1 + i); points, group law, the compressed encoding and subgroup checks.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "crypto/bls_field.hpp"

namespace tarvion::crypto::bls {

/// A point in affine coordinates; `infinity` marks the identity.
template <class F>
struct Affine {
  F x = F::zero();
  F y = F::zero();
  bool infinity = true;

  Affine operator-() const { return {x, -y, infinity}; }
  friend bool operator==(const Affine& a, const Affine& b) {
    if (a.infinity || b.infinity) return a.infinity == b.infinity;
    return a.x == b.x && a.y == b.y;
  }
};

/// A point in Jacobian coordinates (x = X/Z^2, y = Y/Z^3); Z = 0 is the identity.
template <class F>
struct Jacobian {
  F x = F::one();
  F y = F::one();
  F z = F::zero();

  static Jacobian from_affine(const Affine<F>& a) {
    if (a.infinity) return {};
    return {a.x, a.y, F::one()};
  }
  bool is_identity() const { return z.is_zero(); }
  Jacobian operator-() const { return {x, -y, z}; }

  // dbl-2009-l (a = 0).
  Jacobian dbl() const {
    if (is_identity()) return *this;
    F a = x.square();
    F b = y.square();
    F c = b.square();
    F d = ((x + b).square() - a - c).dbl();
    F e = a.dbl() + a;
    F f = e.square();
    F x3 = f - d.dbl();
    F y3 = e * (d - x3) - c.dbl().dbl().dbl();
    F z3 = (y * z).dbl();
    return {x3, y3, z3};
  }

  Affine<F> to_affine() const {
    if (is_identity()) return {};
    F zi = z.inverse();
    F zi2 = zi.square();
    return {x * zi2, y * zi2 * zi, false};
  }

  // add-2007-bl.
  friend Jacobian operator+(const Jacobian& p, const Jacobian& q) {
    if (p.is_identity()) return q;
    if (q.is_identity()) return p;
    F z1z1 = p.z.square();
    F z2z2 = q.z.square();
    F u1 = p.x * z2z2;
    F u2 = q.x * z1z1;
    F s1 = p.y * q.z * z2z2;
    F s2 = q.y * p.z * z1z1;
    F h = u2 - u1;
    F r = s2 - s1;
    if (h.is_zero()) return r.is_zero() ? p.dbl() : Jacobian{};
    F i = h.dbl().square();
    F j = h * i;
    r = r.dbl();
    F v = u1 * i;
    F x3 = r.square() - j - v.dbl();
    F y3 = r * (v - x3) - (s1 * j).dbl();
    F z3 = ((p.z + q.z).square() - z1z1 - z2z2) * h;
    return {x3, y3, z3};
  }

  // madd-2007-bl.
  friend Jacobian operator+(const Jacobian& p, const Affine<F>& q) {
    if (q.infinity) return p;
    if (p.is_identity()) return from_affine(q);
    F z1z1 = p.z.square();
    F u2 = q.x * z1z1;
    F s2 = q.y * p.z * z1z1;
    F h = u2 - p.x;
    F r = s2 - p.y;
    if (h.is_zero()) return r.is_zero() ? p.dbl() : Jacobian{};
    F hh = h.square();
    F i = hh.dbl().dbl();
    F j = h * i;
    r = r.dbl();
    F v = p.x * i;
    F x3 = r.square() - j - v.dbl();
    F y3 = r * (v - x3) - (p.y * j).dbl();
    F z3 = (p.z + h).square() - z1z1 - hh;
    return {x3, y3, z3};
  }

  Jacobian& operator+=(const Jacobian& q) { return *this = *this + q; }
  Jacobian& operator+=(const Affine<F>& q) { return *this = *this + q; }

  friend bool operator==(const Jacobian& p, const Jacobian& q) {
    if (p.is_identity() || q.is_identity()) return p.is_identity() == q.is_identity();
    F z1z1 = p.z.square();
    F z2z2 = q.z.square();
    return p.x * z2z2 == q.x * z1z1 && p.y * q.z * z2z2 == q.y * p.z * z1z1;
  }
};

/// |x| for the curve parameter x = -0xd201000000010000.
inline constexpr std::uint64_t kCurveXAbs = 0xd201000000010000;

/// [k]P for a scalar given as little-endian 64-bit limbs (double and add).
template <class F, class Point>
Jacobian<F> multiply(const Point& base, std::span<const std::uint64_t> scalar) {
  Jacobian<F> acc;
  for (std::size_t limb = scalar.size(); limb-- > 0;) {
    for (int bit = 63; bit >= 0; --bit) {
      acc = acc.dbl();
      if ((scalar[limb] >> bit) & 1) acc += base;
    }
  }
  return acc;
}

/// [|x|]P.
template <class F, class Point>
Jacobian<F> multiply_by_x_abs(const Point& base) {
  const std::uint64_t k[1] = {kCurveXAbs};
  return multiply<F>(base, std::span<const std::uint64_t>(k));
}

/// The sum of many affine points. Pairs are added in affine coordinates with one shared
/// inversion per round (Montgomery's trick: three products per element), halving the list
/// each round; the last few points, and pairs with equal x (doublings and opposites), go
/// through Jacobian additions.
template <class F>
Jacobian<F> sum_affine(std::vector<Affine<F>> points) {
  // Below this many points an inversion costs more than the products it saves.
  constexpr std::size_t kBatchFloor = 48;
  Jacobian<F> acc;
  std::erase_if(points, [](const Affine<F>& p) { return p.infinity; });
  std::vector<F> prefix;
  std::vector<bool> apart;
  while (points.size() >= kBatchFloor) {
    const std::size_t pairs = points.size() / 2;
    prefix.resize(pairs);
    apart.assign(pairs, true);
    F running = F::one();
    for (std::size_t k = 0; k < pairs; ++k) {
      F dx = points[2 * k + 1].x - points[2 * k].x;
      if (dx.is_zero()) {
        apart[k] = false;  // P + P or P + (-P): not an affine chord
        if (points[2 * k].y == points[2 * k + 1].y) acc += Jacobian<F>::from_affine(points[2 * k]).dbl();
      } else {
        running = running * dx;
      }
      prefix[k] = running;
    }
    F inverse = running.inverse();
    std::vector<Affine<F>> next(pairs);
    for (std::size_t k = pairs; k-- > 0;) {
      if (!apart[k]) continue;
      const Affine<F>& p = points[2 * k];
      const Affine<F>& q = points[2 * k + 1];
      F dx_inverse = k > 0 ? inverse * prefix[k - 1] : inverse;
      inverse = inverse * (q.x - p.x);
      F lambda = (q.y - p.y) * dx_inverse;
      F x3 = lambda.square() - p.x - q.x;
      next[k] = {x3, lambda * (p.x - x3) - p.y, false};
    }
    if (points.size() % 2 == 1) next.push_back(points.back());
    std::erase_if(next, [](const Affine<F>& p) { return p.infinity; });
    points = std::move(next);
  }
  for (const auto& p : points) acc += p;
  return acc;
}

using G1Affine = Affine<Fp>;
using G1 = Jacobian<Fp>;
using G2Affine = Affine<Fp2>;
using G2 = Jacobian<Fp2>;

G1Affine g1_generator();
G2Affine g2_generator();

bool is_on_curve(const G1Affine& p);
bool is_on_curve(const G2Affine& p);

/// Subgroup membership of a point on the curve: phi(P) == -[x^2]P with phi(x, y) = (beta*x, y).
bool is_in_g1(const G1Affine& p);
/// Subgroup membership of a point on the twist: psi(P) == [x]P.
bool is_in_g2(const G2Affine& p);

/// The untwist-Frobenius-twist endomorphism of E' and its square.
G2 psi(const G2& p);
G2 psi2(const G2& p);

/// Compressed encodings (the zkcrypto format Ethereum uses): the top three bits of the
/// first byte are the compression flag (must be set), the infinity flag and the sign of y.
/// Decoding checks the flags, x < p, the curve equation and subgroup membership; the
/// identity is accepted in its one canonical form.
std::optional<G1Affine> decode_g1(std::span<const std::uint8_t, 48> bytes);
std::optional<G2Affine> decode_g2(std::span<const std::uint8_t, 96> bytes);
std::array<std::uint8_t, 48> encode_g1(const G1Affine& p);
std::array<std::uint8_t, 96> encode_g2(const G2Affine& p);

}  // namespace tarvion::crypto::bls
