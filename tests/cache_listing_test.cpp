// The cached-site listing, access records and cache maintenance against the Kubo-wire
// test node with a seeded MFS.

#include "ipfs/cache.hpp"
#include "names/ens.hpp"
#include "platform/log.hpp"
#include "support/kubo_test_node.hpp"
#include "support/mfs_seed.hpp"
#include "support/node_state.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace {

using namespace tarvion;
using names::ContenthashResolution;
using names::ResolvedContenthash;
using test::call_args;
using test::canned;
using test::KuboTestNode;
using test::listing;
using test::NodeFault;

// Drives the cache functions end to end against a test node that keeps an in-memory record of its
// calls and answers from seeded MFS content unless an injected fault matches. The tests share one
// pattern: seed paths, inject replies, run the task to completion, then compare the value or error
// message and often the logged calls too. Order matters, because seeding has to come before a log
// reset when exact calls are counted, and faults stay in force until cleared. A second state,
// unreachable, stands for a node that gives no reply, which must produce a different error from a
// reply that is refused or garbled.
NodeFault refusal(std::string cmd, std::string arg) {
  return canned(std::move(cmd), std::move(arg), R"({"Message":"injected","Code":0,"Type":"error"})", 500);
}

// Adds one helper to the seeded fixture. Expected CIDs and sizes are read back from the node, so
// no test has to hard-code a hash or a block size.
class CacheNode : public test::SeededNodeTest {
 protected:
  /// The version the listing should build for a seeded snapshot.
  ipfs::CachedVersion expected_version(const std::string& path, std::uint64_t timestamp, std::string cached_at,
                                       std::string accessed = "") {
    const auto stat = node.mfs_stat(path);
    const auto cid = stat["Hash"].get<std::string>();
    const auto size = stat["SizeLocal"].get<std::uint64_t>();
    // Positional initialisation, so the order must match the fields of CachedVersion. The two time
    // strings and the two sizes sit side by side or share a type, and a swap would still compile.
    return {timestamp,
            cid,
            std::move(cached_at),
            std::move(accessed),
            size,
            stat["CumulativeSize"].get<std::uint64_t>(),
            "https://" + cid + ".ipfs.localhost/"};
  }
};

