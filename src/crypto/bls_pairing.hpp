#pragma once
// The optimal ate pairing on BLS12-381: e(P, Q) for P in G1 and Q in G2.

#include <span>

#include "crypto/bls_curve.hpp"
#include "crypto/bls_field.hpp"
#include "crypto/stop.hpp"

namespace tarvion::crypto::bls {

/// Product of the Miller loops f_{x,Q_i}(P_i) over the pairs (ps[i], qs[i]), sharing the
/// squarings; pairs holding an identity point contribute 1. The spans have equal length.
/// Reads `stop` between the loop's steps (see stop.hpp).
Fp12 miller_loop(std::span<const G1Affine> ps, std::span<const G2Affine> qs, const Stop& stop = {});

/// Raises a Miller loop output to 3(p^12 - 1)/r. The factor 3 (coprime to r) keeps the
/// result a non-degenerate bilinear pairing, which is all equality checks need.
Fp12 final_exponentiation(const Fp12& f);

/// e(P, Q).
Fp12 pairing(const G1Affine& p, const G2Affine& q);

/// e(ps[0], qs[0]) * ... * e(ps[n-1], qs[n-1]) == 1, with one final exponentiation.
bool pairing_product_is_one(std::span<const G1Affine> ps, std::span<const G2Affine> qs, const Stop& stop = {});

}  // namespace tarvion::crypto::bls
