// Site snapshots and pinning against the Kubo-wire test node: the CID a target names,
// the newest snapshot of a site, dated snapshots of new content, pins.

#include "ipfs/cache.hpp"
#include "names/ens.hpp"
#include "support/kubo_test_node.hpp"
#include "support/mfs_seed.hpp"
#include "support/node_state.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace tarvion;
using ipfs::MfsEntry;
using names::ResolvedContenthash;
using test::call_args;
using test::canned;
using test::KuboTestNode;
using test::listing;
using test::NodeFault;

// The tests offset this fixed second, so snapshot names and recorded times are exact values. For
// example, kNow + 60 must be recorded as 22:14:20.
constexpr std::int64_t kNow = 1700000000;  // 2023-11-14T22:13:20+00:00

// Returns a clock stopped at one second. The value is captured by copy, so the clock stays valid
// after this call returns. A negative argument gives a time before the epoch, which
// UpdateAndPinFailures uses to make the timestamp fail.
ipfs::WallClock clock_at(std::int64_t unix_seconds) {
  return [unix_seconds] { return std::chrono::system_clock::time_point{std::chrono::seconds{unix_seconds}}; };
}

using Snapshots = test::SeededNodeTest;

// An ipfs target already carries its CID, so both lookups must answer without sending the node a
// single request.
TEST_F(Snapshots, IpfsTargetsNeedNoResolutionAndPinCidMakesOneCall) {
  const auto cid = node.add_directory({{"index.html", "pinned"}});
  // Seeding happens before the log is cleared, so the empty-log check further down covers the two
  // lookups alone.
  node.clear_log();
  const auto same = run(ipfs::snapshot_cid(state, ResolvedContenthash::ipfs(cid)));
  ASSERT_TRUE(same) << same.error().alternate();
  EXPECT_EQ(*same, cid);
  EXPECT_EQ(run(ipfs::snapshot_ipfs_path(state, ResolvedContenthash::ipfs(cid))), "/ipfs/" + cid);
  EXPECT_TRUE(node.log().empty());

  const auto pinned = run(ipfs::pin_cid(state, cid));
  ASSERT_TRUE(pinned) << pinned.error().alternate();
  const auto log = node.log();
  // This has to be a fatal assertion because log[0] is read next. One entry also shows that
  // pin_cid sends no resolve or stat ahead of the pin.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["target"], "/api/v0/pin/add?arg=%2Fipfs%2F" + cid);
  const auto pins = node.state()["pins"];
  EXPECT_NE(std::find(pins.begin(), pins.end(), cid), pins.end()) << pins.dump();
}

