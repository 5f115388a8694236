#include "crypto/bls.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "crypto/bls_curve.hpp"
#include "crypto/bls_field.hpp"
#include "crypto/bls_pairing.hpp"
#include "crypto/hash_to_curve.hpp"
#include "support/paths.hpp"

namespace tarvion::crypto::bls {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// The group order r and the G1 cofactor, little-endian limbs.
constexpr std::uint64_t kOrder[4] = {0xffffffff00000001, 0x53bda402fffe5bfe, 0x3339d80809a1d805, 0x73eda753299d7d48};
constexpr std::uint64_t kG1Cofactor[2] = {0x8c00aaab0000aaab, 0x396c8c005555e156};

std::vector<std::uint8_t> from_hex(std::string_view hex) {
  if (hex.starts_with("0x")) hex.remove_prefix(2);
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(std::uint8_t(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// nullopt when the text is not exactly N bytes (the fixtures hold wrong-length inputs).
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> fixed_from_hex(std::string_view hex) {
  auto bytes = from_hex(hex);
  if (bytes.size() != N) return std::nullopt;
  std::array<std::uint8_t, N> out;
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

std::vector<std::uint64_t> limbs_from_hex(std::string_view hex) {
  auto bytes = from_hex(hex);
  std::vector<std::uint64_t> limbs((bytes.size() + 7) / 8, 0);
  for (std::size_t k = 0; k < bytes.size(); ++k) {
    std::size_t bit = 8 * (bytes.size() - 1 - k);
    limbs[bit / 64] |= std::uint64_t(bytes[k]) << (bit % 64);
  }
  return limbs;
}

std::vector<std::pair<std::string, Json>> load_cases(const std::string& operation) {
  std::vector<std::pair<std::string, Json>> cases;
  fs::path dir = fs::path(test::shared_dir()) / "fixtures" / "bls" / operation;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::ifstream in(entry.path());
    cases.emplace_back(entry.path().filename().string(), Json::parse(in));
  }
  std::sort(cases.begin(), cases.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return cases;
}

class Random {
 public:
  Fp fp() {
    std::array<std::uint8_t, 64> bytes;
    for (auto& b : bytes) b = std::uint8_t(engine_());
    return Fp::from_wide_bytes(bytes);
  }
  Fp2 fp2() { return {fp(), fp()}; }
  Fp6 fp6() { return {fp2(), fp2(), fp2()}; }
  Fp12 fp12() { return {fp6(), fp6()}; }

 private:
  std::mt19937_64 engine_{7};
};

template <class F>
F power(const F& base, std::span<const std::uint64_t> exponent, F one) {
  F acc = one;
  for (std::size_t limb = exponent.size(); limb-- > 0;) {
    for (int bit = 63; bit >= 0; --bit) {
      acc = acc * acc;
      if ((exponent[limb] >> bit) & 1) acc = acc * base;
    }
  }
  return acc;
}

// A point of E(Fp) with the given x, if any (not cleared into G1).
std::optional<G1Affine> g1_point_at(std::uint64_t x_value) {
  Fp x = Fp::from_u64(x_value);
  auto y = (x.square() * x + Fp::from_u64(4)).sqrt();
  if (!y) return std::nullopt;
  return G1Affine{x, *y, false};
}

std::optional<G2Affine> g2_point_at(std::uint64_t x_value) {
  Fp2 x{Fp::from_u64(x_value), Fp::one()};
  auto y = (x.square() * x + Fp2{Fp::from_u64(4), Fp::from_u64(4)}).sqrt();
  if (!y) return std::nullopt;
  return G2Affine{x, *y, false};
}

#if defined(__x86_64__)
// Runs `body` once with each Montgomery product this CPU can run.
template <class Body>
void with_each_product(Body body) {
  const bool saved = detail::use_mulx_adx;
  for (bool mulx : {false, true}) {
    if (mulx && !detail::cpu_has_mulx_adx()) continue;
    SCOPED_TRACE(mulx ? "MULX/ADX product" : "portable product");
    detail::use_mulx_adx = mulx;
    body();
  }
  detail::use_mulx_adx = saved;
}

TEST(BlsField, MulxProductAgreesWithThePortableOne) {
  if (!detail::cpu_has_mulx_adx()) GTEST_SKIP() << "the CPU lacks MULX or ADX";
  // Operands at the edges of the carry chains (0, 1, p - 1, p - 2, all-ones low limbs,
  // limbs just below p's) beside random ones.
  std::vector<Fp> operands = {
      Fp::zero(), Fp{{1, 0, 0, 0, 0, 0}}, Fp::one(), -Fp{{1, 0, 0, 0, 0, 0}}, -Fp{{2, 0, 0, 0, 0, 0}}, -Fp::one()};
  Fp ones{{~0ull, ~0ull, ~0ull, ~0ull, ~0ull, 0x0fffffffffffffff}};
  operands.push_back(ones);
  Fp below_p{{detail::kModulus[0] - 1, detail::kModulus[1], detail::kModulus[2], detail::kModulus[3],
              detail::kModulus[4] - 1, detail::kModulus[5]}};
  operands.push_back(below_p);
  std::mt19937_64 engine(11);
  for (int k = 0; k < 64; ++k) {
    // Raw limbs below p, not only images of the Montgomery map.
    Fp raw{{engine(), engine(), engine(), engine(), engine(), engine() % detail::kModulus[5]}};
    operands.push_back(raw);
  }
  Random rng;
  for (int k = 0; k < 64; ++k) operands.push_back(rng.fp());
  auto portable_product = [](const Fp& a, const Fp& b) {
    Fp r;
    detail::mont_mul_portable(r.v, a.v, b.v);
    return r;
  };
  for (const Fp& a : operands) {
    for (const Fp& b : operands) {
      Fp mulx, reduced;
      detail::mont_mul_mulx(mulx.v, a.v, b.v);
      ASSERT_EQ(mulx, portable_product(a, b));
      // The plain product and the separate reduction give the same.
      std::uint64_t wide[12];
      detail::mul_wide_mulx(wide, a.v, b.v);
      detail::mont_reduce_mulx(reduced.v, wide);
      ASSERT_EQ(reduced, mulx);
    }
  }
  // Fp2 products with one reduction per coefficient against the schoolbook formula, with
  // both signs of a0*b0 - a1*b1 and the largest sums.
  for (std::size_t i = 0; i < operands.size(); i += 3) {
    for (std::size_t j = 0; j < operands.size(); j += 2) {
      Fp2 a{operands[i], operands[j]}, b{operands[(i + j) % operands.size()], operands[(i * 7 + 1) % operands.size()]};
      Fp2 expected{portable_product(a.c0, b.c0) - portable_product(a.c1, b.c1),
                   portable_product(a.c0, b.c1) + portable_product(a.c1, b.c0)};
      ASSERT_EQ(Fp2::mul_lazy(a, b), expected) << i << " " << j;
      ASSERT_EQ(Fp2::mul_lazy(b, a), expected) << i << " " << j;
    }
  }
  // The exponentiation on products without their final subtraction against the portable
  // chain, and the lazy product against the full one up to p.
  for (const Fp& a : operands) {
    detail::use_mulx_adx = true;
    Fp lazy_chain = a.pow_p_minus_3_over_4();
    detail::use_mulx_adx = false;
    Fp portable_chain = a.pow_p_minus_3_over_4();
    detail::use_mulx_adx = true;
    ASSERT_EQ(lazy_chain, portable_chain) << a.v[0] << " " << a.v[5];
    Fp lazy, expected = portable_product(a, a);
    detail::mont_mul_mulx_lazy(lazy.v, a.v, a.v);
    detail::reduce_once(lazy.v, lazy.v);
    ASSERT_EQ(lazy, expected);
  }
  // Long chains of products, where a wrong carry would spread.
  Fp x = rng.fp(), y = x;
  for (std::size_t k = 0; k < 100000; ++k) {
    detail::mont_mul_portable(x.v, x.v, operands[k % operands.size()].v);
    detail::mont_mul_mulx(y.v, y.v, operands[k % operands.size()].v);
  }
  EXPECT_EQ(x, y);
}
// The tower products that combine unreduced products under MULX/ADX against the same
// products built from reduced Fp2 products on the portable path, on random elements and
// on elements of the cyclotomic subgroup (where the cyclotomic squaring applies).
TEST(BlsField, UnreducedTowerProductsAgreeWithThePortablePath) {
  if (!detail::cpu_has_mulx_adx()) GTEST_SKIP() << "the CPU lacks MULX or ADX";
  const bool saved = detail::use_mulx_adx;
  Random rng;
  for (int round = 0; round < 16; ++round) {
    Fp6 a = rng.fp6(), b = rng.fp6();
    Fp12 c = rng.fp12(), d = rng.fp12();
    Fp2 b0 = rng.fp2(), b1 = rng.fp2(), b4 = rng.fp2();
    if (round == 0) a.c1 = -Fp2::one();  // largest limbs in the sums
    auto results = [&] {
      // c^((p^6 - 1)(p^2 + 1)) lies in the cyclotomic subgroup.
      Fp12 t = c.conjugate() * c.inverse();
      Fp12 cyclotomic = t.frobenius().frobenius() * t;
      return std::make_tuple(a * b, a.mul_by_01(b0, b1), c * d, c.square(), c.mul_by_014(b0, b1, b4),
                             cyclotomic.cyclotomic_square());
    };
    detail::use_mulx_adx = true;
    auto mulx = results();
    detail::use_mulx_adx = false;
    auto portable = results();
    detail::use_mulx_adx = saved;
    EXPECT_EQ(std::get<0>(mulx), std::get<0>(portable)) << round;
    EXPECT_EQ(std::get<1>(mulx), std::get<1>(portable)) << round;
    EXPECT_EQ(std::get<2>(mulx), std::get<2>(portable)) << round;
    EXPECT_EQ(std::get<3>(mulx), std::get<3>(portable)) << round;
    EXPECT_EQ(std::get<4>(mulx), std::get<4>(portable)) << round;
    EXPECT_EQ(std::get<5>(mulx), std::get<5>(portable)) << round;
    // The cyclotomic squaring is a squaring there.
    Fp12 t = c.conjugate() * c.inverse();
    Fp12 cyclotomic = t.frobenius().frobenius() * t;
    EXPECT_EQ(std::get<5>(mulx), cyclotomic * cyclotomic) << round;
  }
}
#else
template <class Body>
void with_each_product(Body body) {
  body();
}
#endif

TEST(BlsField, InversesRootsAndFrobeniusAgreeWithTheirDefinitions) {
  with_each_product([] {
    Random rng;
    for (int round = 0; round < 8; ++round) {
      Fp a = rng.fp();
      EXPECT_EQ(a * a.inverse(), Fp::one());
      EXPECT_EQ(a.half().dbl(), a);
      auto root = a.square().sqrt();
      ASSERT_TRUE(root);
      EXPECT_TRUE(*root == a || *root == -a);
      // -1 is not a square in Fp.
      EXPECT_FALSE((-a.square()).sqrt());

      Fp2 b = rng.fp2();
      EXPECT_EQ(b * b.inverse(), Fp2::one());
      EXPECT_EQ(b.square(), b * b);
      auto root2 = b.square().sqrt();
      ASSERT_TRUE(root2);
      EXPECT_TRUE(*root2 == b || *root2 == -b);
      // A square times a non-square has no root.
      EXPECT_FALSE((b.square() * Fp2{Fp::one(), Fp::one()}).sqrt());

      Fp6 c = rng.fp6();
      EXPECT_EQ(c * c.inverse(), Fp6::one());
      EXPECT_EQ(c.square(), c * c);

      Fp12 d = rng.fp12();
      EXPECT_TRUE((d * d.inverse()).is_one());
      EXPECT_EQ(d.square(), d * d);
      EXPECT_EQ(d.frobenius(), power(d, detail::kModulus, Fp12::one()));
    }
    EXPECT_EQ(Fp::zero().inverse(), Fp::zero());
    // Real elements whose root is imaginary.
    auto imaginary = Fp2{-Fp::from_u64(4), Fp::zero()}.sqrt();
    ASSERT_TRUE(imaginary);
    EXPECT_EQ(imaginary->square(), (Fp2{-Fp::from_u64(4), Fp::zero()}));
  });
}

// The divstep inversion against Fermat's a^(p-2), on stored values at the edges (1, 2, p - 1,
// powers of two that need long runs of halvings, limbs of all ones, R mod p) and on random
// ones.
TEST(BlsField, InverseAgreesWithFermat) {
  std::uint64_t p_minus_2[6];
  std::copy(detail::kModulus, detail::kModulus + 6, p_minus_2);
  p_minus_2[0] -= 2;
  std::vector<Fp> values = {Fp{{1, 0, 0, 0, 0, 0}},
                            Fp{{2, 0, 0, 0, 0, 0}},
                            -Fp{{1, 0, 0, 0, 0, 0}},
                            -Fp{{2, 0, 0, 0, 0, 0}},
                            Fp::one(),
                            -Fp::one(),
                            Fp{{~0ull, ~0ull, ~0ull, ~0ull, ~0ull, 0x0fffffffffffffff}},
                            Fp{{0, 0, 0, 0, 0, std::uint64_t(1) << 60}}};
  for (int bit = 0; bit < 381; bit += 37) {
    Fp power_of_two = Fp::zero();
    power_of_two.v[bit / 64] = std::uint64_t(1) << (bit % 64);
    values.push_back(power_of_two);
  }
  Random rng;
  for (int k = 0; k < 200; ++k) values.push_back(rng.fp());
  for (const Fp& a : values) {
    Fp inverse = a.inverse();
    ASSERT_EQ(inverse, power(a, p_minus_2, Fp::one())) << a.v[0] << " " << a.v[5];
    ASSERT_EQ(a * inverse, Fp::one());
  }
}

TEST(BlsField, BytesRoundTripAndValuesFromPUpAreRefused) {
  Random rng;
  Fp a = rng.fp();
  std::array<std::uint8_t, 48> bytes;
  a.to_bytes(bytes);
  EXPECT_EQ(Fp::from_bytes(bytes), a);
  auto p = fixed_from_hex<48>(
      "1a0111ea397fe69a4b1ba7b6434bacd764774b84f38512bf6730d2a0f6b0f6241eabfffeb153ffffb9feffffffffaaab");
  EXPECT_FALSE(Fp::from_bytes(*p));
  (*p)[47] = 0xaa;
  ASSERT_TRUE(Fp::from_bytes(*p));
  EXPECT_EQ(*Fp::from_bytes(*p), -Fp::one());
}

// The G1 check under each product (the MULX one runs its doublings in a redundant form,
// values below 2p), on members, non-members and (0, 2), a point of order 3 whose multiples
// run into the identity and the doubling cases of the addition.
TEST(BlsCurve, G1CheckUnderEachProduct) {
  with_each_product([] {
    G1Affine order3{Fp::zero(), Fp::from_u64(2), false};
    ASSERT_TRUE(is_on_curve(order3));
    ASSERT_TRUE(multiply<Fp>(order3, std::array<std::uint64_t, 1>{3}).is_identity());
    EXPECT_FALSE(is_in_g1(order3));
    EXPECT_FALSE(is_in_g1(-order3));
    EXPECT_TRUE(is_in_g1(g1_generator()));
    EXPECT_TRUE(is_in_g1(-g1_generator()));
    for (std::uint64_t x = 1; x < 40; ++x) {
      if (auto p = g1_point_at(x)) {
        EXPECT_FALSE(is_in_g1(*p)) << x;
        EXPECT_TRUE(is_in_g1(multiply<Fp>(*p, kG1Cofactor).to_affine())) << x;
      }
    }
  });
}

TEST(BlsCurve, FastSubgroupChecksAgreeWithMultiplicationByTheOrder) {
  auto generator1 = g1_generator();
  auto generator2 = g2_generator();
  EXPECT_TRUE(is_on_curve(generator1));
  EXPECT_TRUE(is_on_curve(generator2));
  EXPECT_TRUE(multiply<Fp>(generator1, kOrder).is_identity());
  EXPECT_TRUE(multiply<Fp2>(generator2, kOrder).is_identity());

  int checked1 = 0, checked2 = 0;
  for (std::uint64_t x = 1; x < 40; ++x) {
    if (auto p = g1_point_at(x)) {
      ++checked1;
      EXPECT_EQ(is_in_g1(*p), multiply<Fp>(*p, kOrder).is_identity()) << x;
      EXPECT_FALSE(is_in_g1(*p)) << x;
      G1Affine cleared = multiply<Fp>(*p, kG1Cofactor).to_affine();
      EXPECT_TRUE(is_in_g1(cleared)) << x;
      EXPECT_TRUE(multiply<Fp>(cleared, kOrder).is_identity()) << x;
    }
    if (auto q = g2_point_at(x)) {
      ++checked2;
      EXPECT_EQ(is_in_g2(*q), multiply<Fp2>(*q, kOrder).is_identity()) << x;
      EXPECT_FALSE(is_in_g2(*q)) << x;
      G2Affine cleared = clear_cofactor(G2::from_affine(*q)).to_affine();
      EXPECT_TRUE(is_on_curve(cleared)) << x;
      EXPECT_TRUE(is_in_g2(cleared)) << x;
      EXPECT_TRUE(multiply<Fp2>(cleared, kOrder).is_identity()) << x;
    }
  }
  EXPECT_GT(checked1, 5);
  EXPECT_GT(checked2, 5);
}

TEST(BlsCurve, GroupLawAndEncodingRoundTrip) {
  auto g = G2::from_affine(g2_generator());
  const std::uint64_t five[1] = {5};
  G2 sum = g.dbl() + g.dbl() + g;
  EXPECT_EQ(sum, multiply<Fp2>(g, five));
  EXPECT_TRUE((sum + -sum).is_identity());
  EXPECT_EQ(sum + G2{}, sum);
  EXPECT_EQ(g + g, g.dbl());

  G2Affine q = sum.to_affine();
  EXPECT_EQ(decode_g2(encode_g2(q)), q);
  EXPECT_EQ(decode_g2(encode_g2(-q)), -q);
  EXPECT_EQ(decode_g2(encode_g2(G2Affine{})), G2Affine{});
  G1Affine p = multiply<Fp>(g1_generator(), five).to_affine();
  EXPECT_EQ(decode_g1(encode_g1(p)), p);
  EXPECT_EQ(decode_g1(encode_g1(-p)), -p);
}

// Sums by batched affine additions against one Jacobian addition after another, on lists
// that reach the batched rounds, with repeated points (doublings inside a round), opposite
// points (cancelling), identities and odd lengths.
template <class F, class Point>
void expect_batched_sums_match(const Point& base) {
  std::vector<Affine<F>> distinct;
  Jacobian<F> walk = Jacobian<F>::from_affine(base);
  for (int k = 0; k < 300; ++k) {
    distinct.push_back(walk.to_affine());
    walk = walk.dbl() + Jacobian<F>::from_affine(base);
  }
  struct Case {
    const char* what;
    std::vector<Affine<F>> points;
  };
  std::vector<Case> cases = {{"none", {}},
                             {"one", {distinct[0]}},
                             {"below the batch floor", {distinct.begin(), distinct.begin() + 40}},
                             {"distinct, odd count", {distinct.begin(), distinct.begin() + 299}},
                             {"distinct, even count", distinct}};
  std::vector<Affine<F>> repeated, opposite, mixed;
  for (int k = 0; k < 128; ++k) {
    repeated.push_back(distinct[std::size_t(k / 2)]);  // each point twice, side by side
    opposite.push_back(k % 2 == 0 ? distinct[std::size_t(k)] : -distinct[std::size_t(k - 1)]);
    mixed.push_back(k % 5 == 0 ? Affine<F>{} : k % 7 == 0 ? -mixed.back() : distinct[std::size_t(k % 9)]);
  }
  cases.push_back({"each point twice", repeated});
  cases.push_back({"each point beside its opposite", opposite});
  cases.push_back({"identities, repeats and opposites", mixed});
  for (const auto& c : cases) {
    Jacobian<F> expected;
    for (const auto& p : c.points) expected += p;
    EXPECT_EQ(sum_affine(c.points), expected) << c.what;
  }
}

TEST(BlsCurve, BatchedAffineSumsAgreeWithJacobianAdditions) {
  expect_batched_sums_match<Fp>(g1_generator());
  expect_batched_sums_match<Fp2>(g2_generator());
}

TEST(BlsPairing, IsBilinearAndNonDegenerate) {
  G1Affine p = g1_generator();
  G2Affine q = g2_generator();
  Fp12 e = pairing(p, q);
  EXPECT_FALSE(e.is_one());
  EXPECT_TRUE(power(e, kOrder, Fp12::one()).is_one());

  const std::uint64_t a[1] = {0x1234567890abcdef};
  const std::uint64_t b[1] = {0x0fedcba987654321};
  G1Affine ap = multiply<Fp>(p, a).to_affine();
  G2Affine bq = multiply<Fp2>(q, b).to_affine();
  Fp12 expected = power(power(e, a, Fp12::one()), b, Fp12::one());
  EXPECT_EQ(pairing(ap, bq), expected);
  G2Affine aq = multiply<Fp2>(q, a).to_affine();
  EXPECT_EQ(pairing(ap, q), pairing(p, aq));

  G1Affine ps[2] = {ap, -p};
  G2Affine qs[2] = {q, aq};
  EXPECT_TRUE(pairing_product_is_one(ps, qs));
  qs[1] = bq;
  EXPECT_FALSE(pairing_product_is_one(ps, qs));
  EXPECT_TRUE(pairing(G1Affine{}, q).is_one());
}

TEST(BlsVectors, HashToG2) {
  for (const auto& [name, c] : load_cases("hash_to_G2")) {
    SCOPED_TRACE(name);
    std::string msg = c["input"]["msg"];
    G2Affine h = hash_to_g2(std::span(reinterpret_cast<const std::uint8_t*>(msg.data()), msg.size()),
                            "QUUX-V01-CS02-with-BLS12381G2_XMD:SHA-256_SSWU_RO_");
    auto coordinate = [](const std::string& text) {
      auto comma = text.find(',');
      return Fp2{Fp::from_hex(text.substr(0, comma)), Fp::from_hex(text.substr(comma + 1))};
    };
    EXPECT_EQ(h.x, coordinate(c["output"]["x"]));
    EXPECT_EQ(h.y, coordinate(c["output"]["y"]));
  }
}

// The map against its definition on random inputs: x is x1 = (-B/A)(1 + 1/(Z^2 u^4 + Z u^2))
// when g(x1) is a square, else Z u^2 x1; the point lies on E2' and y has the sign of u.
// Both branches are taken (the second derives its root from the first's failed attempt).
TEST(BlsHashToCurve, SswuMapAgreesWithItsDefinition) {
  const Fp2 a{Fp::zero(), Fp::from_u64(240)}, b{Fp::from_u64(1012), Fp::from_u64(1012)};
  const Fp2 z = -Fp2{Fp::from_u64(2), Fp::one()};
  auto g = [&](const Fp2& x) { return x.square() * x + a * x + b; };
  Random rng;
  int second_branch = 0;
  for (int k = 0; k < 64; ++k) {
    Fp2 u = rng.fp2();
    if (k == 0) u.c1 = Fp::zero();
    Fp2 zu2 = z * u.square();
    Fp2 x1 = -(b * a.inverse()) * (Fp2::one() + (zu2.square() + zu2).inverse());
    bool square = g(x1).sqrt().has_value();
    second_branch += square ? 0 : 1;
    G2Affine p = map_to_curve_sswu(u);
    ASSERT_FALSE(p.infinity);
    EXPECT_EQ(p.x, square ? x1 : zu2 * x1) << k;
    EXPECT_EQ(p.y.square(), g(p.x)) << k;
    EXPECT_EQ(p.y.sgn0(), u.sgn0()) << k;
  }
  EXPECT_GT(second_branch, 0);
  EXPECT_LT(second_branch, 64);
}

// Signing is not offered; the vectors still check hash-to-G2 under the signature tag
// and the encoding: sig = [sk] H(m).
TEST(BlsVectors, SignaturesAreTheKeyTimesTheMessageHash) {
  for (const auto& [name, c] : load_cases("sign")) {
    SCOPED_TRACE(name);
    if (c["output"].is_null()) continue;
    auto message = from_hex(c["input"]["message"].get<std::string>());
    auto secret = limbs_from_hex(c["input"]["privkey"].get<std::string>());
    G2Affine h = hash_to_g2(message, kSignatureDst);
    auto signature = encode_g2(multiply<Fp2>(h, secret).to_affine());
    EXPECT_EQ(std::vector<std::uint8_t>(signature.begin(), signature.end()), from_hex(c["output"].get<std::string>()));
  }
}

TEST(BlsVectors, Verify) {
  auto cases = load_cases("verify");
  with_each_product([&] {
    for (const auto& [name, c] : cases) {
      SCOPED_TRACE(name);
      auto key = fixed_from_hex<48>(c["input"]["pubkey"].get<std::string>());
      auto signature = fixed_from_hex<96>(c["input"]["signature"].get<std::string>());
      auto message = from_hex(c["input"]["message"].get<std::string>());
      bool expected = c["output"].get<bool>();
      bool got = key && signature && verify(*key, message, *signature);
      EXPECT_EQ(got, expected);
    }
  });
}

TEST(BlsVectors, FastAggregateVerify) {
  for (const auto& [name, c] : load_cases("fast_aggregate_verify")) {
    SCOPED_TRACE(name);
    std::vector<PublicKeyBytes> keys;
    bool well_formed = true;
    for (const auto& k : c["input"]["pubkeys"]) {
      auto key = fixed_from_hex<48>(k.get<std::string>());
      well_formed = well_formed && key;
      if (key) keys.push_back(*key);
    }
    auto signature = fixed_from_hex<96>(c["input"]["signature"].get<std::string>());
    auto message = from_hex(c["input"]["message"].get<std::string>());
    bool expected = c["output"].get<bool>();
    bool got = well_formed && signature && fast_aggregate_verify(keys, message, *signature);
    EXPECT_EQ(got, expected);

    // The decoded-key paths give the same answers.
    auto set = PublicKeySet::from_bytes(keys);
    if (set && signature) {
      std::vector<bool> all(set->size(), true);
      EXPECT_EQ(set->fast_aggregate_verify(all, message, *signature), expected);
    }
  }
}

TEST(BlsVectors, AggregateVerify) {
  for (const auto& [name, c] : load_cases("aggregate_verify")) {
    SCOPED_TRACE(name);
    std::vector<PublicKeyBytes> keys;
    for (const auto& k : c["input"]["pubkeys"]) keys.push_back(*fixed_from_hex<48>(k.get<std::string>()));
    std::vector<std::vector<std::uint8_t>> messages;
    for (const auto& m : c["input"]["messages"]) messages.push_back(from_hex(m.get<std::string>()));
    auto signature = fixed_from_hex<96>(c["input"]["signature"].get<std::string>());
    bool expected = c["output"].get<bool>();
    bool got = signature && aggregate_verify(keys, messages, *signature);
    EXPECT_EQ(got, expected);
  }
}

TEST(BlsVectors, Aggregate) {
  for (const auto& [name, c] : load_cases("aggregate")) {
    SCOPED_TRACE(name);
    std::vector<SignatureBytes> signatures;
    for (const auto& s : c["input"]) signatures.push_back(*fixed_from_hex<96>(s.get<std::string>()));
    auto got = aggregate(signatures);
    if (c["output"].is_null()) {
      EXPECT_FALSE(got);
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(std::vector<std::uint8_t>(got->begin(), got->end()), from_hex(c["output"].get<std::string>()));
    }
  }
}

// The deserialization vectors of one group: `field` holds the encoding, `decode` the decoder.
template <std::size_t N, class Decode>
void check_deserialization(const std::string& operation, const std::string& field, Decode decode) {
  auto cases = load_cases(operation);
  with_each_product([&] {
    for (const auto& [name, c] : cases) {
      SCOPED_TRACE(name);
      auto bytes = fixed_from_hex<N>(c["input"][field].template get<std::string>());
      bool got = bytes && decode(std::span<const std::uint8_t, N>(*bytes)).has_value();
      EXPECT_EQ(got, c["output"].template get<bool>());
    }
  });
}

TEST(BlsVectors, DeserializationG1) {
  check_deserialization<48>("deserialization_G1", "pubkey", [](auto bytes) { return decode_g1(bytes); });
}

TEST(BlsVectors, DeserializationG2) {
  check_deserialization<96>("deserialization_G2", "signature", [](auto bytes) { return decode_g2(bytes); });
}

TEST(BlsApi, KeyValidationAndDecodedKeySets) {
  auto identity = fixed_from_hex<48>("c0" + std::string(94, '0'));
  EXPECT_FALSE(key_validate(*identity));
  EXPECT_FALSE(PublicKey::from_bytes(*identity));
  auto valid = fixed_from_hex<48>(
      "a491d1b0ecd9bb917989f0e74f0dea0422eac4a873e5e2644f368dffb9a6e20fd6e10c1b77654d067c0618f6e5a7f79a");
  EXPECT_TRUE(key_validate(*valid));
  EXPECT_FALSE(PublicKeySet::from_bytes(std::vector<PublicKeyBytes>{*valid, *identity}));
  EXPECT_FALSE(aggregate(std::span<const SignatureBytes>{}));

  // Three keys over one message (from the fast_aggregate_verify vectors): the subset flags
  // pick the signers.
  auto cases = load_cases("fast_aggregate_verify");
  auto found = std::find_if(cases.begin(), cases.end(), [](const auto& entry) {
    return entry.second["output"].template get<bool>() && entry.second["input"]["pubkeys"].size() == 3;
  });
  ASSERT_NE(found, cases.end());
  const Json& input = found->second["input"];
  std::vector<PublicKeyBytes> keys;
  for (const auto& k : input["pubkeys"]) keys.push_back(*fixed_from_hex<48>(k.get<std::string>()));
  auto message = from_hex(input["message"].get<std::string>());
  auto signature = *fixed_from_hex<96>(input["signature"].get<std::string>());
  auto set = PublicKeySet::from_bytes(keys);
  ASSERT_TRUE(set);
  EXPECT_TRUE(set->fast_aggregate_verify({true, true, true}, message, signature));
  EXPECT_FALSE(set->fast_aggregate_verify({true, false, true}, message, signature));
  EXPECT_FALSE(set->fast_aggregate_verify({false, false, false}, message, signature));
  EXPECT_FALSE(set->fast_aggregate_verify({true, true}, message, signature));
  std::vector<PublicKey> decoded{(*set)[0], (*set)[1], (*set)[2]};
  EXPECT_TRUE(fast_aggregate_verify(std::span<const PublicKey>(decoded), message, signature));
  message[0] ^= 1;
  EXPECT_FALSE(fast_aggregate_verify(std::span<const PublicKey>(decoded), message, signature));
}

// Keys [k]g1 for small k, and signatures [sum of the signers' k] H(m): the set picks its
// sum from the signers or from all keys less the absent ones, and both must agree.
TEST(BlsApi, KeySetsVerifyAnySubsetOfSigners) {
  constexpr std::uint64_t kSecrets[5] = {3, 1000003, 77777, 123456789, 42};
  std::vector<PublicKeyBytes> keys;
  for (std::uint64_t secret : kSecrets) {
    const std::uint64_t scalar[1] = {secret};
    keys.push_back(encode_g1(multiply<Fp>(g1_generator(), scalar).to_affine()));
  }
  auto set = PublicKeySet::from_bytes(keys);
  ASSERT_TRUE(set);
  std::vector<std::uint8_t> message = {'s', 'y', 'n', 'c'};
  G2Affine h = hash_to_g2(message, kSignatureDst);
  auto sign = [&](const std::vector<bool>& signers) {
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < signers.size(); ++i) total += signers[i] ? kSecrets[i] : 0;
    const std::uint64_t scalar[1] = {total};
    return encode_g2(multiply<Fp2>(h, scalar).to_affine());
  };
  const std::vector<std::vector<bool>> subsets = {{true, true, true, true, true},
                                                  {true, false, true, true, true},
                                                  {false, true, false, true, false},
                                                  {false, false, false, false, true},
                                                  {true, true, true, false, false}};
  for (const auto& signers : subsets) {
    SignatureBytes signature = sign(signers);
    EXPECT_TRUE(set->fast_aggregate_verify(signers, message, signature));
    std::vector<PublicKeyBytes> signer_keys;
    for (std::size_t i = 0; i < signers.size(); ++i) {
      if (signers[i]) signer_keys.push_back(keys[i]);
    }
    EXPECT_TRUE(fast_aggregate_verify(signer_keys, message, signature));
    for (std::size_t flip = 0; flip < signers.size(); ++flip) {
      auto other = signers;
      other[flip] = !other[flip];
      EXPECT_FALSE(set->fast_aggregate_verify(other, message, signature)) << flip;
    }
  }
}

// A committee-sized set is decoded in parts on several threads: each key must keep its
// index, and one bad key anywhere refuses the set.
TEST(BlsApi, LargeKeySetsKeepTheirOrderAndRefuseOneBadKey) {
  std::vector<PublicKeyBytes> keys;
  for (std::uint64_t secret = 1; secret <= 300; ++secret) {
    const std::uint64_t scalar[1] = {secret};
    keys.push_back(encode_g1(multiply<Fp>(g1_generator(), scalar).to_affine()));
  }
  auto set = PublicKeySet::from_bytes(keys);
  ASSERT_TRUE(set);
  ASSERT_EQ(set->size(), keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) ASSERT_EQ((*set)[i].bytes(), keys[i]) << i;
  // Every third key signs (fewer than half: the signers are summed one by one).
  std::vector<bool> signers(keys.size());
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < keys.size(); i += 3) {
    signers[i] = true;
    total += i + 1;
  }
  std::vector<std::uint8_t> message = {'o', 'r', 'd', 'e', 'r'};
  const std::uint64_t scalar[1] = {total};
  SignatureBytes signature = encode_g2(multiply<Fp2>(hash_to_g2(message, kSignatureDst), scalar).to_affine());
  EXPECT_TRUE(set->fast_aggregate_verify(signers, message, signature));
  signers[1] = true;
  EXPECT_FALSE(set->fast_aggregate_verify(signers, message, signature));

  for (std::size_t bad : {std::size_t(0), std::size_t(150), keys.size() - 1}) {
    auto broken = keys;
    broken[bad][47] ^= 1;
    // Where the changed x still gives a point of G1, the identity (refused as a key) stands in.
    if (decode_g1(broken[bad])) broken[bad] = *fixed_from_hex<48>("c0" + std::string(94, '0'));
    EXPECT_FALSE(PublicKeySet::from_bytes(broken)) << bad;
  }
}

}  // namespace
}  // namespace tarvion::crypto::bls
