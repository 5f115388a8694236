// Precompiled contracts against the published vectors: each vector's output and gas,
// and every vector of a fail- file refused.

#include "evm/precompiles.hpp"
#include "support/hex.hpp"

#include "crypto/bls_curve.hpp"
#include "crypto/kzg.hpp"
#include "support/paths.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace tarvion::evm {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const fs::path kDir = fs::path(test::shared_dir()) / "fixtures" / "evm" / "precompiles";

// One fixture file and how to run it. The name serves for the output vectors, for the fail-
// vectors and as the test's name, so it must be unique and hold only letters, digits and
// underscores.
struct Contract {
  const char* file;  // without the fail- prefix
  unsigned address;
  Revision revision;
  bool check_gas;  // modexp.json carries the gas of rules before the ones we run
};

// Several rows may share an address: the three modexp files all run 0x05, and only the last of
// them under Osaka. A row whose file is absent is skipped rather than failed, for the output and
// the fail- vectors separately.
const Contract kContracts[] = {
    {"ecRecover", 0x01, Revision::cancun, true},      {"modexp", 0x05, Revision::cancun, false},
    {"modexp_eip2565", 0x05, Revision::cancun, true}, {"modexp_eip7883", 0x05, Revision::osaka, true},
    {"bn256Add", 0x06, Revision::cancun, true},       {"bn256ScalarMul", 0x07, Revision::cancun, true},
    {"bn256Pairing", 0x08, Revision::cancun, true},   {"blake2F", 0x09, Revision::cancun, true},
    {"blake2f", 0x09, Revision::cancun, true},        {"pointEvaluation", 0x0a, Revision::cancun, true},
    {"blsG1Add", 0x0b, Revision::prague, true},       {"blsG1Mul", 0x0c, Revision::prague, true},
    {"blsG1MultiExp", 0x0c, Revision::prague, true},  {"blsG2Add", 0x0d, Revision::prague, true},
    {"blsG2Mul", 0x0e, Revision::prague, true},       {"blsG2MultiExp", 0x0e, Revision::prague, true},
    {"blsPairing", 0x0f, Revision::prague, true},     {"blsMapG1", 0x10, Revision::prague, true},
    {"blsMapG2", 0x11, Revision::prague, true},       {"p256Verify", 0x100, Revision::osaka, true},
};

// Writes n big-endian into the last two of the 20 bytes: 0x0a gives a[19] = 0x0a, and 0x100 gives
// a[18] = 1 and a[19] = 0. Numbers above 0xffff would lose their high bits.
Address address_of(unsigned n) {
  Address a{};
  a[18] = static_cast<std::uint8_t>(n >> 8);
  a[19] = static_cast<std::uint8_t>(n & 0xff);
  return a;
}

class Vectors : public ::testing::TestWithParam<Contract> {};

TEST_P(Vectors, OutputAndGasOfEveryVector) {
  const Contract& c = GetParam();
  const fs::path file = kDir / (std::string(c.file) + ".json");
  if (!fs::exists(file)) GTEST_SKIP() << "no vectors of " << c.file;
  std::ifstream in(file);
  const json vectors = json::parse(in);
  // Without this an empty list would pass with nothing checked.
  ASSERT_FALSE(vectors.empty());
  for (const auto& v : vectors) {
    const Bytes input = test::hex_bytes(v["Input"].get<std::string>());
    // With the gas check on, the vector's own gas is the whole budget, so the run also shows that
    // this amount is enough. Without it the budget is a flat 1,000,000,000.
    const std::int64_t gas = c.check_gas ? v["Gas"].get<std::int64_t>() : 1'000'000'000;
    const PrecompileOutput out = run_precompile(address_of(c.address), input, gas, c.revision);
    ASSERT_TRUE(out.ok) << v["Name"];
    EXPECT_EQ(test::hex_of(out.output), v["Expected"].get<std::string>()) << v["Name"];
    if (c.check_gas) {
      EXPECT_EQ(out.gas_used, v["Gas"].get<std::int64_t>()) << v["Name"];
      // One unit less is out of gas.
      EXPECT_FALSE(run_precompile(address_of(c.address), input, gas - 1, c.revision).ok) << v["Name"];
    }
  }
}