TEST_F(CacheNode, DirectoryListingAndLocalStat) {
  // Nothing is seeded yet, so the directory does not exist. That has to come back as an empty
  // list, not as an error.
  const auto unlisted = run(ipfs::list_mfs_dir(state, "/tarvion-cache"));
  ASSERT_TRUE(unlisted) << unlisted.error().alternate();
  EXPECT_TRUE(unlisted->empty());

  // An entry counts only if it is an object whose Name is a string. In the first row the number 5,
  // the entry with only a Hash and the bare "c" drop out, while the empty name stays and the
  // reply's order is kept, giving b, "", a. Valid JSON of another shape is an empty directory.
  const struct {
    std::string body;
    std::vector<std::string> names;
  } listings[] = {
      {R"({"Entries":[{"Name":"b"},{"Name":""},{"Name":5},{"Hash":"x"},"c",{"Name":"a"}]})", {"b", "", "a"}},
      {R"({"Entries":null})", {}},
      {R"({"Entries":{"Name":"a"}})", {}},
      {R"([])", {}},
  };
  for (const auto& c : listings) {
    // Drops the previous case's canned reply, which has the same command and path and could
    // otherwise answer this case.
    node.clear_faults();
    node.inject(canned("files/ls", "/x", c.body));
    const auto names = run(ipfs::list_mfs_dir(state, "/x"));
    ASSERT_TRUE(names) << c.body << ": " << names.error().alternate();
    EXPECT_EQ(*names, c.names) << c.body;
  }
  node.clear_faults();
  // Text that is not JSON is an error, unlike the JSON of unexpected shape above. The message also
  // has to differ from that of a request which got no reply.
  node.inject(canned("files/ls", "/x", "no json"));
  const auto garbled = run(ipfs::list_mfs_dir(state, "/x"));
  ASSERT_FALSE(garbled);
  EXPECT_EQ(garbled.error().message(), "Failed to parse MFS ls");
  const auto unsent = run(ipfs::list_mfs_dir(unreachable, "/x"));
  ASSERT_FALSE(unsent);
  EXPECT_EQ(unsent.error().message(), "Failed to list MFS directory");

  // Local size: SizeLocal, Local, CumulativeSize, Size; full size: CumulativeSize, Size,
  // SizeLocal, else the local size. Only integers within 0..2^64-1 are sizes.
  const struct {
    std::string body;
    // In the first row "12" is a string and true is no integer, so both sizes fall to
    // CumulativeSize, 300. With SizeLocal 5, the values 1.5 and 1e3 are floating-point numbers, so
    // the full size falls back to 5. 18446744073709551616 is 2^64, one too large, which leaves
    // Size, 4, for both.
    std::uint64_t local, full;
  } sizes[] = {
      {R"({"Hash":"h","SizeLocal":"12","Local":true,"CumulativeSize":300,"Size":100})", 300, 300},
      {R"({"Hash":"h"})", 0, 0},
      {R"({"Hash":"h","SizeLocal":7})", 7, 7},
      {R"({"Hash":"h","Local":9,"Size":100})", 9, 100},
      {R"({"Hash":"h","SizeLocal":-1,"Local":null,"Size":100})", 100, 100},
      {R"({"Hash":"h","SizeLocal":5,"CumulativeSize":1.5,"Size":1e3})", 5, 5},
      {R"({"Hash":"h","CumulativeSize":18446744073709551615})", 18446744073709551615ull, 18446744073709551615ull},
      {R"({"Hash":"h","SizeLocal":18446744073709551616,"Size":4})", 4, 4},
  };
  for (const auto& c : sizes) {
    node.clear_faults();
    node.inject(canned("files/stat", "/y", c.body));
    const auto stat = run(ipfs::mfs_stat_with_local(state, "/y"));
    ASSERT_TRUE(stat) << c.body << ": " << stat.error().alternate();
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(*stat, (ipfs::MfsLocalStat{"h", c.local, c.full})) << c.body;
  }
  // The log still holds the loop's calls, so the last one is checked. It must carry
  // with-local=true and a percent-encoded path.
  EXPECT_EQ(node.calls("files/stat").back()["target"], "/api/v0/files/stat?arg=%2Fy&with-local=true");

  // The layer count tells where an error arose: one layer when the function itself rejects the
  // reply, two when it wraps the JSON parser's error. The third row has a usable Size but a Hash
  // that is not a string, and still fails.
  const struct {
    std::string body;
    unsigned status;
    std::string error;
    std::size_t layers;
  } failures[] = {
      {R"({"Message":"file does not exist"})", 500, "MFS stat failed", 1},
      {"<html>", 200, "Failed to parse MFS stat", 2},
      {R"({"Hash":5,"Size":1})", 200, "MFS stat missing Hash", 1},
  };
  for (const auto& c : failures) {
    node.clear_faults();
    node.inject(canned("files/stat", "/y", c.body, c.status));
    const auto stat = run(ipfs::mfs_stat_with_local(state, "/y"));
    ASSERT_FALSE(stat) << c.body;
    EXPECT_EQ(stat.error().message(), c.error);
    EXPECT_EQ(stat.error().layers().size(), c.layers) << stat.error().alternate();
  }
  const auto stat_unsent = run(ipfs::mfs_stat_with_local(unreachable, "/y"));
  ASSERT_FALSE(stat_unsent);
  EXPECT_EQ(stat_unsent.error().message(), "Failed to stat MFS path");
}

