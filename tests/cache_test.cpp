// Site cache layout, record forms and the per-site metadata file.

#include "ipfs/cache.hpp"
#include "names/ens.hpp"
#include "platform/http_client.hpp"
#include "support/kubo_test_node.hpp"
#include "support/node_state.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

namespace {

using namespace tarvion;
using names::ContenthashResolution;
using names::ResolvedContenthash;
using names::ResolvedContenthashMetadata;
using test::KuboTestNode;

// Checks how the site cache names its entries, how its records look as JSON, and how a site's
// metadata file is written to and read from a node. The path and record tests call conversion
// functions with tables of input and compare exact text, so key order and spelling count as part
// of the stored format. The MetadataFile tests start a KuboTestNode, build state from its base URL
// and pass each read or write through run(). They then look at the requests the node recorded or
// at the bytes it holds. Those tests plant files through contenthash_metadata_path, so they rely
// on the mapping checked first.
TEST(CachePaths, MapSiteNamesAndInsertSnapshotNamesUnchanged) {
  const struct {
    std::string site, base, metadata;
  } sites[] = {
      {"a/b.eth", "/tarvion-cache/a_b.eth", "/tarvion-cache/a_b.eth/contenthash"},
      {"example.eth", "/tarvion-cache/example.eth", "/tarvion-cache/example.eth/contenthash"},
      {"//x//", "/tarvion-cache/__x__", "/tarvion-cache/__x__/contenthash"},
      {" Mixed.ETH ", "/tarvion-cache/ Mixed.ETH ", "/tarvion-cache/ Mixed.ETH /contenthash"},
      {"", "/tarvion-cache/", "/tarvion-cache//contenthash"},
  };
  // Only the slash is rewritten, one underscore for each: "//x//" becomes "__x__". Spaces and
  // letter case survive, so " Mixed.ETH " keeps both. An empty site is not refused and leaves an
  // empty path component, hence the double slash before "contenthash".
  for (const auto& c : sites) {
    EXPECT_EQ(ipfs::cache_base_path(c.site), c.base) << c.site;
    EXPECT_EQ(ipfs::contenthash_metadata_path(c.site), c.metadata) << c.site;
  }
  const struct {
    std::string site, snapshot, path;
  } records[] = {
      {"example.eth", "123", "/tarvion-cache/example.eth/snapshot-access/123.json"},
      {"a/b.eth", "+0042", "/tarvion-cache/a_b.eth/snapshot-access/+0042.json"},
      {"a.eth", "", "/tarvion-cache/a.eth/snapshot-access/.json"},
  };
  // The snapshot is pasted in as text and not parsed as a number: "+0042" keeps its sign and
  // zeros, and an empty one yields the file name ".json". The site part goes through the same
  // slash mapping as above.
  for (const auto& c : records) {
    EXPECT_EQ(ipfs::snapshot_access_metadata_path(c.site, c.snapshot), c.path) << c.site << " " << c.snapshot;
  }
}

TEST(CacheRecords, SnapshotAccessMetadataForms) {
  const auto encoded = ipfs::encode_snapshot_access_metadata({"2025-01-31T08:15:00+00:00"});
  ASSERT_TRUE(encoded);
  // The exact text pins compact output with no spaces, and a timestamp that is copied as given.
  EXPECT_EQ(*encoded, R"({"last_accessed_at":"2025-01-31T08:15:00+00:00"})");

  // The unknown key "x" must be skipped, so a record with additional fields stays readable.
  const auto read = ipfs::parse_snapshot_access_metadata(R"({"x":1,"last_accessed_at":"2024-01-02T00:00:00+00:00"})");
  ASSERT_TRUE(read) << read.error().alternate();
  EXPECT_EQ(read->last_accessed_at, "2024-01-02T00:00:00+00:00");

  const struct {
    std::string text, error;
  } bad[] = {
      {"{}", "missing field `last_accessed_at`"},
      {R"({"last_accessed_at":5})", "invalid type: integer `5`, expected a string"},
      {"[]", "invalid type: sequence, expected struct SnapshotAccessMetadata"},
      {R"({"last_accessed_at":"a","last_accessed_at":"b"})", "duplicate field `last_accessed_at`"},
  };
  // The messages separate a missing key, a wrong value type, a wrong outer type and a repeated
  // key. The last case matters because many JSON readers silently keep one of two duplicates; here
  // the record is refused.
  for (const auto& c : bad) {
    const auto parsed = ipfs::parse_snapshot_access_metadata(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error().message(), c.error) << c.text;
  }
  // Text that is not JSON at all must fail too, but the wording of that error is left open.
  EXPECT_FALSE(ipfs::parse_snapshot_access_metadata("oops"));
}

// Two stored shapes lead to one value: the nested form with a "contenthash" object, and the bare
// form with "protocol" and "target" at the top. Where the nested form lacks "resolution", the
// result is onchain, as it is for the bare form.
TEST(CacheRecords, StoredMetadataAcceptsTheCurrentAndTheBareForm) {
  const struct {
    std::string text;
    std::optional<ResolvedContenthashMetadata> expected;  // nullopt: refused
    std::string error;                                    // "" when only refusal is checked
  } cases[] = {
      {R"({"protocol":"ipns","target":"k51qzi5uqu5d"})",
       ResolvedContenthashMetadata{ResolvedContenthash::ipns("k51qzi5uqu5d"), ContenthashResolution::onchain}, ""},
      {R"({"contenthash":{"protocol":"ipfs","target":"bafy1"},"resolution":"ccip-read","extra":[1,2]})",
       ResolvedContenthashMetadata{ResolvedContenthash::ipfs("bafy1"), ContenthashResolution::ccip_read}, ""},
      {R"({"contenthash":{"protocol":"ipfs","target":"bafy2"}})",
       ResolvedContenthashMetadata{ResolvedContenthash::ipfs("bafy2"), ContenthashResolution::onchain}, ""},
      // Without "contenthash" the document is read in the bare form, resolution and all ignored.
      {R"({"protocol":"ipfs","target":"bafy3","resolution":"ccip-read"})",
       ResolvedContenthashMetadata{ResolvedContenthash::ipfs("bafy3"), ContenthashResolution::onchain}, ""},
      {"[]", std::nullopt, "data did not match any variant of untagged enum StoredContenthashMetadata"},
      {R"({"protocol":"IPFS","target":"x"})", std::nullopt,
       "data did not match any variant of untagged enum StoredContenthashMetadata"},
      {"5", std::nullopt, "data did not match any variant of untagged enum StoredContenthashMetadata"},
      {"", std::nullopt, ""},
      {"{\"contenthash\":", std::nullopt, ""},
  };
  // The refused inputs fall into two groups. Valid JSON of the wrong shape, including the
  // upper-case protocol "IPFS", must give the one "untagged enum" message, while empty or cut-off
  // text just has to fail.
  for (const auto& c : cases) {
    const auto parsed = ipfs::StoredContenthashMetadata::parse(c.text);
    if (c.expected) {
      ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().alternate();
      EXPECT_EQ(parsed->metadata(), *c.expected) << c.text;
    } else {
      ASSERT_FALSE(parsed) << c.text;
      // An empty expected error means the parser's own wording is not compared.
      if (!c.error.empty()) {
        EXPECT_EQ(parsed.error().message(), c.error) << c.text;
      }
    }
  }
}

TEST(CacheRecords, ListRecordsSerialiseWithFixedKeysAndNulls) {
  ipfs::CachedDomain bare;
  bare.domain = "a.eth";
  // Unset optionals are written as null and an empty version list as [], so a consumer finds the
  // same ten keys whether or not a domain has been resolved.
  EXPECT_EQ(ipfs::to_json(bare).dump(),
            R"({"domain":"a.eth","cached_at":"","last_accessed_at":"","local_size":0,"full_size":0,)"
            R"("auto_seeding":false,"contenthash":null,"contenthash_resolution":null,"visit_url":"","versions":[]})");

  // The braces fill the fields by position, so reordering CachedVersion would silently swap values
  // here, such as the two sizes. The local size is 2^64 - 1: passing through a double would round
  // it to 18446744073709551616, and a signed type would make it negative.
  ipfs::CachedVersion version{1738311300,
                              "bafyver",
                              "2025-01-31T08:15:00+00:00",
                              "",
                              18446744073709551615ull,
                              300,
                              "https://bafyver.ipfs.localhost/"};
  EXPECT_EQ(ipfs::to_json(version).dump(),
            R"({"timestamp":1738311300,"cid":"bafyver","cached_at":"2025-01-31T08:15:00+00:00",)"
            R"("last_accessed_at":"","local_size":18446744073709551615,"full_size":300,)"
            R"("visit_url":"https://bafyver.ipfs.localhost/"})");

  // The counterpart of the bare record: both optionals are set and the list holds one entry, so
  // the nested object and the "ccip-read" spelling show up in the output.
  ipfs::CachedDomain full;
  full.domain = "a_b.eth";
  full.cached_at = version.cached_at;
  full.last_accessed_at = "2025-02-01T00:00:00+00:00";
  full.local_size = 10;
  full.full_size = 20;
  full.auto_seeding = true;
  full.contenthash = ResolvedContenthash::ipns("k51");
  full.contenthash_resolution = ContenthashResolution::ccip_read;
  full.visit_url = version.visit_url;
  full.versions = {version};
  // The expected text embeds to_json(version).dump(), whose form was pinned just above, so this
  // comparison is about where the entry is nested and how the list is closed.
  EXPECT_EQ(ipfs::to_json(full).dump(),
            R"({"domain":"a_b.eth","cached_at":"2025-01-31T08:15:00+00:00",)"
            R"("last_accessed_at":"2025-02-01T00:00:00+00:00","local_size":10,"full_size":20,"auto_seeding":true,)"
            R"("contenthash":{"protocol":"ipns","target":"k51"},"contenthash_resolution":"ccip-read",)"
            R"("visit_url":"https://bafyver.ipfs.localhost/","versions":[)" +
                ipfs::to_json(version).dump() + "]}");
}

// Combines gtest's fixture with the node state helper. gtest builds a new fixture object for each
// TEST_F, so members of the helper object do not carry over between tests.
class MetadataFile : public ::testing::Test, public test::NodeStateRunner {};

TEST_F(MetadataFile, WriteReplacesTheFileAndReadsBack) {
  KuboTestNode node;
  const auto state = state_for(node.base_url());
  const ResolvedContenthashMetadata first{ResolvedContenthash::ipns("k51name"), ContenthashResolution::ccip_read};
  const auto written = run(ipfs::write_contenthash_metadata(state, "a/b.eth", first));
  ASSERT_TRUE(written) << written.error().alternate();

  // Exactly one write request is expected, so the record is not sent in pieces or preceded by
  // another write.
  const auto writes = node.calls("files/write");
  ASSERT_EQ(writes.size(), 1u);
  // The slashes inside the path must be escaped as %2F because the path is a query value. The
  // flags ask the node to create the file and its parent directories and to cut off old content.
  EXPECT_EQ(writes[0]["target"],
            "/api/v0/files/write?arg=%2Ftarvion-cache%2Fa_b.eth%2Fcontenthash&create=true&truncate=true&parents=true");
  ASSERT_EQ(writes[0]["parts"].size(), 1u);
  EXPECT_EQ(writes[0]["parts"][0]["name"], "data");
  // The part must carry no file name, which the node records as null; an empty string would fail
  // this check.
  EXPECT_TRUE(writes[0]["parts"][0]["filename"].is_null());
  EXPECT_EQ(node.mfs_read("/tarvion-cache/a_b.eth/contenthash"),
            R"({"contenthash":{"protocol":"ipns","target":"k51name"},"resolution":"ccip-read"})");

  // A shorter second record replaces the whole file.
  const ResolvedContenthashMetadata second{ResolvedContenthash::ipfs("b"), ContenthashResolution::onchain};
  // This record is eight characters shorter than the first: six fewer in the target, two fewer in
  // the resolution. Without truncation the tail of the old JSON would remain after the closing
  // brace and spoil the next read.
  ASSERT_TRUE(run(ipfs::write_contenthash_metadata(state, "a/b.eth", second)));
  EXPECT_EQ(node.mfs_read("/tarvion-cache/a_b.eth/contenthash"),
            R"({"contenthash":{"protocol":"ipfs","target":"b"},"resolution":"onchain"})");
  const auto read = run(ipfs::read_contenthash_metadata(state, "a/b.eth"));
  ASSERT_TRUE(read) << read.error().alternate();
  // The read result has two levels: the outer one tells success from failure, the inner optional
  // tells a record from an absent file. Comparing *read with the record requires both to be
  // present.
  EXPECT_EQ(*read, second);
  EXPECT_EQ(node.calls("files/read").back()["target"],
            "/api/v0/files/read?arg=%2Ftarvion-cache%2Fa_b.eth%2Fcontenthash");
}

TEST_F(MetadataFile, ReadsWhatTheNodeHolds) {
  KuboTestNode node;
  const auto state = state_for(node.base_url());
  const struct {
    std::string site;
    std::optional<std::string> content;  // nullopt: no file
    std::optional<ResolvedContenthashMetadata> expected;
    bool read_fails;
  } cases[] = {
      {"missing.eth", std::nullopt, std::nullopt, false},
      {"bare.eth", R"({"protocol":"ipns","target":"k51"})",
       ResolvedContenthashMetadata{ResolvedContenthash::ipns("k51"), ContenthashResolution::onchain}, false},
      {"current.eth", R"({"resolution":"ccip-read","contenthash":{"target":"bafy","protocol":"ipfs"},"v":2})",
       ResolvedContenthashMetadata{ResolvedContenthash::ipfs("bafy"), ContenthashResolution::ccip_read}, false},
      {"empty.eth", "", std::nullopt, true},
      {"array.eth", "[]", std::nullopt, true},
      {"broken.eth", "{\"contenthash\":", std::nullopt, true},
  };
  // The cases share one node but use different site names, so a file planted for one cannot affect
  // another.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.site);
    // An absent file and an empty file are different inputs: nullopt plants nothing and reads as
    // "no record", while "" plants a zero-length file and is a parse failure.
    if (c.content) node.mfs_write(ipfs::contenthash_metadata_path(c.site), *c.content);
    const auto read = run(ipfs::read_contenthash_metadata(state, c.site));
    if (c.read_fails) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().message(), "Failed to parse contenthash metadata");
      // At least two layers means the parser's own reason is still present beneath the general
      // message.
      EXPECT_GE(read.error().layers().size(), 2u);
    } else {
      ASSERT_TRUE(read) << read.error().alternate();
      EXPECT_EQ(*read, c.expected);
    }
    // load_contenthash_metadata drops the distinction made above: for the three unparsable files,
    // expected is nullopt, so they look the same as a missing one.
    EXPECT_EQ(run(ipfs::load_contenthash_metadata(state, c.site)), c.expected);
  }
}