// Runs with the flat budget rather than a tight one, so that the refusal comes from the input and
// not from a gas limit set at the edge.
TEST_P(Vectors, EveryFailVectorIsRefused) {
  const Contract& c = GetParam();
  const fs::path file = kDir / (std::string("fail-") + c.file + ".json");
  if (!fs::exists(file)) GTEST_SKIP() << "no fail- vectors of " << c.file;
  std::ifstream in(file);
  for (const auto& v : json::parse(in)) {
    const Bytes input = test::hex_bytes(v["Input"].get<std::string>());
    EXPECT_FALSE(run_precompile(address_of(c.address), input, 1'000'000'000, c.revision).ok) << v["Name"];
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, Vectors, ::testing::ValuesIn(kContracts),
                         [](const auto& p) { return std::string(p.param.file); });

// 64-byte big-endian field elements: 16 zero bytes and the 48 of the value.
void put_fp(const crypto::bls::Fp& v, Bytes& out) {
  // 16 + 48 gives the 64 bytes of one coordinate, so a G1 point takes 128 bytes and a G2 point
  // 256.
  out.insert(out.end(), 16, 0);
  std::array<std::uint8_t, 48> b{};
  v.to_bytes(b);
  out.insert(out.end(), b.begin(), b.end());
}

// Points on the curves outside the prime-order subgroups: the additions take them, the
// multi-scalar products and the pairing refuse them.
TEST(Precompiles, BlsSubgroupIsCheckedWhereTheRulesAskForIt) {
  namespace bls = crypto::bls;
  Bytes g1;  // P outside G1
  // Tries x = 1, 2, 3 and so on, and solves y^2 = x^3 + 4. An x without a square root, or whose
  // point is in G1, is passed over, and the loop ends once g1 is filled. Searching spares the test
  // a hard-coded point.
  for (std::uint64_t k = 1; g1.empty(); ++k) {
    const bls::Fp x = bls::Fp::from_u64(k);
    const auto y = (x.square() * x + bls::Fp::from_u64(4)).sqrt();
    if (!y || bls::is_in_g1({x, *y, false})) continue;
    put_fp(x, g1);
    put_fp(*y, g1);
  }
  Bytes g2;  // Q outside G2
  for (std::uint64_t k = 1; g2.empty(); ++k) {
    // The same search on the twist, y^2 = x^3 + 4(1 + u), with x = k + u.
    const bls::Fp2 x{bls::Fp::from_u64(k), bls::Fp::one()};
    const auto y = (x.square() * x + bls::Fp2{bls::Fp::from_u64(4), bls::Fp::from_u64(4)}).sqrt();
    if (!y || bls::is_in_g2({x, *y, false})) continue;
    // Fp2 values are written real part first here, c0 and then c1, unlike the BN254 input further
    // down, which puts the imaginary part first.
    for (const auto& c : {x.c0, x.c1, y->c0, y->c1}) put_fp(c, g2);
  }
  // The identity is encoded as all zeros: 128 bytes for G1 and 256 for G2.
  const Bytes zero_g1(128, 0);
  const Bytes zero_g2(256, 0);
  const Bytes zero_scalar(32, 0);
  // The number 1 as 32 big-endian bytes. It serves both as a scalar and as the output expected of
  // a pairing check that holds.
  Bytes one(32, 0);
  one[31] = 1;
  auto cat = [](std::initializer_list<const Bytes*> parts) {
    Bytes out;
    for (const Bytes* p : parts) out.insert(out.end(), p->begin(), p->end());
    return out;
  };
  auto run = [](unsigned n, const Bytes& in) {
    return run_precompile(address_of(n), in, 10'000'000, Revision::prague);
  };

  // Adding the identity must return the point byte for byte, which shows that the addition
  // accepted a point outside the subgroup. The second sum has the identity on the left instead.
  const PrecompileOutput sum1 = run(0x0b, cat({&g1, &zero_g1}));
  ASSERT_TRUE(sum1.ok);
  EXPECT_EQ(sum1.output, g1);
  const PrecompileOutput sum2 = run(0x0d, cat({&zero_g2, &g2}));
  ASSERT_TRUE(sum2.ok);
  EXPECT_EQ(sum2.output, g2);
  // Refused even with a zero scalar, or beside the other group's identity.
  EXPECT_FALSE(run(0x0c, cat({&g1, &one})).ok);
  EXPECT_FALSE(run(0x0c, cat({&g1, &zero_scalar})).ok);
  EXPECT_FALSE(run(0x0e, cat({&g2, &one})).ok);
  EXPECT_FALSE(run(0x0f, cat({&g1, &zero_g2})).ok);
  EXPECT_FALSE(run(0x0f, cat({&zero_g1, &g2})).ok);
  // The identities themselves are fine: e(O, O) == 1.
  const PrecompileOutput pairing = run(0x0f, cat({&zero_g1, &zero_g2}));
  ASSERT_TRUE(pairing.ok);
  EXPECT_EQ(pairing.output, one);
}

// The generators of BN254's G1 and G2 as a pair of the pairing's input (G2: x.imaginary,
// x.real, y.imaginary, y.real).
const char* const kBnGenerators =
    "0000000000000000000000000000000000000000000000000000000000000001"
    "0000000000000000000000000000000000000000000000000000000000000002"
    "198e9393920d483a7260bfb731fb5d25f1aa493335a9e71297e485b7aef312c2"
    "1800deef121f1e76426a00665e5c4479674322d4f75edadd46debd5cd992f6ed"
    "090689d0585ff075ec9e99ad690c3395bc4b313370b38ef355acdadcd122975b"
    "12c85ea5db8c6deb4aab71808dcb408fe3d1e7690c43d37b4ce6cc0166fa7daa";

// Joins copies of one input term to build long inputs; zero times gives an empty input.
Bytes repeated(const Bytes& part, std::size_t times) {
  Bytes out;
  for (std::size_t i = 0; i < times; ++i) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// The pairing check keeps the group rules: a point of the twist outside G2 (x = 2 + u, on
// y^2 = x^3 + 3/(9 + u), its order not dividing r) is refused beside a valid G1 point, and
// bilinearity holds: e(P, Q) e(-P, Q) = 1 while e(P, Q)^2 is not 1.
TEST(Precompiles, Bn254PairingKeepsTheGroupRules) {
  const Bytes generators = test::hex_bytes(kBnGenerators);
  const Bytes outside = test::hex_bytes(
      "0000000000000000000000000000000000000000000000000000000000000001"
      "0000000000000000000000000000000000000000000000000000000000000002"
      "0000000000000000000000000000000000000000000000000000000000000001"
      "0000000000000000000000000000000000000000000000000000000000000002"
      "2b76c179599bb92a963dac85546a005a777f7c13f6a7b75d5918b6b5808f5fde"
      "101f7278419308b95099eca02dcee0c5381f4d26d1d62313f057167f064101ce");
  // The first 64 bytes are the same G1 point (1, 2) as in the generators, so the G2 half is what
  // the contract must refuse.
  EXPECT_FALSE(run_precompile(address_of(0x08), outside, 1'000'000, Revision::cancun).ok);
  // -P: y replaced by p - 2.
  Bytes negated = generators;
  const Bytes minus_two = test::hex_bytes("30644e72e131a029b85045b68181585d97816a916871ca8d3c208c16d87cfd45");
  // Offset 32 is the y of the G1 point, after its 32-byte x. As y is 2, the negated point is (1, p
  // - 2).
  std::copy(minus_two.begin(), minus_two.end(), negated.begin() + 32);
  Bytes product = generators;
  product.insert(product.end(), negated.begin(), negated.end());
  const PrecompileOutput one = run_precompile(address_of(0x08), product, 1'000'000, Revision::cancun);
  ASSERT_TRUE(one.ok);
  // The answer is a 32-byte number, 1 when the product of the pairings is one and 0 when it is
  // not, so the last byte tells them apart.
  EXPECT_EQ(one.output.back(), 1);
  const PrecompileOutput square =
      run_precompile(address_of(0x08), repeated(generators, 2), 1'000'000, Revision::cancun);
  // A check that does not hold is still a successful call: ok stays true and only the output is 0.
  // Malformed input is what makes ok false.
  ASSERT_TRUE(square.ok);
  EXPECT_EQ(square.output.back(), 0);
}

// The long contracts read the run's stop flag inside their loops: each given an input that
// takes far longer than the flag's delay ends soon after it is raised, as stopped.
TEST(Precompiles, LongContractsEndSoonAfterTheStopFlag) {
  using namespace std::chrono_literals;
  namespace bls = crypto::bls;
  const bls::G1Affine p = bls::g1_generator();
  const bls::G2Affine q = bls::g2_generator();
  Bytes bls_g1, bls_g2;
  for (const auto& c : {p.x, p.y}) put_fp(c, bls_g1);
  for (const auto& c : {q.x.c0, q.x.c1, q.y.c0, q.y.c1}) put_fp(c, bls_g2);
  // All 256 bits are set, so no term of the products is made cheap by a short scalar.
  const Bytes scalar(32, 0xff);
  Bytes bls_pair = bls_g1;
  bls_pair.insert(bls_pair.end(), bls_g2.begin(), bls_g2.end());
  Bytes g1_term = bls_g1;
  g1_term.insert(g1_term.end(), scalar.begin(), scalar.end());
  Bytes g2_term = bls_g2;
  g2_term.insert(g2_term.end(), scalar.begin(), scalar.end());
  // Lengths of 1024 bytes each (the most Osaka allows), then the base, exponent and modulus.
  Bytes modexp(96, 0);
  // The header is three 32-byte big-endian lengths. Bytes 30, 62 and 94 are the second lowest of
  // each, so 0x04 there means 4 * 256 = 1024.
  for (const std::size_t at : {std::size_t{30}, std::size_t{62}, std::size_t{94}}) modexp[at] = 0x04;
  // The base comes first, then exponent and modulus together. The base bytes are lower, so the
  // base is below the modulus, and the exponent has every bit set.
  modexp.insert(modexp.end(), 1024, 0xee);
  modexp.insert(modexp.end(), 2 * 1024, 0xff);
  // 2^32 - 1 rounds over a zero state.
  Bytes blake(213, 0);
  // The round count is the first four bytes. The 213 bytes are 4 of rounds, 64 of state, 128 of
  // message, 16 of offsets and 1 final flag, which is valid as 0.
  std::fill_n(blake.begin(), 4, 0xff);

  struct Case {
    const char* what;
    unsigned address;
    Bytes input;
  };
  // Each input must still be running when the flag goes up. One that finished within 30 ms would
  // come back as not stopped and fail the case, so the sizes must not be cut much.
  const Case cases[] = {
      {"a 1,374-pair BN254 pairing", 0x08, repeated(test::hex_bytes(kBnGenerators), 1374)},
      {"a 1,000-pair BLS12-381 pairing", 0x0f, repeated(bls_pair, 1000)},
      {"a 4,096-term G1 product", 0x0c, repeated(g1_term, 4096)},
      {"a 2,048-term G2 product", 0x0e, repeated(g2_term, 2048)},
      {"modexp of 1024-byte values", 0x05, modexp},
      {"blake2f of 2^32 - 1 rounds", 0x09, blake},
  };
  for (const auto& c : cases) {
    std::atomic<bool> stop{false};
    // Written by the raiser thread and read only after join(), so it needs no atomic of its own.
    std::chrono::steady_clock::time_point raised;
    std::thread raiser([&] {
      std::this_thread::sleep_for(30ms);
      raised = std::chrono::steady_clock::now();
      stop.store(true);
    });
    // A budget of 2^62 keeps gas from ending the run before the flag does.
    const PrecompileOutput out =
        run_precompile(address_of(c.address), c.input, std::int64_t{1} << 62, Revision::osaka, &stop);
    // Taken before join(), so that waiting for the thread does not count as time the contract took
    // to stop.
    const auto ended = std::chrono::steady_clock::now();
    raiser.join();
    // Stopped is reported apart from ok, so a caller can tell an interrupted run from an input
    // that was refused.
    EXPECT_TRUE(out.stopped) << c.what;
    EXPECT_FALSE(out.ok) << c.what;
    EXPECT_LT(ended - raised, 200ms) << c.what;
  }
}

TEST(Precompiles, HashesAndIdentity) {
  struct Case {
    unsigned address;
    const char* input;
    const char* output;
    std::int64_t gas;
  };
  // The gas is a base plus a price for each started 32-byte word. Three bytes are one word: 60 +
  // 12 = 72 for SHA-256, 600 + 120 = 720 for RIPEMD-160 and 15 + 3 = 18 for the identity. The
  // empty input has no words and costs the base, 60.
  const Case cases[] = {
      {0x02, "616263", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", 72},
      {0x03, "616263", "0000000000000000000000008eb208f7e05d987a9b044a8e98c6b087f15a0bfc", 720},
      {0x04, "0102030405", "0102030405", 18},
      {0x02, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", 60},
  };
  for (const auto& c : cases) {
    const PrecompileOutput out =
        run_precompile(address_of(c.address), test::hex_bytes(c.input), c.gas, Revision::cancun);
    ASSERT_TRUE(out.ok) << c.address;
    EXPECT_EQ(test::hex_of(out.output), c.output);
    EXPECT_EQ(out.gas_used, c.gas);
    // One unit under the exact price must fail, which together with the run above pins the price
    // from both sides.
    EXPECT_FALSE(run_precompile(address_of(c.address), test::hex_bytes(c.input), c.gas - 1, Revision::cancun).ok);
  }
}

TEST(Precompiles, CeremonyPointIsTheTrustedSetupOne) {
  std::ifstream in(fs::path(test::shared_dir()) / "fixtures" / "evm" / "kzg" / "trusted_setup.json");
  const json setup = json::parse(in);
  // Entry 1 of the monomial G2 points is the generator times the setup's secret, the point the
  // proof check needs. The constant is stored without 0x, so the prefix is added to match the
  // file.
  EXPECT_EQ("0x" + std::string(crypto::kKzgSetupG2), setup["g2_monomial"][1].get<std::string>());
}

// Tests both sides of each edge: 0x0a is the last under Cancun, Prague goes on to 0x11, and 0x12
// is still none under Osaka. 0x100 lies apart from that range and starts with Osaka.
TEST(Precompiles, AddressesFollowTheRules) {
  EXPECT_TRUE(is_precompile(address_of(0x0a), Revision::cancun));
  EXPECT_FALSE(is_precompile(address_of(0x0b), Revision::cancun));
  EXPECT_TRUE(is_precompile(address_of(0x11), Revision::prague));
  EXPECT_FALSE(is_precompile(address_of(0x12), Revision::osaka));
  EXPECT_FALSE(is_precompile(address_of(0x100), Revision::prague));
  EXPECT_TRUE(is_precompile(address_of(0x100), Revision::osaka));
}

}  // namespace
}  // namespace tarvion::evm