// Builds one cache with many odd sites and compares the whole listing, its warnings and the node
// calls it cost. A change to sorting, fallbacks or the number of requests shows up here.
TEST_F(CacheNode, GoldenListing) {
  const std::string a = "/tarvion-cache/a.eth";
  seed_snapshot(a + "/100", "a100");
  // The names 42, 042 and +42 all parse to the time 42 yet remain three separate versions, each
  // with its own content and path.
  seed_snapshot(a + "/42", "a42");
  seed_snapshot(a + "/042", "a042");
  seed_snapshot(a + "/+42", "a+42");
  seed_snapshot(a + "/7", "a7");
  // None of these is a snapshot name: a minus sign, a fraction, a trailing letter, a sign without
  // digits, and 2^64, which is one past the largest timestamp.
  for (const auto* ignored : {"-42", "4.2", "42a", "+", "18446744073709551616"}) seed_snapshot(a + "/" + ignored, "x");
  node.mfs_write(a + "/autoseed", " true\n");
  // The bare form of the record, without a resolution, is expected to read as onchain.
  node.mfs_write(a + "/contenthash", R"({"protocol":"ipns","target":"k51a"})");
  node.mfs_write(a + "/snapshot-access/100.json", R"({"last_accessed_at":"2024-01-02T00:00:00+00:00"})");
  // An access record that does not parse costs a warning and leaves the access time empty; the
  // snapshot is still listed.
  node.mfs_write(a + "/snapshot-access/042.json", "oops");
  node.mfs_write(a + "/snapshot-access/42.json", R"({"last_accessed_at":"2024-03-01T00:00:00+00:00"})");

  seed_snapshot("/tarvion-cache/a.eth_x/5", "x5");
  // The wrapped form of the record, which carries its resolution beside the contenthash.
  node.mfs_write("/tarvion-cache/a.eth_x/contenthash",
                 R"({"contenthash":{"protocol":"ipfs","target":"bafyx"},"resolution":"ccip-read"})");
  seed_snapshot("/tarvion-cache/B.eth/5", "B5");
  // A contenthash record that does not parse leaves the site listed without one. No warning is
  // expected for it below.
  node.mfs_write("/tarvion-cache/B.eth/contenthash", "{not json");
  seed_snapshot("/tarvion-cache/b.eth/1", "b1");
  seed_snapshot("/tarvion-cache/b.eth/2", "b2");
  // The largest timestamp is still a valid name, but it lies beyond the year 9999, so the expected
  // cached_at is empty.
  seed_snapshot("/tarvion-cache/max.eth/18446744073709551615", "max");
  // Flags and records alone do not make a site appear: without a snapshot directory it is left out
  // of the result.
  node.mfs_write("/tarvion-cache/flags-only.eth/autoseed", "true");
  node.mfs_write("/tarvion-cache/flags-only.eth/contenthash", R"({"protocol":"ipfs","target":"bafyf"})");
  node.mfs_write("/tarvion-cache/flags-only.eth/snapshot-access/1.json", R"({"last_accessed_at":""})");

  // The node would list both levels in byte order; other orders show that the listing
  // sorts sites by bytes and snapshots stably by time.
  node.inject(canned("files/ls", "/tarvion-cache",
                     listing({"b.eth", "", "a.eth_x", ".", "flags-only.eth", "a.eth", "..", "max.eth", "B.eth"})));
  // Here 42 comes before 042 and +42, and the stable sort must keep that order among equal times.
  // 100 comes later in the reply but has to move to the front, since newer snapshots come first.
  node.inject(canned("files/ls", a,
                     listing({"42", "contenthash", "-42", "100", "4.2", "042", "42a", "+", "18446744073709551616",
                              "+42", "7", "autoseed", "snapshot-access"})));
  // The two refusals have different effects. A snapshot that cannot be statted is dropped from its
  // site, while a site that cannot be statted stays and gets its sizes from its snapshots.
  node.inject(refusal("files/stat", a + "/7"));
  node.inject(refusal("files/stat", "/tarvion-cache/b.eth"));

  // Expected values from the node's own stats, taken before the log is cleared.
  const auto v100 = expected_version(a + "/100", 100, "1970-01-01T00:01:40+00:00", "2024-01-02T00:00:00+00:00");
  const auto v42 = expected_version(a + "/42", 42, "1970-01-01T00:00:42+00:00", "2024-03-01T00:00:00+00:00");
  const auto v042 = expected_version(a + "/042", 42, "1970-01-01T00:00:42+00:00");
  const auto vplus42 = expected_version(a + "/+42", 42, "1970-01-01T00:00:42+00:00");
  const auto a_stat = node.mfs_stat(a);
  const auto x5 = expected_version("/tarvion-cache/a.eth_x/5", 5, "1970-01-01T00:00:05+00:00");
  const auto B5 = expected_version("/tarvion-cache/B.eth/5", 5, "1970-01-01T00:00:05+00:00");
  const auto b1 = expected_version("/tarvion-cache/b.eth/1", 1, "1970-01-01T00:00:01+00:00");
  const auto b2 = expected_version("/tarvion-cache/b.eth/2", 2, "1970-01-01T00:00:02+00:00");
  const auto vmax = expected_version("/tarvion-cache/max.eth/18446744073709551615", 18446744073709551615ull, "");
  const auto stat_of = [&](const std::string& path) { return node.mfs_stat(path); };
  const auto x_stat = stat_of("/tarvion-cache/a.eth_x");
  const auto B_stat = stat_of("/tarvion-cache/B.eth");
  const auto max_stat = stat_of("/tarvion-cache/max.eth");

  // Builds the expected site entry. The versions must be non-empty and newest first, because the
  // site takes its cached_at and visit_url from the front one.
  const auto domain = [](std::string name, std::vector<ipfs::CachedVersion> versions, const nlohmann::json& stat,
                         bool seeding, std::optional<names::ResolvedContenthashMetadata> metadata) {
    ipfs::CachedDomain d;
    d.domain = std::move(name);
    d.cached_at = versions.front().cached_at;
    d.visit_url = versions.front().visit_url;
    d.local_size = stat["SizeLocal"].get<std::uint64_t>();
    d.full_size = stat["CumulativeSize"].get<std::uint64_t>();
    d.auto_seeding = seeding;
    if (metadata) {
      d.contenthash = metadata->contenthash;
      d.contenthash_resolution = metadata->resolution;
    }
    // Moved last, since the lines above still read the front version.
    d.versions = std::move(versions);
    return d;
  };
  auto a_domain =
      domain("a.eth", {v100, v42, v042, vplus42}, a_stat, true,
             names::ResolvedContenthashMetadata{ResolvedContenthash::ipns("k51a"), ContenthashResolution::onchain});
  // The site shows the latest access among its snapshots, not that of the newest one: 42 was read
  // in March, 100 in January.
  a_domain.last_accessed_at = "2024-03-01T00:00:00+00:00";
  // b.eth's own stat fails: its sizes are the sums over its snapshots.
  auto b_domain = domain("b.eth", {b2, b1}, nlohmann::json{{"SizeLocal", 0}, {"CumulativeSize", 0}}, false, {});
  b_domain.local_size = b1.local_size + b2.local_size;
  b_domain.full_size = b1.full_size + b2.full_size;
  // Byte order puts the capital B before the lowercase names, and a.eth before a.eth_x because a
  // prefix sorts first.
  const std::vector<ipfs::CachedDomain> expected = {
      domain("B.eth", {B5}, B_stat, false, {}),
      a_domain,
      domain("a.eth_x", {x5}, x_stat, false,
             names::ResolvedContenthashMetadata{ResolvedContenthash::ipfs("bafyx"), ContenthashResolution::ccip_read}),
      b_domain,
      domain("max.eth", {vmax}, max_stat, false, {}),
  };

  // The seeding and the stats above are cleared away, so that the counts below cover the listing
  // alone. The capture has to exist before the listing runs, or its warnings would be missed.
  node.clear_log();
  log::Capture capture;
  const auto listed = run(ipfs::list_cached_domains(state));
  ASSERT_TRUE(listed) << listed.error().alternate();
  // This has to stop the test on a mismatch, because the loop indexes the listed sites by the
  // expected count.
  ASSERT_EQ(listed->size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(ipfs::to_json((*listed)[i]).dump(), ipfs::to_json(expected[i]).dump());
  }
  // Warnings follow the order of the node's replies, not the sorted result: b.eth comes before
  // a.eth, and within a.eth the name 042 comes before 7.
  EXPECT_EQ(capture.messages(log::Level::warn, "tarvion::cache"),
            (std::vector<std::string>{
                "Failed to stat cache domain b.eth: MFS stat failed",
                "Failed to read snapshot access metadata for a.eth/042: Failed to parse snapshot access metadata",
                "Failed to stat cache entry a.eth/7: MFS stat failed",
            }));

  // Names that are not snapshot names cost no call; a snapshot whose stat failed gets
  // no access-record read; ".", ".." and "" are not listed.
  const auto ls = call_args(node, "files/ls");
  EXPECT_EQ(ls, (std::vector<std::string>{"/tarvion-cache", "/tarvion-cache/b.eth", "/tarvion-cache/a.eth_x",
                                          "/tarvion-cache/flags-only.eth", a, "/tarvion-cache/max.eth",
                                          "/tarvion-cache/B.eth"}));
  const auto stats = call_args(node, "files/stat");
  // Six stats for a.eth: the site itself and the five names 42, 100, 042, +42 and 7, including the
  // refused one.
  EXPECT_EQ(
      std::count_if(stats.begin(), stats.end(), [&](const std::string& p) { return p == a || p.starts_with(a + "/"); }),
      6);
  const auto reads = call_args(node, "files/read");
  EXPECT_EQ(std::count(reads.begin(), reads.end(), a + "/snapshot-access/7.json"), 0);
  // The record's path uses the name as spelled, not the parsed number, so +42 has its own record
  // apart from 42.
  EXPECT_EQ(std::count(reads.begin(), reads.end(), a + "/snapshot-access/+42.json"), 1);
  // With no snapshot to show, the site's flag, contenthash and access records are not read at all.
  EXPECT_EQ(std::count_if(reads.begin(), reads.end(),
                          [](const std::string& p) { return p.starts_with("/tarvion-cache/flags-only.eth"); }),
            0);
}

