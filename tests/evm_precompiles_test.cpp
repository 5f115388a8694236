// Precompiled contracts against the published vectors: each vector's output and gas,
// and every vector of a fail- file refused.

#include "evm/precompiles.hpp"
#include "support/hex.hpp"

#include "crypto/bls_curve.hpp"
#include "crypto/kzg.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <filesystem>
#include <fstream>

namespace tarvion::evm {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const fs::path kDir = fs::path(TARVION_SHARED_DIR) / "fixtures" / "evm" / "precompiles";

struct Contract {
  const char* file;  // without the fail- prefix
  unsigned address;
  Revision revision;
  bool check_gas;  // modexp.json carries the gas of rules before the ones we run
};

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
  ASSERT_FALSE(vectors.empty());
  for (const auto& v : vectors) {
    const Bytes input = test::hex_bytes(v["Input"].get<std::string>());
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
  for (std::uint64_t k = 1; g1.empty(); ++k) {
    const bls::Fp x = bls::Fp::from_u64(k);
    const auto y = (x.square() * x + bls::Fp::from_u64(4)).sqrt();
    if (!y || bls::is_in_g1({x, *y, false})) continue;
    put_fp(x, g1);
    put_fp(*y, g1);
  }
  Bytes g2;  // Q outside G2
  for (std::uint64_t k = 1; g2.empty(); ++k) {
    const bls::Fp2 x{bls::Fp::from_u64(k), bls::Fp::one()};
    const auto y = (x.square() * x + bls::Fp2{bls::Fp::from_u64(4), bls::Fp::from_u64(4)}).sqrt();
    if (!y || bls::is_in_g2({x, *y, false})) continue;
    for (const auto& c : {x.c0, x.c1, y->c0, y->c1}) put_fp(c, g2);
  }
  const Bytes zero_g1(128, 0);
  const Bytes zero_g2(256, 0);
  const Bytes zero_scalar(32, 0);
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

TEST(Precompiles, HashesAndIdentity) {
  struct Case {
    unsigned address;
    const char* input;
    const char* output;
    std::int64_t gas;
  };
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
    EXPECT_FALSE(run_precompile(address_of(c.address), test::hex_bytes(c.input), c.gas - 1, Revision::cancun).ok);
  }
}

TEST(Precompiles, CeremonyPointIsTheTrustedSetupOne) {
  std::ifstream in(fs::path(TARVION_SHARED_DIR) / "fixtures" / "evm" / "kzg" / "trusted_setup.json");
  const json setup = json::parse(in);
  EXPECT_EQ("0x" + std::string(crypto::kKzgSetupG2), setup["g2_monomial"][1].get<std::string>());
}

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