// The resolved path may go deeper than the root, but a snapshot is always taken of the root. The
// CID is the segment between /ipfs/ and the next slash.
TEST_F(Snapshots, IpnsResolutionTakesTheRootCidOfThePath) {
  const auto cid = node.add_directory({{"index.html", "named"}});
  node.set_ipns("k51site", "/ipfs/" + cid);
  node.clear_log();
  const auto resolved = run(ipfs::snapshot_cid(state, ResolvedContenthash::ipns("k51site")));
  ASSERT_TRUE(resolved) << resolved.error().alternate();
  EXPECT_EQ(*resolved, cid);
  // The whole request target is compared, so a change in the escaping of the slashes or in the
  // recursive flag fails here.
  EXPECT_EQ(node.calls("name/resolve").at(0)["target"], "/api/v0/name/resolve?arg=%2Fipns%2Fk51site&recursive=true");

  // Each row is one canned reply. /ipfs/ROOT/sub/dir gives ROOT, while /ipfs//x has an empty first
  // segment and counts as having no root. ROOT itself is accepted, so resolve_ipns_cid does not
  // check that the segment is a well-formed CID. A Path that is not a string is reported like an
  // absent one.
  const struct {
    std::string body;
    unsigned status;
    std::string expected;  // the CID, or the outermost error message
    bool ok;
  } cases[] = {
      {R"({"Path":"/ipfs/ROOT"})", 200, "ROOT", true},
      {R"({"Path":"/ipfs/ROOT/sub/dir"})", 200, "ROOT", true},
      {R"({"Path":"/ipfs/"})", 200, "IPNS resolve response missing root CID", false},
      {R"({"Path":"/ipfs//x"})", 200, "IPNS resolve response missing root CID", false},
      {R"({"Path":"/ipns/other"})", 200, "IPNS resolve response missing root CID", false},
      {R"({"Value":"/ipfs/ROOT"})", 200, "IPNS resolve response missing Path", false},
      {R"({"Path":5})", 200, "IPNS resolve response missing Path", false},
      {R"(["/ipfs/ROOT"])", 200, "IPNS resolve response missing Path", false},
      {"not json", 200, "Failed to parse IPNS resolve response", false},
      {R"({"Message":"could not resolve name"})", 500, "IPNS resolve failed with status 500 Internal Server Error",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Without this, the canned reply of the previous row could still answer for the same name.
    node.clear_faults();
    node.inject(canned("name/resolve", "/ipns/k51fault", c.body, c.status));
    const auto got = run(ipfs::resolve_ipns_cid(state, "k51fault"));
    if (c.ok) {
      ASSERT_TRUE(got) << got.error().alternate();
      EXPECT_EQ(*got, c.expected);
    } else {
      ASSERT_FALSE(got);
      // message() gives the outermost layer only, so the table holds the context text and not the
      // underlying cause.
      EXPECT_EQ(got.error().message(), c.expected);
    }
  }
  // A request that never reaches the node gets its own message, distinct from a bad status. The
  // cause stays deeper in the error, where chain_contains_ci finds it.
  const auto unsent = run(ipfs::resolve_ipns_cid(unreachable, "k51site"));
  ASSERT_FALSE(unsent);
  EXPECT_EQ(unsent.error().message(), "Failed to resolve IPNS target");
  EXPECT_TRUE(unsent.error().chain_contains_ci("connection refused")) << unsent.error().alternate();
}

// latest_mfs_entry lists the directory, picks the greatest name that reads as a number and stats
// that one alone. Comparing as text would go wrong: 7 would beat 100.
TEST_F(Snapshots, NewestEntryStatsOnlyTheGreatestNumericName) {
  const std::string dir = "/tarvion-cache/n.eth";
  // The CIDs are kept so that the table can check the hash of the chosen entry along with its
  // name.
  const auto c100 = seed_snapshot(dir + "/100", "100");
  const auto c300 = seed_snapshot(dir + "/+300", "+300");
  const auto c0200 = seed_snapshot(dir + "/0200", "0200");
  const auto c200 = seed_snapshot(dir + "/200", "200");
  // The entries -5 and contenthash really exist in the directory, yet neither may ever be taken
  // for a snapshot.
  seed_snapshot(dir + "/-5", "x");
  node.mfs_write(dir + "/contenthash", "{}");

  // The listing order matters for ties: 0200 and 200 are equal as numbers, and the one listed last
  // wins, whichever it is. 18446744073709551616 is 2^64, one more than an unsigned 64-bit integer
  // holds, so it is passed over like a word. When no name qualifies, the answer is an empty
  // success and no stat is sent.
  const struct {
    std::vector<std::string> names;  // the order the node lists them in
    bool fail_plus300;
    std::optional<MfsEntry> expected;
    std::string error;               // instead of `expected`
    std::vector<std::string> stats;  // snapshot names stat'ed, in order
  } cases[] = {
      {{"contenthash", "autoseed", "snapshot-access", "-5", "abc", "18446744073709551616", ""},
       false,
       std::nullopt,
       "",
       {}},
      {{"100", "+300", "0200"}, false, MfsEntry{"+300", c300}, "", {"+300"}},
      {{"+300", "100", "0200"}, false, MfsEntry{"+300", c300}, "", {"+300"}},
      // The newest cannot be read: that is the answer, never an older snapshot.
      {{"100", "+300", "0200"}, true, std::nullopt, "MFS stat failed with status 500 Internal Server Error", {"+300"}},
      {{"0200", "200"}, false, MfsEntry{"200", c200}, "", {"200"}},
      {{"200", "0200"}, false, MfsEntry{"0200", c0200}, "", {"0200"}},
      {{"100", "missing-7", "7"}, false, MfsEntry{"100", c100}, "", {"100"}},
      // A listed name that no longer exists is not skipped either.
      {{"100", "900"}, false, std::nullopt, "MFS stat failed with status 500 Internal Server Error", {"900"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(listing(c.names));
    node.clear_faults();
    // Only the listing is canned. Stats still reach the seeded entries, so a row can fix the order
    // of names or list one, such as 900, that does not exist.
    node.inject(canned("files/ls", dir, listing(c.names)));
    if (c.fail_plus300) node.inject(canned("files/stat", dir + "/+300", R"({"Message":"x"})", 500));
    node.clear_log();
    const auto newest = run(ipfs::latest_mfs_entry(state, dir));
    // An empty error text marks a row that must succeed, which includes the row whose successful
    // answer is nullopt.
    if (c.error.empty()) {
      ASSERT_TRUE(newest) << newest.error().alternate();
      EXPECT_EQ(*newest, c.expected);
    } else {
      ASSERT_FALSE(newest);
      EXPECT_EQ(newest.error().message(), c.error);
    }
    std::vector<std::string> expected_stats;
    for (const auto& name : c.stats) expected_stats.push_back(dir + "/" + name);
    // Comparing the full list checks both the choice and the number of stats, so a quiet fallback
    // to an older snapshot after a failed stat would show up here.
    EXPECT_EQ(call_args(node, "files/stat"), expected_stats);
  }

  // A listing refused with a status means there are no snapshots, as for a site never visited, and
  // is a success without a value. A reply that cannot be parsed, or a request that was never sent,
  // remains an error.
  node.clear_faults();
  node.inject(canned("files/ls", dir, R"({"Message":"file does not exist"})", 500));
  const auto unlisted = run(ipfs::latest_mfs_entry(state, dir));
  ASSERT_TRUE(unlisted) << unlisted.error().alternate();
  EXPECT_EQ(*unlisted, std::nullopt);

  node.clear_faults();
  node.inject(canned("files/ls", dir, "garbage"));
  const auto garbled = run(ipfs::latest_mfs_entry(state, dir));
  ASSERT_FALSE(garbled);
  EXPECT_EQ(garbled.error().message(), "Failed to parse MFS ls response");

  const auto unsent = run(ipfs::latest_mfs_entry(unreachable, dir));
  ASSERT_FALSE(unsent);
  EXPECT_EQ(unsent.error().message(), "Failed to list MFS directory");

  // With the faults gone, the directory's real listing is used, and +300 must win over the other
  // seeded names. A site with no directory gives an empty success.
  node.clear_faults();
  const auto latest = run(ipfs::latest_cached_cid(state, "n.eth"));
  ASSERT_TRUE(latest) << latest.error().alternate();
  EXPECT_EQ(*latest, c300);
  const auto none = run(ipfs::latest_cached_cid(state, "none.eth"));
  ASSERT_TRUE(none) << none.error().alternate();
  EXPECT_EQ(*none, std::nullopt);
}

// mfs_stat_hash has one message per stage: the status, the parsing, then the Hash field, where a
// number counts as missing. Unlike a refused listing, a path that does not exist is an error here,
// and latest_mfs_entry passes that error on.
TEST_F(Snapshots, StatHashErrors) {
  const std::string path = "/tarvion-cache/s.eth/1";
  const struct {
    std::string body;
    unsigned status;
    std::string error;
  } cases[] = {
      {R"({"Message":"file does not exist"})", 500, "MFS stat failed with status 500 Internal Server Error"},
      {R"({"Message":"x"})", 404, "MFS stat failed with status 404 Not Found"},
      {"<html>", 200, "Failed to parse MFS stat response"},
      {R"({"Size":1})", 200, "MFS stat missing Hash"},
      {R"({"Hash":7})", 200, "MFS stat missing Hash"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    node.clear_faults();
    node.inject(canned("files/stat", path, c.body, c.status));
    const auto got = run(ipfs::mfs_stat_hash(state, path));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.error);
  }
  const auto unsent = run(ipfs::mfs_stat_hash(unreachable, path));
  ASSERT_FALSE(unsent);
  EXPECT_EQ(unsent.error().message(), "Failed to stat MFS path");
}

// The outer result says whether the update worked, and the bool inside says whether a copy was
// made. Both need checking, since an update that finds nothing new succeeds with false.
TEST_F(Snapshots, UpdateCopiesNewContentOnceAndMarksTheSnapshotServed) {
  const auto first = node.add_directory({{"index.html", "v1"}});
  node.clear_log();

  // First visit: the site directory appears with a snapshot named by the current second.
  const auto made =
      run(ipfs::update_mfs_cache(state, "a/b.eth", ResolvedContenthash::ipfs(first), true, clock_at(kNow)));
  ASSERT_TRUE(made) << made.error().alternate();
  EXPECT_TRUE(*made);
  const auto copies = node.calls("files/cp");
  ASSERT_EQ(copies.size(), 1u);
  // The slash in a/b.eth becomes an underscore, which keeps the site to a single directory level.
  // The source comes before the destination, and parents=true lets the node create the site
  // directory on this first visit.
  EXPECT_EQ(copies[0]["target"], fmt::format("/api/v0/files/cp?arg=%2Fipfs%2F{}&arg=%2Ftarvion-cache%2Fa_b.eth%2F{}"
                                             "&parents=true",
                                             first, kNow));
  EXPECT_EQ(node.mfs_stat(fmt::format("/tarvion-cache/a_b.eth/{}", kNow))["Hash"], first);
  EXPECT_EQ(node.mfs_read(fmt::format("/tarvion-cache/a_b.eth/snapshot-access/{}.json", kNow)),
            R"({"last_accessed_at":"2023-11-14T22:13:20+00:00"})");

  // Same content: nothing copied; a navigation rewrites the newest snapshot's record only.
  node.clear_log();
  // A minute later the CID still equals that of the newest snapshot, so no copy is made and the
  // inner result is false.
  const auto again =
      run(ipfs::update_mfs_cache(state, "a/b.eth", ResolvedContenthash::ipfs(first), true, clock_at(kNow + 60)));
  ASSERT_TRUE(again) << again.error().alternate();
  EXPECT_FALSE(*again);
  EXPECT_TRUE(node.calls("files/cp").empty());
  // The path keeps kNow, the name of the existing snapshot, although the clock has moved on. Only
  // the time inside the record changes.
  EXPECT_EQ(call_args(node, "files/write"),
            std::vector<std::string>{fmt::format("/tarvion-cache/a_b.eth/snapshot-access/{}.json", kNow)});
  EXPECT_EQ(node.mfs_read(fmt::format("/tarvion-cache/a_b.eth/snapshot-access/{}.json", kNow)),
            R"({"last_accessed_at":"2023-11-14T22:14:20+00:00"})");

  node.clear_log();
  // With touch off and the content unchanged, the call changes nothing on the node.
  const auto quiet =
      run(ipfs::update_mfs_cache(state, "a/b.eth", ResolvedContenthash::ipfs(first), false, clock_at(kNow + 61)));
  ASSERT_TRUE(quiet) << quiet.error().alternate();
  EXPECT_FALSE(*quiet);
  EXPECT_TRUE(node.calls("files/write").empty());

  // Changed content: a new snapshot beside the old one; without touch no record is written.
  const auto second = node.add_directory({{"index.html", "v2"}});
  node.clear_log();
  const auto changed =
      run(ipfs::update_mfs_cache(state, "a/b.eth", ResolvedContenthash::ipfs(second), false, clock_at(kNow + 120)));
  ASSERT_TRUE(changed) << changed.error().alternate();
  EXPECT_TRUE(*changed);
  EXPECT_TRUE(node.calls("files/write").empty());
  // snapshot-access sits beside the snapshots in the same directory, which is why the search for
  // the newest entry has to pass over names that are not numbers.
  EXPECT_EQ(node.mfs_ls("/tarvion-cache/a_b.eth"),
            (std::vector<std::string>{std::to_string(kNow), std::to_string(kNow + 120), "snapshot-access"}));
  EXPECT_EQ(node.mfs_stat(fmt::format("/tarvion-cache/a_b.eth/{}", kNow + 120))["Hash"], second);

  // The record goes to the newest snapshot under its name as listed.
  const auto listed = seed_snapshot("/tarvion-cache/odd.eth/+0099", "odd");
  // The target equals the only snapshot, so this call just writes the record. Building the path
  // from the parsed number, 99, would leave a record that matches no snapshot name.
  ASSERT_TRUE(run(ipfs::update_mfs_cache(state, "odd.eth", ResolvedContenthash::ipfs(listed), true, clock_at(kNow))));
  EXPECT_EQ(node.mfs_read("/tarvion-cache/odd.eth/snapshot-access/+0099.json"),
            R"({"last_accessed_at":"2023-11-14T22:13:20+00:00"})");
}

// When the current second is taken, the update stats the following seconds one by one until a name
// is free. It stops at kNow + 5 and copies there whether or not that name is free.
TEST_F(Snapshots, TakenSecondsMoveTheSnapshotUpToTheSixthProbe) {
  const auto fresh = node.add_directory({{"index.html", "fresh"}});
  // five.eth and six.eth both probe kNow to kNow + 5 and copy to kNow + 5. They differ in whether
  // that last name is already taken, which decides between success and a refused copy.
  const struct {
    std::string site;
    int taken;  // names kNow .. kNow+taken-1 exist already
    bool made;
    std::int64_t used;
  } cases[] = {
      {"two.eth", 2, true, kNow + 2},
      {"five.eth", 5, true, kNow + 5},
      {"six.eth", 6, false, kNow + 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.site);
    const auto dir = "/tarvion-cache/" + c.site;
    // The old snapshots hold other content than the fresh directory. If the newest one matched,
    // the update would end before any probe.
    for (int i = 0; i < c.taken; ++i) seed_snapshot(fmt::format("{}/{}", dir, kNow + i), fmt::format("old {}", i));
    // The newest-entry search stats the newest alone, then the probes follow.
    std::vector<std::string> expected_stats{fmt::format("{}/{}", dir, kNow + c.taken - 1)};
    for (std::int64_t probe = kNow; probe <= c.used; ++probe)
      expected_stats.push_back(fmt::format("{}/{}", dir, probe));
    node.clear_log();
    const auto made =
        run(ipfs::update_mfs_cache(state, c.site, ResolvedContenthash::ipfs(fresh), false, clock_at(kNow)));
    EXPECT_EQ(call_args(node, "files/stat"), expected_stats);
    // This is checked before the result because the failing row must send its copy as well.
    EXPECT_EQ(call_args(node, "files/cp"),
              (std::vector<std::string>{"/ipfs/" + fresh, fmt::format("{}/{}", dir, c.used)}));
    if (c.made) {
      ASSERT_TRUE(made) << made.error().alternate();
      EXPECT_TRUE(*made);
      EXPECT_EQ(node.mfs_stat(fmt::format("{}/{}", dir, c.used))["Hash"], fresh);
    } else {
      // The node refuses a copy onto a taken name.
      ASSERT_FALSE(made);
      EXPECT_EQ(made.error().message(), "MFS copy failed with status 500 Internal Server Error");
    }
  }
}

// The name points at a file inside the directory, yet both the snapshot and the pin must use the
// directory's root CID.
TEST_F(Snapshots, IpnsSitesSnapshotAndPinTheResolvedRoot) {
  const auto root = node.add_directory({{"index.html", "ipns site"}});
  node.set_ipns("k51name", "/ipfs/" + root + "/index.html");
  node.clear_log();
  const auto made =
      run(ipfs::update_mfs_cache(state, "i.eth", ResolvedContenthash::ipns("k51name"), false, clock_at(kNow)));
  ASSERT_TRUE(made) << made.error().alternate();
  EXPECT_TRUE(*made);
  EXPECT_EQ(node.mfs_stat(fmt::format("/tarvion-cache/i.eth/{}", kNow))["Hash"], root);

  // The pin resolves the name again.
  ASSERT_TRUE(run(ipfs::pin_content(state, ResolvedContenthash::ipns("k51name"))));
  // The count of two includes the lookup made by the update, because the log has not been cleared
  // in between.
  EXPECT_EQ(node.calls("name/resolve").size(), 2u);
  EXPECT_EQ(call_args(node, "pin/add"), std::vector<std::string>{"/ipfs/" + root});

  node.clear_log();
  const auto unresolved =
      run(ipfs::update_mfs_cache(state, "i.eth", ResolvedContenthash::ipns("k51gone"), false, clock_at(kNow)));
  ASSERT_FALSE(unresolved);
  EXPECT_EQ(unresolved.error().message(), "IPNS resolve failed with status 500 Internal Server Error");
  // The single entry is the failed resolve, so resolution has to come before any other request of
  // the update.
  EXPECT_EQ(node.log().size(), 1u);  // nothing listed, probed or copied
  const auto unpinned = run(ipfs::pin_content(state, ResolvedContenthash::ipns("k51gone")));
  ASSERT_FALSE(unpinned);
  EXPECT_TRUE(node.calls("pin/add").empty());
}

// The steps share the site f.eth and build on each other: the snapshot made at kNow is the newest
// one that the later updates compare against.
TEST_F(Snapshots, UpdateAndPinFailures) {
  const auto cid = node.add_directory({{"index.html", "f"}});
  const auto ipfs_target = ResolvedContenthash::ipfs(cid);

  node.clear_log();
  // One second before the epoch cannot become a snapshot name, so the update must fail before it
  // copies anything.
  const auto early = run(ipfs::update_mfs_cache(state, "f.eth", ipfs_target, false, clock_at(-1)));
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message(), "Failed to get timestamp");
  EXPECT_TRUE(node.calls("files/cp").empty());

  // A listing refused by the node counts as no snapshot: a new one is made.
  node.inject(canned("files/ls", "/tarvion-cache/f.eth", R"({"Message":"boom"})", 500));
  const auto unlisted = run(ipfs::update_mfs_cache(state, "f.eth", ipfs_target, false, clock_at(kNow)));
  ASSERT_TRUE(unlisted) << unlisted.error().alternate();
  EXPECT_TRUE(*unlisted);
  node.clear_faults();

  NodeFault refuse_copy;
  refuse_copy.cmd = "files/cp";
  // New content is needed here. With cid, which is already the newest snapshot, the update would
  // finish without a copy and never meet the fault.
  const auto other = node.add_directory({{"index.html", "other"}});
  node.inject(refuse_copy);
  const auto refused =
      run(ipfs::update_mfs_cache(state, "f.eth", ResolvedContenthash::ipfs(other), false, clock_at(kNow + 10)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "MFS copy failed with status 500 Internal Server Error");

  NodeFault drop_copy;
  drop_copy.cmd = "files/cp";
  drop_copy.drop = true;
  drop_copy.count = 0;  // a client may retry a request whose reused connection died
  node.inject(drop_copy);
  const auto dropped =
      run(ipfs::update_mfs_cache(state, "f.eth", ResolvedContenthash::ipfs(other), false, clock_at(kNow + 10)));
  ASSERT_FALSE(dropped);
  // A dropped connection has no status to report, so the message differs from that of a refused
  // copy. The second layer checked below holds the cause.
  EXPECT_EQ(dropped.error().message(), "Failed to copy contenthash target into MFS");
  EXPECT_GE(dropped.error().layers().size(), 2u);
  // The dropping fault does not wear off by itself, so the copy in the next step needs it removed.
  node.clear_faults();

  // A failed access record fails the update; the copy stays.
  NodeFault refuse_record;
  refuse_record.cmd = "files/write";
  // The write error quotes the response body, so the fault sets one that the expected message can
  // contain.
  refuse_record.body = "boom";
  node.inject(refuse_record);
  const auto unrecorded =
      run(ipfs::update_mfs_cache(state, "f.eth", ResolvedContenthash::ipfs(other), true, clock_at(kNow + 20)));
  ASSERT_FALSE(unrecorded);
  EXPECT_EQ(unrecorded.error().message(),
            "Failed to write snapshot access metadata (status 500 Internal Server Error): boom");
  // The copy comes before the record. Another update with the same content would therefore find
  // this snapshot as the newest and only write the record.
  EXPECT_EQ(node.mfs_stat(fmt::format("/tarvion-cache/f.eth/{}", kNow + 20))["Hash"], other);

  NodeFault refuse_pin;
  refuse_pin.cmd = "pin/add";
  node.inject(refuse_pin);
  const auto unpinned = run(ipfs::pin_cid(state, cid));
  ASSERT_FALSE(unpinned);
  EXPECT_EQ(unpinned.error().message(), "Pin failed with status 500 Internal Server Error");
  const auto unsent = run(ipfs::pin_cid(unreachable, cid));
  ASSERT_FALSE(unsent);
  EXPECT_EQ(unsent.error().message(), "Failed to pin contenthash target");
  // An ipfs target needs no resolving, so the listing is the first request to fail. Unlike a
  // listing refused with a status, one that cannot be sent ends the update.
  const auto unsent_update = run(ipfs::update_mfs_cache(unreachable, "f.eth", ipfs_target, false, clock_at(kNow)));
  ASSERT_FALSE(unsent_update);
  EXPECT_EQ(unsent_update.error().message(), "Failed to list MFS directory");
}

}  // namespace