// A site whose directory cannot be listed fails the whole listing, whereas a failed stat in the
// test above costs only a warning.
TEST_F(CacheNode, ListingFailuresAndAnEmptyCache) {
  const auto empty = run(ipfs::list_cached_domains(state));
  ASSERT_TRUE(empty) << empty.error().alternate();
  EXPECT_TRUE(empty->empty());

  seed_snapshot("/tarvion-cache/a.eth/1", "a");
  seed_snapshot("/tarvion-cache/b.eth/1", "b");
  NodeFault drop;
  drop.cmd = "files/ls";
  drop.arg = "/tarvion-cache/b.eth";
  drop.drop = true;
  drop.count = 0;  // a client may retry a request whose reused connection died
  node.inject(drop);
  const auto dropped = run(ipfs::list_cached_domains(state));
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().message(), "Failed to list MFS directory");

  // The root's own reply is now garbled, so the error is that of the root and b.eth, whose fault
  // is still set, does not matter.
  node.inject(canned("files/ls", "/tarvion-cache", "<html>"));
  const auto garbled = run(ipfs::list_cached_domains(state));
  ASSERT_FALSE(garbled);
  EXPECT_EQ(garbled.error().message(), "Failed to parse MFS ls");
  node.clear_faults();

  // With the faults gone the same cache lists both sites again, so the failures left nothing
  // behind in the state.
  const auto listed = run(ipfs::list_cached_domains(state));
  ASSERT_TRUE(listed) << listed.error().alternate();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[1].domain, "b.eth");
}

