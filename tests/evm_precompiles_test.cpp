// Precompiled contracts against the published vectors: each vector's output and gas,
// and every vector of a fail- file refused.

#include "evm/precompiles.hpp"
#include "support/hex.hpp"

#include "light_client/kzg.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

namespace tarvion::evm {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Point evaluation checks its pairing with the BLS12-381 code of the light client.
const bool kKzgInstalled = (light_client::install_kzg_verifier(), true);

const fs::path kDir = fs::path(TARVION_SHARED_DIR) / "fixtures" / "evm" / "precompiles";

struct Contract {
  const char* file;  // without the fail- prefix
  unsigned address;
  Revision revision;
  bool check_gas;  // modexp.json carries the gas of rules before the ones we run
  bool built = true;
};

const Contract kContracts[] = {
    {"ecRecover", 0x01, Revision::cancun, true},       {"modexp", 0x05, Revision::cancun, false},
    {"modexp_eip2565", 0x05, Revision::cancun, true},  {"modexp_eip7883", 0x05, Revision::osaka, true},
    {"bn256Add", 0x06, Revision::cancun, true},        {"bn256ScalarMul", 0x07, Revision::cancun, true},
    {"bn256Pairing", 0x08, Revision::cancun, true},    {"blake2F", 0x09, Revision::cancun, true},
    {"blake2f", 0x09, Revision::cancun, true},         {"pointEvaluation", 0x0a, Revision::cancun, true},
    {"blsG1Add", 0x0b, Revision::prague, true, false},        {"blsG1Mul", 0x0c, Revision::prague, true, false},
    {"blsG1MultiExp", 0x0c, Revision::prague, true, false},   {"blsG2Add", 0x0d, Revision::prague, true, false},
    {"blsG2Mul", 0x0e, Revision::prague, true, false},        {"blsG2MultiExp", 0x0e, Revision::prague, true, false},
    {"blsPairing", 0x0f, Revision::prague, true, false},      {"blsMapG1", 0x10, Revision::prague, true, false},
    {"blsMapG2", 0x11, Revision::prague, true, false},        {"p256Verify", 0x100, Revision::osaka, true},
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
  if (!c.built) GTEST_SKIP() << "the BLS12-381 operations are not built yet";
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
  if (!c.built) GTEST_SKIP() << "the BLS12-381 operations are not built yet";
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
    const PrecompileOutput out = run_precompile(address_of(c.address), test::hex_bytes(c.input), c.gas, Revision::cancun);
    ASSERT_TRUE(out.ok) << c.address;
    EXPECT_EQ(test::hex_of(out.output), c.output);
    EXPECT_EQ(out.gas_used, c.gas);
    EXPECT_FALSE(run_precompile(address_of(c.address), test::hex_bytes(c.input), c.gas - 1, Revision::cancun).ok);
  }
}

TEST(Precompiles, CeremonyPointIsTheTrustedSetupOne) {
  std::ifstream in(fs::path(TARVION_SHARED_DIR) / "fixtures" / "evm" / "kzg" / "trusted_setup.json");
  const json setup = json::parse(in);
  EXPECT_EQ("0x" + std::string(light_client::kKzgSetupG2), setup["g2_monomial"][1].get<std::string>());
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