TEST_F(MetadataFile, NodeFailures) {
  KuboTestNode node;
  const auto state = state_for(node.base_url());
  const ResolvedContenthashMetadata record{ResolvedContenthash::ipfs("bafy"), ContenthashResolution::onchain};

  // The fault answers the write command with the body "boom". The status is not set here, and the
  // text below shows it arrives as 500; both status and body must appear in the error.
  test::NodeFault boom;
  boom.cmd = "files/write";
  boom.body = "boom";
  node.inject(boom);
  const auto refused = run(ipfs::write_contenthash_metadata(state, "a.eth", record));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Failed to write contenthash metadata (status 500 Internal Server Error): boom");

  // The planted content would fail to parse. A nullopt result below therefore shows that the
  // node's "file does not exist" reply decided the outcome, not the stored bytes.
  node.mfs_write(ipfs::contenthash_metadata_path("a.eth"), "garbage");
  test::NodeFault read_error;
  read_error.cmd = "files/read";
  read_error.message = "file does not exist";
  node.inject(read_error);
  const auto unread = run(ipfs::read_contenthash_metadata(state, "a.eth"));
  ASSERT_TRUE(unread) << unread.error().alternate();
  EXPECT_EQ(*unread, std::nullopt);

  // No server listens on this port, so the request fails before any HTTP status exists. The write
  // error then has no status in its message and keeps the connection failure further down its
  // chain.
  const auto gone = state_for(fmt::format("http://127.0.0.1:{}", test::closed_port()));
  const auto unsent = run(ipfs::write_contenthash_metadata(gone, "a.eth", record));
  ASSERT_FALSE(unsent);
  EXPECT_EQ(unsent.error().message(), "Failed to write contenthash metadata");
  EXPECT_TRUE(unsent.error().chain_contains_ci("connection refused")) << unsent.error().alternate();
  const auto no_node = run(ipfs::read_contenthash_metadata(gone, "a.eth"));
  // Reading treats an unreachable node as having no record, whereas the write above reports the
  // same condition as an error.
  ASSERT_TRUE(no_node);
  EXPECT_EQ(*no_node, std::nullopt);
}

}  // namespace