// Surrounding white space is trimmed before the comparison, including the Unicode no-break space
// and em space. What remains must be exactly lowercase true, and a missing file reads as false.
TEST_F(CacheNode, AutoseedFlagReadsTrueOnlyForTrue) {
  const struct {
    std::string site;
    std::optional<std::string> content;
    bool expected;
  } cases[] = {
      {"plain.eth", "true", true},          {"spaced.eth", " true\n", true}, {"unicode.eth", "\u00a0true\u2003", true},
      {"upper.eth", "TRUE", false},         {"yes.eth", "yes", false},       {"empty.eth", "", false},
      {"missing.eth", std::nullopt, false},
  };
  for (const auto& c : cases) {
    if (c.content) node.mfs_write("/tarvion-cache/" + c.site + "/autoseed", *c.content);
    EXPECT_EQ(run(ipfs::read_autoseed_flag(state, c.site)), c.expected) << c.site;
  }
  EXPECT_FALSE(run(ipfs::read_autoseed_flag(unreachable, "plain.eth")));
}

TEST_F(CacheNode, TouchWritesOneCompactAccessRecord) {
  // A fixed clock makes the written text predictable: 1700000000 seconds is 2023-11-14T22:13:20
  // UTC.
  const auto at = [] { return std::chrono::system_clock::time_point{std::chrono::seconds{1700000000}}; };
  node.clear_log();
  const auto touched = run(ipfs::touch_snapshot_access(state, "a/b.eth", "123", at));
  ASSERT_TRUE(touched) << touched.error().alternate();
  EXPECT_EQ(*touched, "2023-11-14T22:13:20+00:00");
  const auto writes = node.calls("files/write");
  // The touch must cost one request. With parents=true the snapshot-access directory is made by
  // the write itself, and truncate=true keeps an older, longer record from leaving its tail
  // behind. The slash in a/b.eth becomes an underscore, so the site stays a single path component.
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0]["target"],
            "/api/v0/files/write?arg=%2Ftarvion-cache%2Fa_b.eth%2Fsnapshot-access%2F123.json"
            "&create=true&truncate=true&parents=true");
  ASSERT_EQ(writes[0]["parts"].size(), 1u);
  EXPECT_EQ(writes[0]["parts"][0]["name"], "data");
  EXPECT_TRUE(writes[0]["parts"][0]["filename"].is_null());
  EXPECT_EQ(node.mfs_read("/tarvion-cache/a_b.eth/snapshot-access/123.json"),
            R"({"last_accessed_at":"2023-11-14T22:13:20+00:00"})");
  const auto read = run(ipfs::read_snapshot_access_metadata(state, "a_b.eth", "123"));
  ASSERT_TRUE(read) << read.error().alternate();
  EXPECT_EQ(*read, ipfs::SnapshotAccessMetadata{"2023-11-14T22:13:20+00:00"});
  // A snapshot that was never touched has no record. That is a success without a value, not an
  // error.
  const auto unread = run(ipfs::read_snapshot_access_metadata(state, "a_b.eth", "124"));
  ASSERT_TRUE(unread) << unread.error().alternate();
  EXPECT_EQ(*unread, std::nullopt);

  // Without a clock argument the time is the current one, so only its shape can be checked. The
  // second touch must replace the first record, not add to it.
  const auto now = run(ipfs::touch_snapshot_access(state, "a/b.eth", "123"));
  ASSERT_TRUE(now) << now.error().alternate();
  EXPECT_TRUE(std::regex_match(*now, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+00:00)"))) << *now;
  EXPECT_EQ(node.mfs_read("/tarvion-cache/a_b.eth/snapshot-access/123.json"),
            "{\"last_accessed_at\":\"" + *now + "\"}");

  // An error status is reported together with the reply's body, while a request without a reply
  // gives the bare message.
  NodeFault boom;
  boom.cmd = "files/write";
  boom.body = "boom";
  node.inject(boom);
  const auto refused = run(ipfs::touch_snapshot_access(state, "a.eth", "1"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "Failed to write snapshot access metadata (status 500 Internal Server Error): boom");
  const auto unsent = run(ipfs::touch_snapshot_access(unreachable, "a.eth", "1"));
  ASSERT_FALSE(unsent);
  EXPECT_EQ(unsent.error().message(), "Failed to write snapshot access metadata");

  // 253402300799 is the last second of the year 9999, and one second more already gives an empty
  // text. The last two values do not fit a signed 64-bit count, so they must be turned away rather
  // than wrap to a time before 1970.
  const struct {
    std::uint64_t timestamp;
    std::string text;
  } times[] = {
      {0, "1970-01-01T00:00:00+00:00"},
      {1738311300, "2025-01-31T08:15:00+00:00"},
      {253402300799, "9999-12-31T23:59:59+00:00"},
      {253402300800, ""},
      {9223372036854775808ull, ""},
      {18446744073709551615ull, ""},
  };
  for (const auto& c : times) EXPECT_EQ(ipfs::snapshot_cached_at(c.timestamp), c.text) << c.timestamp;
}

TEST(StorageSize, TextOfAByteCount) {
  // Zero needs its own answer, since it has no logarithm to choose a unit by. The unit is chosen
  // before rounding, so 1048575 bytes, about 1023.999 KB, print as 1024.00 KB and not as 1.00 MB.
  // TB is the largest unit: 2^64-1 bytes divided by 2^40 round to 16777216.00 TB.
  const struct {
    std::uint64_t bytes;
    std::string text;
  } cases[] = {
      {0, "0 B"},
      {1, "1.00 B"},
      {1023, "1023.00 B"},
      {1024, "1.00 KB"},
      {1152, "1.12 KB"},  // 1.125: an exact tie goes to the even digit
      {1408, "1.38 KB"},  // 1.375
      {1536, "1.50 KB"},
      {1048575, "1024.00 KB"},
      {1048576, "1.00 MB"},
      {1073741824, "1.00 GB"},
      {1099511627776, "1.00 TB"},
      {1125899906842620, "1024.00 TB"},
      {1125899906842621, "1024.00 TB"},  // the logarithms already give 5 here
      {1125899906842624, "1024.00 TB"},  // 1024^5
      {18446744073709551615ull, "16777216.00 TB"},
  };
  for (const auto& c : cases) EXPECT_EQ(ipfs::format_storage_size(c.bytes), c.text) << c.bytes;
}

TEST_F(CacheNode, TotalStorageReadsLocalSizesOfAnyReply) {
  // No cache root yet: the node's JSON error reply has no size.
  const auto none = run(ipfs::total_storage_used(state));
  ASSERT_TRUE(none) << none.error().alternate();
  EXPECT_EQ(*none, "0 B");
  EXPECT_EQ(node.calls("files/stat").at(0)["target"], "/api/v0/files/stat?arg=%2Ftarvion-cache&with-local=true");

  // The expected text comes from the node's own figure for the cache root, which need not equal
  // the 5000 bytes seeded.
  seed_snapshot("/tarvion-cache/a.eth/1", std::string(5000, 'x'));
  const auto real = run(ipfs::total_storage_used(state));
  ASSERT_TRUE(real) << real.error().alternate();
  EXPECT_EQ(*real, ipfs::format_storage_size(node.mfs_stat("/tarvion-cache")["SizeLocal"].get<std::uint64_t>()));

  // The order differs from the stat above: Local comes first, then SizeLocal, then CumulativeSize,
  // and Size does not count. So Local 5 beats SizeLocal 7, and a reply with only Size gives 0 B.
  // The status is ignored as long as the body is JSON, which the last row shows with a 500.
  const struct {
    std::string body;
    unsigned status;
    std::string text;
  } cases[] = {
      {R"({"Local":5,"SizeLocal":7})", 200, "5.00 B"},
      {R"({"Local":true,"SizeLocal":1536})", 200, "1.50 KB"},
      {R"({"Local":true,"SizeLocal":"9","CumulativeSize":2048,"Size":1})", 200, "2.00 KB"},
      {R"({"Size":100})", 200, "0 B"},
      {R"({"Message":"file does not exist","SizeLocal":1024})", 500, "1.00 KB"},
  };
  for (const auto& c : cases) {
    node.clear_faults();
    node.inject(canned("files/stat", "/tarvion-cache", c.body, c.status));
    EXPECT_EQ(run(ipfs::total_storage_used(state)), c.text) << c.body;
  }
  node.clear_faults();
  // The body decides here too: the error is about parsing, not about the status 500.
  node.inject(canned("files/stat", "/tarvion-cache", "nope", 500));
  const auto garbled = run(ipfs::total_storage_used(state));
  ASSERT_FALSE(garbled);
  EXPECT_EQ(garbled.error().message(), "Failed to parse MFS stat");
  const auto unsent = run(ipfs::total_storage_used(unreachable));
  ASSERT_FALSE(unsent);
  EXPECT_EQ(unsent.error().message(), "Failed to stat MFS cache");
}

// Switching on writes the flag and then pins existing content; switching off only removes the
// flag.
TEST_F(CacheNode, ToggleAutoseedWritesOrRemovesTheFlag) {
  const auto cid = seed_snapshot("/tarvion-cache/a_b.eth/10", "a");
  node.clear_log();
  const auto on = run(ipfs::toggle_autoseed(state, "a/b.eth", true));
  ASSERT_TRUE(on) << on.error().alternate();
  std::vector<std::string> commands;
  for (const auto& call : node.log()) commands.push_back(call["cmd"].get<std::string>());
  // The flag is written before the snapshots are looked up and pinned, so it is already in place
  // if a later step fails.
  EXPECT_EQ(commands, (std::vector<std::string>{"files/mkdir", "files/write", "files/ls", "files/stat", "pin/add"}));
  EXPECT_EQ(call_args(node, "files/mkdir"), std::vector<std::string>{"/tarvion-cache/a_b.eth"});
  EXPECT_EQ(node.calls("files/write").at(0)["target"],
            "/api/v0/files/write?arg=%2Ftarvion-cache%2Fa_b.eth%2Fautoseed&create=true&truncate=true&parents=true");
  EXPECT_EQ(node.mfs_read("/tarvion-cache/a_b.eth/autoseed"), "true");
  EXPECT_EQ(call_args(node, "pin/add"), std::vector<std::string>{"/ipfs/" + cid});
  const auto listed = run(ipfs::list_cached_domains(state));
  ASSERT_TRUE(listed && listed->size() == 1u);
  EXPECT_TRUE((*listed)[0].auto_seeding);

  node.clear_log();
  ASSERT_TRUE(run(ipfs::toggle_autoseed(state, "a/b.eth", false)));
  // The removal is sent without force, so a second one is refused by the node and reported as an
  // error.
  EXPECT_EQ(node.calls("files/rm").at(0)["target"], "/api/v0/files/rm?arg=%2Ftarvion-cache%2Fa_b.eth%2Fautoseed");
  EXPECT_EQ(node.mfs_read("/tarvion-cache/a_b.eth/autoseed"), std::nullopt);
  // Kept in a variable so that begin and end below belong to the same array.
  const auto pins = node.state()["pins"];
  EXPECT_NE(std::find(pins.begin(), pins.end(), cid), pins.end()) << "nothing is unpinned";
  const auto again = run(ipfs::toggle_autoseed(state, "a/b.eth", false));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "Failed to remove autoseed flag");
  EXPECT_EQ(again.error().layers().size(), 1u);

  // A site without snapshots is followed but nothing is pinned, and it is not listed.
  node.clear_log();
  ASSERT_TRUE(run(ipfs::toggle_autoseed(state, "new.eth", true)));
  EXPECT_TRUE(node.calls("pin/add").empty());
  EXPECT_EQ(node.mfs_read("/tarvion-cache/new.eth/autoseed"), "true");
  const auto still = run(ipfs::list_cached_domains(state));
  ASSERT_TRUE(still);
  EXPECT_TRUE(std::none_of(still->begin(), still->end(), [](const auto& d) { return d.domain == "new.eth"; }));

  // The directory creation and the pin never fail the toggle; the flag write does.
  node.inject(refusal("files/mkdir", "/tarvion-cache/a_b.eth"));
  node.inject(refusal("pin/add", "/ipfs/" + cid));
  EXPECT_TRUE(run(ipfs::toggle_autoseed(state, "a/b.eth", true)));
  NodeFault boom;
  boom.cmd = "files/write";
  boom.body = "boom";
  node.inject(boom);
  const auto refused = run(ipfs::toggle_autoseed(state, "a/b.eth", true));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Failed to write autoseed flag (status 500 Internal Server Error): boom");
  // The directory creation cannot reach the node either, but its error is dropped and the write's
  // is the one returned.
  const auto unsent = run(ipfs::toggle_autoseed(unreachable, "a/b.eth", true));
  ASSERT_FALSE(unsent);
  EXPECT_EQ(unsent.error().message(), "Failed to write autoseed flag");
  const auto unsent_off = run(ipfs::toggle_autoseed(unreachable, "a/b.eth", false));
  ASSERT_FALSE(unsent_off);
  EXPECT_EQ(unsent_off.error().message(), "Failed to remove autoseed flag");
  // A lost request wraps the transport's error, giving at least two layers, where the refusal
  // above had one.
  EXPECT_GE(unsent_off.error().layers().size(), 2u);
}

