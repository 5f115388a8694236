// JSON forms of the name records: exact writing and lenient reading with its error texts.
#include "names/ens_records.hpp"

#include <gtest/gtest.h>

namespace names = tarvion::names;
using names::ContenthashResolution;
using names::ResolvedContenthash;
using names::ResolvedContenthashMetadata;

// The expected strings are compared as exact text, so they fix the member order (contenthash
// before resolution, protocol before target) and the absence of spaces. The writer returns a
// result that can fail; it is dereferenced unchecked here because these targets are plain ASCII.
TEST(NameRecords, WritesCompactJsonInFieldOrder) {
  const ResolvedContenthashMetadata ipns_offchain{ResolvedContenthash::ipns("k51qzi5uqu5dl"),
                                                  ContenthashResolution::ccip_read};
  EXPECT_EQ(*names::encode_metadata_json(ipns_offchain),
            R"({"contenthash":{"protocol":"ipns","target":"k51qzi5uqu5dl"},"resolution":"ccip-read"})");
  const ResolvedContenthashMetadata ipfs{ResolvedContenthash::ipfs("QmRAQB6YaCyidP37UdDnjFY5vQuiBrcqdyoW1CuDgwxkD4"),
                                         ContenthashResolution::onchain};
  EXPECT_EQ(*names::encode_metadata_json(ipfs),
            R"({"contenthash":{"protocol":"ipfs","target":"QmRAQB6YaCyidP37UdDnjFY5vQuiBrcqdyoW1CuDgwxkD4"},)"
            R"("resolution":"onchain"})");
  // The two halves can be written on their own as well: a contenthash gives an object, while a
  // resolution gives a bare JSON string, so its dump includes the quotes.
  EXPECT_EQ(names::to_json(ipfs.contenthash).dump(),
            R"({"protocol":"ipfs","target":"QmRAQB6YaCyidP37UdDnjFY5vQuiBrcqdyoW1CuDgwxkD4"})");
  EXPECT_EQ(names::to_json(ContenthashResolution::ccip_read).dump(), R"("ccip-read")");
  // Only a target that is not UTF-8 can make the writer fail.
  EXPECT_FALSE(names::encode_metadata_json({ResolvedContenthash::ipfs("\xff"), ContenthashResolution::onchain}));
}

// Each text goes through two readers, one taking the text and one taking a parsed nlohmann value,
// and both must yield the same record. The end of the test feeds the writers' output back in by
// both routes.
TEST(NameRecords, ReadsWhatItWritesAndTheLenientForms) {
  const ResolvedContenthashMetadata ipns_ccip{ResolvedContenthash::ipns("bafzaa"), ContenthashResolution::ccip_read};
  const ResolvedContenthashMetadata ipfs_onchain{ResolvedContenthash::ipfs("Qm1"), ContenthashResolution::onchain};
  struct Case {
    const char* json;
    ResolvedContenthashMetadata expected;
  };
  // Members may come in either order, unknown ones are skipped, and a missing resolution reads as
  // onchain. A record may also be an array in field order, and a variant may be its index:
  // protocol 1 with resolution 1 gives ipns and ccip-read. The target is taken as it stands,
  // without a check that it is a CID.
  const Case cases[] = {
      {R"({"contenthash":{"protocol":"ipns","target":"bafzaa"},"resolution":"ccip-read"})", ipns_ccip},
      {R"({"resolution":"ccip-read","contenthash":{"target":"bafzaa","protocol":"ipns"}})", ipns_ccip},
      {R"({"contenthash":{"protocol":"ipfs","target":"Qm1"}})", ipfs_onchain},
      {R"({"contenthash":{"protocol":0,"target":"Qm1","extra":[1,{"a":2}]},"x":null,"resolution":0})", ipfs_onchain},
      {R"({"contenthash":{"protocol":1,"target":"bafzaa"},"resolution":1})", ipns_ccip},
      {R"({"contenthash":["ipns","bafzaa"],"resolution":"ccip-read"})", ipns_ccip},
      {R"([{"protocol":"ipfs","target":"Qm1"}])", ipfs_onchain},
      {R"([["ipns","bafzaa"],"ccip-read"])", ipns_ccip},
      {R"({"contenthash":{"protocol":"ipfs","target":"not a CID at all"}})",
       {ResolvedContenthash::ipfs("not a CID at all"), ContenthashResolution::onchain}},
      // Duplicates of members these records do not know are ignored like the members.
      {R"({"contenthash":{"protocol":"ipfs","target":"Qm1","a":1,"a":2},"b":1,"b":2})", ipfs_onchain},
  };
  for (const auto& c : cases) {
    auto from_text = names::parse_resolved_contenthash_metadata(c.json);
    ASSERT_TRUE(from_text) << c.json << ": " << from_text.error().message();
    EXPECT_EQ(*from_text, c.expected) << c.json;
    // Parsing into a nlohmann value folds repeated names into one member, so a duplicate can be
    // noticed only by the text reader. That is why ReaderErrorTexts, which has duplicate fields,
    // uses the text reader alone.
    auto from_value = names::read_resolved_contenthash_metadata(nlohmann::json::parse(c.json));
    ASSERT_TRUE(from_value) << c.json << ": " << from_value.error().message();
    EXPECT_EQ(*from_value, c.expected) << c.json;
  }
  const auto written = *names::encode_metadata_json(ipns_ccip);
  EXPECT_EQ(*names::parse_resolved_contenthash_metadata(written), ipns_ccip);
  EXPECT_EQ(*names::read_resolved_contenthash_metadata(names::to_json(ipns_ccip)), ipns_ccip);

  EXPECT_EQ(*names::parse_resolved_contenthash(R"({"target":"x","protocol":"ipns"})"), ResolvedContenthash::ipns("x"));
  EXPECT_EQ(*names::read_contenthash_resolution(nlohmann::json("ccip-read")), ContenthashResolution::ccip_read);
}

