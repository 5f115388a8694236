#include "crypto/bls_pairing.hpp"

#include <vector>

namespace tarvion::crypto::bls {

namespace {

// 3 * b' for the twist, b' = 4(1 + i).
constexpr Fp2 kTwistB3 = {Fp::from_u64(12), Fp::from_u64(12)};

// A point of the twist in homogeneous projective coordinates (x = X/Z, y = Y/Z).
struct Projective {
  Fp2 x, y, z;
};

// The lines are scaled by factors in Fp2, which the final exponentiation removes. Formulas
// of Costello, Lange and Naehrig (PKC 2010) as written by Aranha et al. (EUROCRYPT 2011).
Fp12 double_step(Projective& t, const G1Affine& p, const Fp12& f) {
  Fp2 a = (t.x * t.y).half();
  Fp2 b = t.y.square();
  Fp2 c = t.z.square();
  Fp2 e = kTwistB3 * c;
  Fp2 three_e = e.dbl() + e;
  Fp2 g = (b + three_e).half();
  Fp2 h = (t.y + t.z).square() - (b + c);
  Fp2 x_sq = t.x.square();
  Fp2 line_v = (x_sq.dbl() + x_sq).mul_by_fp(p.x);
  Fp2 line_vw = (-h).mul_by_fp(p.y);
  Fp2 line_1 = e - b;
  t.x = a * (b - three_e);
  Fp2 e_sq = e.square();
  t.y = g.square() - (e_sq.dbl() + e_sq);
  t.z = b * h;
  return f.mul_by_014(line_1, line_v, line_vw);
}

Fp12 add_step(Projective& t, const G2Affine& q, const G1Affine& p, const Fp12& f) {
  Fp2 theta = t.y - q.y * t.z;
  Fp2 lambda = t.x - q.x * t.z;
  Fp2 c = theta.square();
  Fp2 d = lambda.square();
  Fp2 e = lambda * d;
  Fp2 ff = t.z * c;
  Fp2 g = t.x * d;
  Fp2 h = e + ff - g.dbl();
  Fp2 line_1 = theta * q.x - lambda * q.y;
  Fp2 line_v = (-theta).mul_by_fp(p.x);
  Fp2 line_vw = lambda.mul_by_fp(p.y);
  t.x = lambda * h;
  t.y = theta * (g - h) - e * t.y;
  t.z = t.z * e;
  return f.mul_by_014(line_1, line_v, line_vw);
}

// f^|x| for f in the cyclotomic subgroup.
Fp12 cyclotomic_pow_x_abs(const Fp12& f) {
  Fp12 acc = f;
  for (int bit = 62; bit >= 0; --bit) {
    acc = acc.cyclotomic_square();
    if ((kCurveXAbs >> bit) & 1) acc = acc * f;
  }
  return acc;
}

// f^x (x is negative; inversion is conjugation in the cyclotomic subgroup).
Fp12 cyclotomic_pow_x(const Fp12& f) { return cyclotomic_pow_x_abs(f).conjugate(); }

}  // namespace

Fp12 miller_loop(std::span<const G1Affine> ps, std::span<const G2Affine> qs, const Stop& stop) {
  std::vector<G1Affine> p_used;
  std::vector<G2Affine> q_used;
  std::vector<Projective> ts;
  for (std::size_t k = 0; k < ps.size() && k < qs.size(); ++k) {
    if (ps[k].infinity || qs[k].infinity) continue;
    p_used.push_back(ps[k]);
    q_used.push_back(qs[k]);
    ts.push_back({qs[k].x, qs[k].y, Fp2::one()});
  }
  Fp12 f = Fp12::one();
  if (ts.empty()) return f;
  for (int bit = 62; bit >= 0; --bit) {
    if (stop.raised()) return f;
    if (bit != 62) f = f.square();
    for (std::size_t k = 0; k < ts.size(); ++k) f = double_step(ts[k], p_used[k], f);
    if ((kCurveXAbs >> bit) & 1) {
      for (std::size_t k = 0; k < ts.size(); ++k) f = add_step(ts[k], q_used[k], p_used[k], f);
    }
  }
  // x < 0: f_{x} equals 1/f_{|x|} up to factors the final exponentiation removes.
  return f.conjugate();
}

// Easy part f^((p^6 - 1)(p^2 + 1)), then the hard part through
// 3(p^4 - p^2 + 1)/r = (x - 1)^2 (x + p) (x^2 + p^2 - 1) + 3.
Fp12 final_exponentiation(const Fp12& f) {
  Fp12 t = f.conjugate() * f.inverse();
  t = t.frobenius().frobenius() * t;

  Fp12 a = cyclotomic_pow_x(t) * t.conjugate();
  a = cyclotomic_pow_x(a) * a.conjugate();
  Fp12 b = cyclotomic_pow_x(a) * a.frobenius();
  Fp12 c = cyclotomic_pow_x(cyclotomic_pow_x(b)) * b.frobenius().frobenius() * b.conjugate();
  return c * t.cyclotomic_square() * t;
}

Fp12 pairing(const G1Affine& p, const G2Affine& q) {
  return final_exponentiation(miller_loop(std::span(&p, 1), std::span(&q, 1)));
}

bool pairing_product_is_one(std::span<const G1Affine> ps, std::span<const G2Affine> qs, const Stop& stop) {
  const Fp12 f = miller_loop(ps, qs, stop);
  return !stop.raised() && final_exponentiation(f).is_one();
}

}  // namespace tarvion::crypto::bls