// A version is removed by its exact spelling: clearing 007 must leave 7 alone, although both mean
// the same time. The site's snapshot-access directory stays as well.
TEST_F(CacheNode, ClearCacheRemovesASiteOrOneSnapshot) {
  seed_snapshot("/tarvion-cache/a.eth/007", "a7");
  seed_snapshot("/tarvion-cache/a.eth/7", "b7");
  node.mfs_write("/tarvion-cache/a.eth/snapshot-access/007.json", R"({"last_accessed_at":""})");
  seed_snapshot("/tarvion-cache/a_b.eth/1", "ab");
  node.clear_log();

  ASSERT_TRUE(run(ipfs::clear_cache(state, "a.eth", std::string("007"))));
  EXPECT_EQ(node.calls("files/rm").at(0)["target"],
            "/api/v0/files/rm?arg=%2Ftarvion-cache%2Fa.eth%2F007&recursive=true&force=true");
  EXPECT_EQ(node.mfs_ls("/tarvion-cache/a.eth"), (std::vector<std::string>{"7", "snapshot-access"}));

  // Without a version the whole site goes, again under the directory name with the underscore, and
  // other sites are untouched.
  ASSERT_TRUE(run(ipfs::clear_cache(state, "a/b.eth", std::nullopt)));
  EXPECT_EQ(call_args(node, "files/rm").back(), "/tarvion-cache/a_b.eth");
  EXPECT_EQ(node.mfs_ls("/tarvion-cache"), std::vector<std::string>{"a.eth"});

  node.inject(refusal("files/rm", "/tarvion-cache/a.eth"));
  const auto refused = run(ipfs::clear_cache(state, "a.eth", std::nullopt));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Failed to remove cache");
  EXPECT_EQ(refused.error().layers().size(), 1u);
  const auto unsent = run(ipfs::clear_cache(unreachable, "a.eth", std::string("7")));
  ASSERT_FALSE(unsent);
  EXPECT_EQ(unsent.error().message(), "Failed to remove cache");
  EXPECT_GE(unsent.error().layers().size(), 2u);
}