// The messages are compared whole, so any change of wording fails here. When several members are
// absent the first in field order is named: an empty contenthash object reports protocol, and
// target is reported once protocol is there.
TEST(NameRecords, ReaderErrorTexts) {
  struct Case {
    const char* json;
    const char* error;
  };
  // Variant names are case-sensitive, and a known field may not be repeated even with an equal
  // value. Indexes run from 0 to 1, so 2 is an invalid value, while 1.5 is an invalid type. Arrays
  // are checked by length: `["ipfs"]` has one of its two elements and gives length 1, and a third
  // element at the top gives length 3.
  const Case cases[] = {
      {R"({"contenthash":{"protocol":"IPFS","target":"Qm1"}})", "unknown variant `IPFS`, expected `ipfs` or `ipns`"},
      {R"({"contenthash":{"protocol":"ipfs","target":"Qm1"},"resolution":"offchain"})",
       "unknown variant `offchain`, expected `onchain` or `ccip-read`"},
      {R"({"contenthash":{"protocol":"ipfs","target":"Qm1"},"contenthash":{"protocol":"ipfs","target":"Qm2"}})",
       "duplicate field `contenthash`"},
      {R"({"contenthash":{"protocol":"ipfs","target":"Qm1"},"resolution":"onchain","resolution":"onchain"})",
       "duplicate field `resolution`"},
      {R"({"contenthash":{"protocol":"ipfs","protocol":"ipfs","target":"Qm1"}})", "duplicate field `protocol`"},
      {R"({"contenthash":{"protocol":"ipfs","target":"Qm1","target":"Qm2"}})", "duplicate field `target`"},
      {R"({"resolution":"onchain"})", "missing field `contenthash`"},
      {R"({"contenthash":{"target":"Qm1"}})", "missing field `protocol`"},
      {R"({"contenthash":{"protocol":"ipfs"}})", "missing field `target`"},
      {R"({"contenthash":{}})", "missing field `protocol`"},
      {R"({"contenthash":{"protocol":"ipfs","target":5}})", "invalid type: integer `5`, expected a string"},
      {R"({"contenthash":{"target":null,"protocol":"ipfs"}})", "invalid type: null, expected a string"},
      {R"({"contenthash":"Qm1"})", "invalid type: string \"Qm1\", expected adjacently tagged enum ResolvedContenthash"},
      {R"({"contenthash":true})", "invalid type: boolean `true`, expected adjacently tagged enum ResolvedContenthash"},
      {R"({"contenthash":["ipfs"]})", "invalid length 1, expected adjacently tagged enum ResolvedContenthash"},
      {R"({"contenthash":[]})", "invalid length 0, expected adjacently tagged enum ResolvedContenthash"},
      {R"({"contenthash":{"protocol":2,"target":"Qm1"}})",
       "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {R"({"contenthash":{"protocol":1.5,"target":"Qm1"}})",
       "invalid type: floating point `1.5`, expected variant identifier"},
      {R"([])", "invalid length 0, expected struct ResolvedContenthashMetadata with 2 elements"},
      {R"("x")", "invalid type: string \"x\", expected struct ResolvedContenthashMetadata"},
      {R"(7)", "invalid type: integer `7`, expected struct ResolvedContenthashMetadata"},
      {R"([["ipfs","Qm1"],"onchain",3])", "invalid length 3, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    auto r = names::parse_resolved_contenthash_metadata(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().message(), c.error) << c.json;
  }
  // Text that is not JSON at all fails with the parser's own sentence.
  EXPECT_FALSE(names::parse_resolved_contenthash_metadata(""));
  EXPECT_FALSE(names::parse_resolved_contenthash_metadata(R"({"contenthash":)"));
  // One hundred thousand open brackets must come back as an ordinary failure. A parser that
  // recursed once per bracket could run out of stack before reaching the end of the text.
  EXPECT_FALSE(names::parse_resolved_contenthash_metadata(std::string(100000, '[')));
}
