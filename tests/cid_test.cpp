// CID codec against vectors computed by the multiformats reference implementation (npm
// package `multiformats`, run at test time), and contenthash records (ENSIP-7).
#include "platform/cid.hpp"
#include "names/ens_records.hpp"
#include "platform/process.hpp"
#include "support/hex.hpp"
#include "support/paths.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace cid = tarvion::cid;
namespace names = tarvion::names;
using tarvion::test::hex_bytes;
using tarvion::test::hex_of;

namespace {

// Runs the node script once, on the first call, and shares the parsed JSON between the CID and
// contenthash tests. If the script cannot start, exits with failure or prints invalid JSON, the
// initialiser throws and the static stays unset, so the next caller runs the script again.
const nlohmann::json& reference_vectors() {
  static const nlohmann::json vectors = [] {
    tarvion::process::Command cmd;
    cmd.program = "node";
    cmd.args = {tarvion::test::peers_dir() + "/cid_vectors.mjs"};
    auto out = tarvion::process::run(cmd);
    // A process that never started has only an error message; one that ran and failed has its
    // stderr text.
    if (!out || !out->status.success()) {
      throw std::runtime_error("cid_vectors.mjs failed: " + (out ? out->stderr_text : out.error().message()));
    }
    return nlohmann::json::parse(out->stdout_text);
  }();
  return vectors;
}

}  // namespace

TEST(Cid, MatchesTheMultiformatsReference) {
  const auto& cases = reference_vectors().at("cids");
  // Guards against a script that prints too few vectors, which would let the loop pass while
  // checking little or nothing.
  ASSERT_GE(cases.size(), 9u);
  for (const auto& c : cases) {
    const std::string name = c.at("name");
    const auto bytes = hex_bytes(c.at("bytes").get<std::string>());
    const std::string text = c.at("text");

    auto from_binary = cid::from_bytes(bytes);
    // Has to be an ASSERT, because the lines below dereference the result.
    ASSERT_TRUE(from_binary) << name << ": " << from_binary.error().message();
    EXPECT_EQ(from_binary->version, c.at("version").get<std::uint64_t>()) << name;
    EXPECT_EQ(from_binary->codec, c.at("codec").get<std::uint64_t>()) << name;
    EXPECT_EQ(from_binary->hash.code, c.at("hash_code").get<std::uint64_t>()) << name;
    EXPECT_EQ(hex_of(from_binary->hash.digest), c.at("digest").get<std::string>()) << name;
    EXPECT_EQ(from_binary->to_string(), text) << name;
    EXPECT_EQ(hex_of(from_binary->to_bytes()), c.at("bytes").get<std::string>()) << name;

    auto from_text = cid::parse(text);
    ASSERT_TRUE(from_text) << name << ": " << from_text.error().message();
    EXPECT_EQ(*from_text, *from_binary) << name;

    // The "base36" key also stands for the other two encodings: at() throws if a row has it but
    // lacks "base58btc" or "base16".
    if (c.contains("base36")) {
      EXPECT_EQ(from_binary->to_base36_string(), c.at("base36").get<std::string>()) << name;
      for (const char* form : {"base36", "base58btc", "base16"}) {
        auto other = cid::parse(c.at(form).get<std::string>());
        ASSERT_TRUE(other) << name << " " << form << ": " << other.error().message();
        EXPECT_EQ(*other, *from_binary) << name << " " << form;
      }
      // Uppercases the multibase prefix along with the digits, so "b..." becomes "B...". This
      // belongs inside the branch, since base58 text such as a "Qm..." CID is case-sensitive and
      // would not survive it.
      std::string upper = text;
      // The cast to unsigned char is needed because toupper is undefined for negative values.
      for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      EXPECT_EQ(*cid::parse(upper), *from_binary) << name;
    }
  }
}

TEST(Cid, TheNodeMarkerAndWellKnownCids) {
  // CIDv1, raw codec, identity multihash of the 12 bytes "tarvion-node".
  cid::Cid marker = cid::Cid::v1(cid::codec::kRaw, {cid::codec::kIdentityHash, tarvion::Bytes{}});
  const std::string_view payload = "tarvion-node";
  // Identity hashing means the digest is the payload itself. The binary form is 01 55 00 0c plus
  // 12 bytes, 16 in all, which gives 26 base32 digits after the "b".
  marker.hash.digest.assign(payload.begin(), payload.end());
  EXPECT_EQ(marker.to_string(), "bafkqaddumfzhm2lpnyww433emu");
  EXPECT_EQ(*cid::parse("bafkqaddumfzhm2lpnyww433emu"), marker);

  // The empty UnixFS directory, in both versions (as Kubo prints them).
  auto v0 = cid::parse("QmUNLLsPACCz1vLxQVkXqqLX5R1X345qqfHbsf67hvA3Nn");
  ASSERT_TRUE(v0);
  // Only the version changes; codec and multihash carry over, so both texts name the same content.
  cid::Cid v1 = *v0;
  v1.version = 1;
  EXPECT_EQ(v1.to_string(), "bafybeiczsscdsbs7ffqz55asqdf3smv6klcw3gofszvwlyarci47bgf354");
}