// These names end up in a path that is removed recursively. An empty name or "." would point at
// the cache root itself and ".." at its parent, so they must be refused before a request is built.
TEST_F(CacheNode, BadNamesAndVersionsAreRefusedBeforeAnyNodeCall) {
  node.clear_log();
  for (const std::string domain : {"", ".", ".."}) {
    SCOPED_TRACE(domain);
    for (const bool enable : {true, false}) {
      const auto toggled = run(ipfs::toggle_autoseed(state, domain, enable));
      ASSERT_FALSE(toggled);
      EXPECT_EQ(toggled.error().message(), "Invalid cache domain");
    }
    // The domain is checked whether or not a version is given, so a valid version does not let a
    // bad domain through.
    for (const auto& version : {std::optional<std::string>{}, std::optional<std::string>{"1"}}) {
      const auto cleared = run(ipfs::clear_cache(state, domain, version));
      ASSERT_FALSE(cleared);
      EXPECT_EQ(cleared.error().message(), "Invalid cache domain");
    }
  }
  // Only plain digits pass, which is stricter than the listing with its leading plus. Joined to
  // the site's path, "1/.." would mean the site itself and "../b.eth" another site.
  for (const std::string version : {"", "+5", "5a", "-1", " 5", "5 ", "0x1", "1/..", "../b.eth"}) {
    const auto cleared = run(ipfs::clear_cache(state, "a.eth", version));
    ASSERT_FALSE(cleared) << version;
    EXPECT_EQ(cleared.error().message(), "Invalid cache version") << version;
  }
  // The log was cleared once at the top, so this single check covers each refused call in the
  // test.
  EXPECT_TRUE(node.log().empty()) << node.log().dump();
}

}  // namespace