TEST(Cid, RefusesBrokenBinaryAndText) {
  struct Case {
    const char* name;
    const char* hex;
  };
  // Most rows break a single rule. "1220" announces 32 digest bytes, but the cut-short rows supply
  // only four. "f000" spells 0x70 in two bytes where one is enough, so the value is fine and the
  // encoding is not. "01 55 00 00" is already a complete CID with an empty digest, which makes the
  // final ff the trailing byte.
  const Case binary[] = {
      {"empty", ""},
      {"v0 cut short", "1220 00112233"},
      {"explicit version 0",
       "00 70 1220 "
       "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824"},
      {"version 2",
       "02 70 1220 "
       "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824"},
      {"digest cut short", "01 70 1220 2cf24dba"},
      {"codec varint cut short", "01 80"},
      {"non-minimal codec varint",
       "01 f000 1220 "
       "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824"},
      {"varint of 10 bytes", "01 ffffffffffffffffff01 00 00"},
      {"trailing byte", "01 55 00 00 ff"},
  };
  for (const auto& c : binary) EXPECT_FALSE(cid::from_bytes(hex_bytes(c.hex))) << c.name;

  // The marker's 16 bytes are 128 bits, while 26 base32 digits hold 130, so the last two bits must
  // be zero. The final 'u' is 20, binary 10100, and passes; 'v' is 21, binary 10101, and is
  // refused, so two different texts cannot decode to one CID.
  const char* texts[] = {
      "",
      "b",
      "Qm",
      "QmUNLLsPACCz1vLxQVkXqqLX5R1X345qqfHbsf67hvA3N0",  // '0' is not base58
      "QmUNLLsPACCz1vLxQVkXqqLX5R1X345qqfHbsf67hvA3N",   // 45 characters
      "bafkqaddumfzhm2lpnyww433em1",                     // '1' is not base32
      "bafkqaddumfzhm2lpnyww433emv",                     // unused trailing bits set
      "xafkqaddumfzhm2lpnyww433emu",                     // unknown multibase
      "bafkqaddumfzhm2lpnyww433emu ",
  };
  for (const char* t : texts) EXPECT_FALSE(cid::parse(t)) << t;
  // 'z' selects base58btc and '2' is a valid digit there, so the alphabet is not what stops this
  // input.
  EXPECT_FALSE(cid::parse("z" + std::string(5000, '2')));  // refused, not ground through
}

TEST(Contenthash, ReferenceRecordsOfIpfsAndIpns) {
  const auto& cases = reference_vectors().at("contenthash");
  ASSERT_EQ(cases.size(), 3u);
  for (const auto& c : cases) {
    const std::string name = c.at("name");
    const auto record = hex_bytes(c.at("record").get<std::string>());
    // The expected protocol is read from the record's own first byte; anything other than 0xe3
    // counts as IPNS, which holds only while the script emits just these two kinds.
    const auto protocol =
        record[0] == 0xe3 ? names::ResolvedContenthash::Protocol::ipfs : names::ResolvedContenthash::Protocol::ipns;
    const names::ContenthashLookup expected = names::ContenthashLookup::Found{
        {protocol, c.at("text").get<std::string>()}, names::ContenthashResolution::onchain};
    EXPECT_EQ(names::inspect_contenthash(record), expected) << name;
  }
}

TEST(Contenthash, OutcomesOfEveryRecordShape) {
  const std::string v1 = "01701220 2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";
  const std::string v1_text = "bafybeibm6jg3ux5qumhcn2b3flc3tyu6dmlb4xa7u5bf44yegnrjhc4yeq";
  using L = names::ContenthashLookup;
  // The two malformed outcomes separate where decoding stopped: the first when the codec varint is
  // unreadable or nothing follows it, the second when the codec is IPFS or IPNS but no CID can be
  // read after it.
  const L prefix = L::Malformed{"could not decode contenthash prefix"};
  const L payload = L::Malformed{"payload is not valid CID data"};
  struct Case {
    const char* name;
    std::string hex;
    L expected;
  };
  // Codecs are varints: "e301" is 0x63 + 0x80 = 0xe3, and "e38100" gives the same value, accepted
  // here although the CID decoder refuses such padding. Nine ff bytes supply 63 bits and the low
  // bit of 7f the last, hence UINT64_MAX. A lone "55" is malformed rather than unsupported, so the
  // check for remaining bytes comes before the codec is judged. Bytes after the CID are tolerated,
  // unlike in cid::from_bytes.
  const std::vector<Case> cases = {
      {"empty record", "", L::NotFound{}},
      {"codec varint cut short", "e3", prefix},
      {"nothing after the codec", "e301", prefix},
      {"nothing after another codec", "55", prefix},
      {"varint over ten bytes", "ffffffffffffffffffff01 00", prefix},
      {"ten-byte varint cut short", "ffffffffffffffffff", prefix},
      {"no CID after ipfs-ns", "e301 00112233", payload},
      {"cut-short CID after ipns-ns", "e501 01701220 2cf2", payload},
      {"unsupported codec 1", "0155", L::Unsupported{1}},
      {"unsupported swarm codec 0xe4", "e401 1b20 00", L::Unsupported{0xe4}},
      {"ten-byte varint keeps only the low bit of its last byte", "ffffffffffffffffff7f 00",
       L::Unsupported{UINT64_MAX}},
      {"non-minimal varint accepted", "e38100 " + v1, L::Found{names::ResolvedContenthash::ipfs(v1_text)}},
      {"ipfs-ns CIDv1", "e301 " + v1, L::Found{names::ResolvedContenthash::ipfs(v1_text)}},
      {"ipns-ns CIDv1", "e501 " + v1, L::Found{names::ResolvedContenthash::ipns(v1_text)}},
      {"bytes after the CID change nothing", "e301 " + v1 + " deadbeef",
       L::Found{names::ResolvedContenthash::ipfs(v1_text)}},
      {"ipns-ns marker CID", "e501 0155000c74617276696f6e2d6e6f6465",
       L::Found{names::ResolvedContenthash::ipns("bafkqaddumfzhm2lpnyww433emu")}},
  };
  for (const auto& c : cases) EXPECT_EQ(names::inspect_contenthash(hex_bytes(c.hex)), c.expected) << c.name;
}
