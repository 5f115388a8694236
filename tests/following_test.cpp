// The following loop: its start, its pause and sleep rule, what it does with each
// lookup outcome and node failure (on the Kubo-wire test node), and one run against
// the dev chain with the light client off.
#include "ipfs/following.hpp"

#include "app/state.hpp"
#include "config/config.hpp"
#include "eth/abi.hpp"
#include "eth/namehash.hpp"
#include "eth_client/provider.hpp"
#include "ipfs/cache.hpp"
#include "names/ens.hpp"
#include "platform/cid.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "support/dev_chain.hpp"
#include "support/kubo_test_node.hpp"
#include "support/node_state.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <ctime>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace tarvion;
using namespace std::chrono_literals;
using names::ContenthashLookup;
using names::ContenthashResolution;
using names::ResolvedContenthash;
using test::KuboTestNode;
using test::NodeFault;

// Log target of the test sleeper's own lines. It differs from the loop's target, so run_loop can
// pick both out of one capture and keep the true order of log lines and sleeps.
constexpr std::string_view kSleepTarget = "tarvion::test::sleep";

/// Thrown by the test sleeper to end a loop that would otherwise run for ever.
struct LoopStopped : std::runtime_error {
  LoopStopped() : std::runtime_error("loop stopped by the test") {}
};

using Lookup = std::function<Result<ContenthashLookup>(const std::string& name)>;

// Plan for one run of the loop. The sleep cases fill it by position, {interval,
// saved_during_sleep, sleeps}, so the order of the fields matters.
struct LoopScript {
  // In minutes, as in the configuration. 0 makes the loop pause: it sleeps 60 seconds at a time
  // and makes no pass.
  std::uint64_t interval = 1;
  /// Values saved to following_check_interval_mins during the n-th sleep (nullopt: none).
  std::vector<std::optional<std::uint64_t>> saved_during_sleep;
  /// The sleeper ends the loop in this sleep.
  std::size_t sleeps = 1;
  /// Send the start signal before the loop starts (false: drop the sender instead).
  bool signal = true;
};

struct LoopRun {
  /// "LEVEL text" of the loop's lines and "sleep N" of its sleeps, in order.
  std::vector<std::string> events;
  // Becomes true only when the loop's future returns without an exception. A run stopped by
  // LoopStopped or given up on after the timeout leaves it false.
  bool ended_by_itself = false;
};

// Each other setting keeps its default, so a replace with this value during a sleep changes
// nothing but the interval.
config::AppConfig config_with(std::uint64_t interval) {
  config::AppConfig config;
  config.following_check_interval_mins = interval;
  return config;
}

class Following : public ::testing::Test, public test::NodeStateRunner {
 protected:
  // Sets the node and the configuration only. The names part stays at its default, which is enough
  // for a fake lookup, since that ignores it; a test with the shipped lookup must set a provider
  // itself.
  ipfs::FollowingState state_at(std::string api_url, std::uint64_t interval) {
    ipfs::FollowingState state;
    state.node = state_for(std::move(api_url));
    state.config = std::make_shared<config::ConfigLock>(config_with(interval));
    return state;
  }

  /// Runs the loop with the given hooks (a test sleeper replaces hooks.sleep) until the
  /// script's last sleep, or until the loop ends.
  LoopRun run_loop(ipfs::FollowingState state, ipfs::FollowingHooks hooks, const LoopScript& script) {
    LoopRun result;
    // Must exist before the loop is spawned, or the line about waiting for the sync could be
    // missed.
    log::Capture capture;
    // Shared with the sleeper, which the loop's frame owns.
    struct Sleeps {
      LoopScript script;
      std::shared_ptr<config::ConfigLock> config;
      std::size_t count = 0;
    };
    // Takes the configuration pointer before the state is moved into the loop below. Both sides
    // then share one lock object, so a value saved by the sleeper is what the loop reads next.
    auto sleeps = std::make_shared<Sleeps>(Sleeps{script, state.config});
    // Stands in for the real sleep and returns without waiting, so a run that asks for hours of
    // sleep finishes at once. It logs the requested seconds first, so even the sleep that ends the
    // loop shows up in the events.
    hooks.sleep = [sleeps](std::uint64_t secs) -> Task<void> {
      log::info(kSleepTarget, "sleep {}", secs);
      // Zero-based number of this sleep, and the index into saved_during_sleep.
      const std::size_t n = sleeps->count++;
      const auto& saved = sleeps->script.saved_during_sleep;
      // Sleeps past the end of the list, or with a nullopt entry, leave the configuration as it
      // is.
      if (n < saved.size() && saved[n]) {
        // The loop must not hold the configuration lock while it sleeps.
        if (!co_await rt::with_timeout(sleeps->config->replace(config_with(*saved[n])), 5s))
          log::info(kSleepTarget, "configuration lock held during the sleep");
      }
      // Comes after the save. With sleeps = 3 the calls n = 0 and n = 1 return and n = 2 throws,
      // which ends the loop by unwinding it.
      if (n + 1 >= sleeps->script.sleeps) throw LoopStopped();
    };

    // Optional because the receiver has to outlive the inner scope that creates it together with
    // the sender.
    std::optional<ipfs::StartSignal> receiver;
    {
      // The sender dies at the end of this scope, before the loop starts. With no message sent,
      // the loop then finds a closed channel; otherwise it finds the message waiting.
      auto [tx, rx] = rt::make_channel<int>(1);
      // The capacity of 1 lets this send complete although nobody is receiving yet.
      if (script.signal) run(tx.send(0));
      receiver.emplace(std::move(rx));
    }
    // With use_future, an exception that leaves the loop is stored in the future and rethrown by
    // get() below. This is how LoopStopped gets from the sleeper back to the test.
    auto done = boost::asio::co_spawn(
        executor(), ipfs::run_following_loop(std::move(state), std::move(*receiver), std::move(hooks)),
        boost::asio::use_future);
    // Keeps a hung loop from blocking the whole test program. The events stay empty in that case,
    // because the loop may still be writing to the log.
    if (done.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "the loop neither ended nor reached its last sleep";
      return result;
    }
    // LoopStopped is the planned end and is swallowed. Another exception passes through and fails
    // the test.
    try {
      done.get();
      result.ended_by_itself = true;
    } catch (const LoopStopped&) {
    }
    // Records with other targets are dropped, so lines from the node client or other modules do
    // not disturb the exact comparisons.
    for (const auto& record : capture.records()) {
      if (record.target == ipfs::kLogTarget) {
        result.events.push_back(fmt::format("{} {}", log::level_name(record.level), record.message));
      } else if (record.target == kSleepTarget) {
        // Carries no level, which keeps "sleep 60" easy to tell from the loop's lines. The message
        // about a held configuration lock also lands here, so it breaks the comparison with the
        // expected events.
        result.events.push_back(record.message);
      }
    }
    return result;
  }

  /// Hooks whose lookup answers with `lookup` and records every name asked.
  static ipfs::FollowingHooks fake_lookup(Lookup lookup, std::shared_ptr<std::vector<std::string>> names) {
    // Leaves the sleep hook alone; run_loop, or the test itself, has to set it before the loop
    // starts.
    ipfs::FollowingHooks hooks;
    hooks.resolve = [lookup = std::move(lookup), names](const names::ResolutionState&,
                                                        std::string name) -> Task<Result<ContenthashLookup>> {
      // Recorded before the lookup answers, so a name counts as asked even when the answer is an
      // error. The vector is shared with the test, which reads it after the loop has ended.
      names->push_back(name);
      co_return lookup(name);
    };
    return hooks;
  }
};

// Turning the lists into one text gives a line-by-line difference when a comparison fails.
std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

// ----------------------------------------------------------------------------
// Start, pause and sleep (no IPFS node: every listing fails)
// ----------------------------------------------------------------------------

TEST_F(Following, SleepSequence) {
  // Nothing listens on this port, so a pass gets no further than the listing: it logs the failure
  // and goes on to its sleep.
  const std::string closed = fmt::format("http://127.0.0.1:{}", test::closed_port());
  const std::string kStart[] = {"INFO Following: waiting for Helios to finish syncing...",
                                "INFO Following: Helios synced, starting background loop"};
  const std::string kPass = "INFO Following: checking for updates on followed domains";
  const std::string kListFailed = "WARN Following: failed to list domains: Failed to list MFS directory";
  // Used for the edge of the minutes-to-seconds conversion. kMax / 60 is 307445734561825860, and
  // times 60 that is 18446744073709551600, which still fits. One minute more would wrap round to
  // 44 seconds, so the loop is expected to sleep kMax seconds instead.
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // The interval is read afresh for each round. In the first case the pause sleeps 60 seconds
  // twice, 5 is saved during the second, and the pass that follows sleeps 5 * 60 = 300. In the
  // second case the sleep of 30 * 60 = 1800 was already asked for when 5 is saved, so the new
  // value shows only in the next sleep.
  const struct {
    std::string name;
    LoopScript script;
    std::vector<std::string> after_start;
  } cases[] = {
      {"paused, then 5 saved", {0, {std::nullopt, 5}, 3}, {"sleep 60", "sleep 60", kPass, kListFailed, "sleep 300"}},
      {"30 changed to 5 during the sleep",
       {30, {5}, 2},
       {kPass, kListFailed, "sleep 1800", kPass, kListFailed, "sleep 300"}},
      {"paused for good", {0, {}, 3}, {"sleep 60", "sleep 60", "sleep 60"}},
      {"interval beyond 64-bit seconds", {kMax / 60 + 1, {}, 1}, {kPass, kListFailed, fmt::format("sleep {}", kMax)}},
      {"largest exact interval", {kMax / 60, {}, 1}, {kPass, kListFailed, fmt::format("sleep {}", kMax / 60 * 60)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto names = std::make_shared<std::vector<std::string>>();
    const auto result = run_loop(state_at(closed, c.script.interval),
                                 fake_lookup([](const std::string&) { return ContenthashLookup{}; }, names), c.script);
    std::vector<std::string> expected(std::begin(kStart), std::end(kStart));
    expected.insert(expected.end(), c.after_start.begin(), c.after_start.end());
    EXPECT_EQ(joined(result.events), joined(expected));
    EXPECT_FALSE(result.ended_by_itself);
    // The domain list never arrived, so no name may have been looked up.
    EXPECT_TRUE(names->empty());
  }
}

// A sender dropped without a message means that the sync will not come. The loop must return
// normally then, with a warning, and neither look at the node nor sleep.
TEST_F(Following, ClosedSignalEndsTheTaskWithoutAPass) {
  auto names = std::make_shared<std::vector<std::string>>();
  LoopScript script;
  script.signal = false;
  const auto result = run_loop(state_at(fmt::format("http://127.0.0.1:{}", test::closed_port()), 1),
                               fake_lookup([](const std::string&) { return ContenthashLookup{}; }, names), script);
  EXPECT_TRUE(result.ended_by_itself);
  EXPECT_EQ(joined(result.events), joined({"INFO Following: waiting for Helios to finish syncing...",
                                           "WARN Following: Helios sync channel closed prematurely"}));
  EXPECT_TRUE(names->empty());
}

// Spawns the loop by hand instead of through run_loop, because the sender has to stay alive and
// send while the loop is already waiting.
TEST_F(Following, WaitsForTheSignalWithoutAnyPass) {
  auto [tx, rx] = rt::make_channel<int>(1);
  log::Capture capture;
  auto names = std::make_shared<std::vector<std::string>>();
  auto hooks = fake_lookup([](const std::string&) { return ContenthashLookup{}; }, names);
  // Atomic because the loop's coroutine counts up on the executor while the test thread reads.
  auto sleeps = std::make_shared<std::atomic<int>>(0);
  // Ends the loop at its first sleep, that is, right after the first pass. The co_return is never
  // reached, but without it the lambda would not be a coroutine and could not return a Task this
  // way.
  hooks.sleep = [sleeps](std::uint64_t) -> Task<void> {
    ++*sleeps;
    throw LoopStopped();
    co_return;
  };
  auto done = boost::asio::co_spawn(
      executor(),
      ipfs::run_following_loop(state_at(fmt::format("http://127.0.0.1:{}", test::closed_port()), 1), std::move(rx),
                               std::move(hooks)),
      boost::asio::use_future);
  // A timeout is the wanted result here: the loop is still waiting, has logged only its first line
  // and has not slept.
  EXPECT_EQ(done.wait_for(300ms), std::future_status::timeout);
  EXPECT_EQ(capture.messages(log::Level::info, ipfs::kLogTarget),
            std::vector<std::string>{"Following: waiting for Helios to finish syncing..."});
  EXPECT_EQ(*sleeps, 0);

  // The message comes later (the light client's first sync): the first pass starts at once.
  run(tx.send(0));
  // Has to be an ASSERT, since get() on a future that is not ready would block without limit.
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  EXPECT_THROW(done.get(), LoopStopped);
  EXPECT_EQ(*sleeps, 1);
  EXPECT_TRUE(capture.contains("Following: checking for updates on followed domains"));
}

// ----------------------------------------------------------------------------
// Lookup outcomes and node failures, on the Kubo-wire test node
// ----------------------------------------------------------------------------

constexpr const char* kIpnsName = "k51qzi5uqu5dfollowedname";
// Ties the injected write fault to the metadata file alone.
const std::string kMetadataPath = "/tarvion-cache/a.eth/contenthash";

// Both values exist only once a case has built its node, so the tables below write {old} and
// {fresh} and the real CIDs are replaced by these labels before comparing.
struct Cids {
  std::string old_root;    // content of the site's only snapshot
  std::string fresh_root;  // content no snapshot holds
};

/// "cmd args... [part data] -> status" of the node calls the loop's steps make, with a
/// new snapshot's name shown as <now> when it is within the run's seconds (or 5 later).
std::vector<std::string> step_calls(const KuboTestNode& node, const Cids& cids, std::uint64_t t0, std::uint64_t t1) {
  std::vector<std::string> out;
  for (const auto& entry : node.log()) {
    const std::string cmd = entry.value("cmd", "");
    // Listings and reads are left out, so the expected calls cover only the metadata write, the
    // snapshot copy, the pin and the IPNS lookups.
    if (cmd != "files/write" && cmd != "files/cp" && cmd != "pin/add" && cmd != "name/resolve") continue;
    std::string line = cmd;
    // A copy, so the argument can be rewritten without touching the node's log.
    for (std::string arg : entry["args"]) {
      const auto slash = arg.rfind('/');
      std::uint64_t ts = 0;
      const char* last = arg.data() + arg.size();
      // The part after the last slash must be a number to its very end, which rules out the /ipfs/
      // source of the copy. For a run from 1750000000 to 1750000002, a target ending in
      // /1750000001 becomes /<now>, while one ending in /1750000008 keeps its digits and fails the
      // comparison. An empty part leaves ts at 0, below t0.
      if (cmd == "files/cp" && slash != std::string::npos &&
          std::from_chars(arg.data() + slash + 1, last, ts).ptr == last && ts >= t0 && ts <= t1 + 5) {
        arg = arg.substr(0, slash + 1) + "<now>";
      }
      line += " " + arg;
    }
    if (!entry["parts"].empty()) line += " " + entry["parts"][0]["data"].get<std::string>();
    // A null status means that the node logged the call without an answer to it.
    line += " -> " + (entry["status"].is_null() ? std::string("dropped") : entry["status"].dump());
    // The labels do not contain a CID, so each replacement shortens the search and the inner loop
    // ends.
    for (const auto& [cid, label] : {std::pair{cids.old_root, "{old}"}, std::pair{cids.fresh_root, "{fresh}"}}) {
      for (auto at = line.find(cid); at != std::string::npos; at = line.find(cid)) line.replace(at, cid.size(), label);
    }
    out.push_back(line);
  }
  return out;
}

// Whole seconds, the same unit as the snapshot names it is compared with.
std::uint64_t unix_now() { return static_cast<std::uint64_t>(std::time(nullptr)); }

TEST_F(Following, LookupOutcomesAndNodeFailures) {
  const std::string kPass = "INFO Following: checking for updates on followed domains";
  const std::string kChecking = "INFO Following: checking a.eth";
  // The expected lines end in "-> " so that a case can append the status it wants, 200 or 500.
  const std::string kWriteFresh =
      R"(files/write /tarvion-cache/a.eth/contenthash {"contenthash":{"protocol":"ipfs","target":"{fresh}"},)"
      R"("resolution":"onchain"} -> )";
  const std::string kCopyFresh = "files/cp /ipfs/{fresh} /tarvion-cache/a.eth/<now> -> ";
  const std::string kPinFresh = "pin/add /ipfs/{fresh} -> ";
  const auto found_fresh = [](const Cids& c) -> Result<ContenthashLookup> {
    return ContenthashLookup::Found{ResolvedContenthash::ipfs(c.fresh_root), ContenthashResolution::onchain};
  };
  // Without an arg the fault is tied to the command alone. The body "boom" shows which warnings
  // repeat the node's answer: the metadata write does, the copy and the pin give only the status.
  const auto fault = [](std::string cmd, std::optional<std::string> arg) {
    NodeFault f;
    f.cmd = std::move(cmd);
    f.arg = std::move(arg);
    f.body = "boom";
    return f;
  };

  const struct {
    std::string name;
    // Takes the CIDs as a parameter because the table is built before any node exists.
    std::function<Result<ContenthashLookup>(const Cids&)> lookup;
    std::vector<NodeFault> faults;
    // Also the number of sleeps, since each pass ends in one. The failed pin needs two passes: in
    // the second, the new snapshot already holds the content, so the loop reports it as up to
    // date, writes the metadata again and does not retry the pin.
    std::size_t passes;
    std::vector<std::string> lines;  // from the first pass line on, sleeps left out
    std::vector<std::string> calls;
  } cases[] = {
      {"new IPFS content",
       found_fresh,
       {},
       1,
       {kPass, kChecking, "INFO Following: updating a.eth to {fresh}"},
       {kWriteFresh + "200", kCopyFresh + "200", kPinFresh + "200"}},
      {"content already snapshotted (by a visit), found off-chain",
       [](const Cids& c) -> Result<ContenthashLookup> {
         // The record points at what the existing snapshot holds. The metadata is still written,
         // now with the off-chain source, but there is no copy and no pin.
         return ContenthashLookup::Found{ResolvedContenthash::ipfs(c.old_root), ContenthashResolution::ccip_read};
       },
       {},
       1,
       {kPass, kChecking, "INFO Following: a.eth is already up to date"},
       {R"(files/write /tarvion-cache/a.eth/contenthash {"contenthash":{"protocol":"ipfs","target":"{old}"},)"
        R"("resolution":"ccip-read"} -> 200)"}},
      {"new IPNS content, resolved again for the pin",
       [](const Cids&) -> Result<ContenthashLookup> {
         // The log names the IPNS name, not the CID behind it. The node is asked for that CID
         // twice, once before the copy and once before the pin.
         return ContenthashLookup::Found{ResolvedContenthash::ipns(kIpnsName), ContenthashResolution::onchain};
       },
       {},
       1,
       {kPass, kChecking, fmt::format("INFO Following: updating a.eth to {}", kIpnsName)},
       {fmt::format(R"(files/write /tarvion-cache/a.eth/contenthash {{"contenthash":{{"protocol":"ipns",)"
                    R"("target":"{}"}},"resolution":"onchain"}} -> 200)",
                    kIpnsName),
        fmt::format("name/resolve /ipns/{} -> 200", kIpnsName), kCopyFresh + "200",
        fmt::format("name/resolve /ipns/{} -> 200", kIpnsName), kPinFresh + "200"}},
      {"no record",
       [](const Cids&) -> Result<ContenthashLookup> { return ContenthashLookup::NotFound{}; },
       {},
       1,
       {kPass, kChecking, "WARN Following: could not resolve contenthash for a.eth"},
       {}},
      {"another codec",
       [](const Cids&) -> Result<ContenthashLookup> { return ContenthashLookup::Unsupported{0x1b}; },
       {},
       1,
       {kPass, kChecking, "WARN Following: could not resolve contenthash for a.eth"},
       {}},
      {"malformed record",
       [](const Cids&) -> Result<ContenthashLookup> {
         // Ends like a missing record or an unsupported codec: the same warning, no reason given
         // and no write to the node.
         return ContenthashLookup::Malformed{"payload is not valid CID data"};
       },
       {},
       1,
       {kPass, kChecking, "WARN Following: could not resolve contenthash for a.eth"},
       {}},
      {"lookup error",
       [](const Cids&) -> Result<ContenthashLookup> {
         // Only the outer context reaches the warning; the inner "Connection refused" is not part
         // of the expected line.
         return tl::unexpected(Report("Connection refused").context("Failed to resolve ENS resolver address"));
       },
       {},
       1,
       {kPass, kChecking,
        "WARN Following: failed to resolve contenthash for a.eth: Failed to resolve ENS resolver address"},
       {}},
      {"metadata write fails, the snapshot and pin go on",
       found_fresh,
       {fault("files/write", kMetadataPath)},
       1,
       {kPass, kChecking,
        "WARN Following: failed to write contenthash metadata for a.eth: Failed to write contenthash metadata "
        "(status 500 Internal Server Error): boom",
        "INFO Following: updating a.eth to {fresh}"},
       {kWriteFresh + "500", kCopyFresh + "200", kPinFresh + "200"}},
      {"snapshot copy fails, no pin",
       found_fresh,
       {fault("files/cp", std::nullopt)},
       1,
       {kPass, kChecking,
        "WARN Following: failed to update MFS cache for a.eth: MFS copy failed with status 500 Internal Server Error"},
       {kWriteFresh + "200", kCopyFresh + "500"}},
      {"pin fails, and is not tried again",
       found_fresh,
       {fault("pin/add", std::nullopt)},
       2,
       {kPass, kChecking, "INFO Following: updating a.eth to {fresh}",
        "WARN Following: failed to pin new content for a.eth: Pin failed with status 500 Internal Server Error", kPass,
        kChecking, "INFO Following: a.eth is already up to date"},
       {kWriteFresh + "200", kCopyFresh + "200", kPinFresh + "500", kWriteFresh + "200"}},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KuboTestNode node;
    // The file contents differ, so the two directories get different CIDs.
    const Cids cids{node.add_directory({{"index.html", "old"}}), node.add_directory({{"index.html", "fresh"}})};
    node.mfs_cp("/ipfs/" + cids.old_root, "/tarvion-cache/a.eth/1700000000");
    // This file is what makes the site a followed one.
    node.mfs_write("/tarvion-cache/a.eth/autoseed", "true");
    // Lets the IPNS case end at the same fresh content as the direct IPFS cases.
    node.set_ipns(kIpnsName, "/ipfs/" + cids.fresh_root);
    // The expected calls must start with the loop's own, not with those of the set-up.
    node.clear_log();
    // Injected last, so that no fault can hit the set-up.
    for (const auto& f : c.faults) node.inject(f);

    auto names = std::make_shared<std::vector<std::string>>();
    LoopScript script;
    script.sleeps = c.passes;
    // Taken before the loop starts, and t1 after it ends, so the name of a snapshot made in
    // between falls into the range that step_calls accepts.
    const auto t0 = unix_now();
    const auto run_result = run_loop(state_at(node.base_url(), 1),
                                     fake_lookup([&](const std::string&) { return c.lookup(cids); }, names), script);
    const auto t1 = unix_now();

    std::vector<std::string> lines;
    for (const auto& event : run_result.events) {
      // Start lines and sleeps are the same for each case and are checked by the tests above.
      if (event.starts_with("sleep ") || event.find("Helios") != std::string::npos) continue;
      std::string line = event;
      for (auto at = line.find(cids.fresh_root); at != std::string::npos; at = line.find(cids.fresh_root))
        line.replace(at, cids.fresh_root.size(), "{fresh}");
      lines.push_back(line);
    }
    EXPECT_EQ(joined(lines), joined(c.lines));
    EXPECT_EQ(joined(step_calls(node, cids, t0, t1)), joined(c.calls));
    // One lookup per pass, even when the one before it led to a failure: two passes give {"a.eth",
    // "a.eth"}.
    EXPECT_EQ(*names, std::vector<std::string>(c.passes, "a.eth"));
    // Following never records an access.
    EXPECT_TRUE(node.mfs_ls("/tarvion-cache/a.eth/snapshot-access").empty());
  }
}

TEST_F(Following, VisitsFollowedSitesInListOrder) {
  KuboTestNode node;
  const std::string root = node.add_directory({{"index.html", "x"}});
  // Created out of alphabetical order, so the expected a.eth before b.eth cannot come from the
  // order of creation.
  for (const char* site : {"b.eth", "a.eth", "c.eth"}) {
    node.mfs_cp("/ipfs/" + root, fmt::format("/tarvion-cache/{}/1", site));
  }
  node.mfs_write("/tarvion-cache/b.eth/autoseed", "true");
  // A trailing newline must not stop the flag from counting as true, while the "no" of c.eth
  // leaves that site out.
  node.mfs_write("/tarvion-cache/a.eth/autoseed", "true\n");
  node.mfs_write("/tarvion-cache/c.eth/autoseed", "no");
  // Followed, but without a snapshot: not a cached site.
  node.mfs_write("/tarvion-cache/d.eth/autoseed", "true");

  auto names = std::make_shared<std::vector<std::string>>();
  const auto run_result =
      run_loop(state_at(node.base_url(), 1),
               fake_lookup([](const std::string&) { return ContenthashLookup::NotFound{}; }, names), LoopScript{});
  // Neither c.eth nor d.eth is asked for, and the missing record of a.eth does not keep b.eth from
  // its turn.
  EXPECT_EQ(*names, (std::vector<std::string>{"a.eth", "b.eth"}));
  EXPECT_EQ(joined(run_result.events),
            joined({"INFO Following: waiting for Helios to finish syncing...",
                    "INFO Following: Helios synced, starting background loop",
                    "INFO Following: checking for updates on followed domains", "INFO Following: checking a.eth",
                    "WARN Following: could not resolve contenthash for a.eth", "INFO Following: checking b.eth",
                    "WARN Following: could not resolve contenthash for b.eth", "sleep 60"}));
}

// ----------------------------------------------------------------------------
// End to end: the shipped lookup against the dev chain, light client off
// ----------------------------------------------------------------------------

TEST_F(Following, FollowsANameOnTheDevChain) {
  test::DevChain chain;
  KuboTestNode node;
  const std::string old_root = node.add_directory({{"index.html", "v1"}});
  // Differs from the old root, so the first pass has something to update.
  const std::string new_root = node.add_directory({{"index.html", "v2"}, {"app.js", "2"}});
  node.mfs_cp("/ipfs/" + old_root, "/tarvion-cache/site.eth/1700000000");
  node.mfs_write("/tarvion-cache/site.eth/autoseed", "true");

  const eth::Address resolver = chain.public_resolver();
  chain.set_ens_resolver("site.eth", resolver);
  const auto cid = cid::parse(new_root);
  ASSERT_TRUE(cid) << cid.error().alternate();
  // The stored record is these two bytes followed by the CID in binary form, not as text. The
  // lookup has to turn it back into the text of new_root for the checks below to hold.
  eth::Bytes record = {0xe3, 0x01};
  const eth::Bytes cid_bytes = cid->to_bytes();
  record.insert(record.end(), cid_bytes.begin(), cid_bytes.end());
  chain.transact(resolver, "setContenthash(bytes32,bytes)",
                 {eth::abi::Value::fixed(eth::namehash("site.eth")), eth::abi::Value(record)});

  auto state = state_at(node.base_url(), 1);
  // Sends the name lookups to the dev chain, over the HTTP client that the node calls already use.
  state.names.provider = std::make_shared<eth::Provider>(state.node.http_client, chain.url());
  // Confirms the precondition of this run: with the light client off there is no restart callback
  // for the lookup to use.
  ASSERT_FALSE(state.names.request_light_client_restart);
  node.clear_log();

  LoopScript script;
  // The first pass finds the new root and stores it; the second must recognise its own snapshot
  // and leave it alone.
  script.sleeps = 2;
  // The shipped lookup stays in place; run_loop swaps only the sleep.
  const auto run_result = run_loop(state, ipfs::shipped_hooks(), script);

  EXPECT_EQ(joined(run_result.events),
            joined({"INFO Following: waiting for Helios to finish syncing...",
                    "INFO Following: Helios synced, starting background loop",
                    "INFO Following: checking for updates on followed domains", "INFO Following: checking site.eth",
                    "INFO Following: updating site.eth to " + new_root, "sleep 60",
                    "INFO Following: checking for updates on followed domains", "INFO Following: checking site.eth",
                    "INFO Following: site.eth is already up to date", "sleep 60"}));
  EXPECT_EQ(node.mfs_read("/tarvion-cache/site.eth/contenthash"),
            R"({"contenthash":{"protocol":"ipfs","target":")" + new_root + R"("},"resolution":"onchain"})");
  // A copy, so that begin() and end() below belong to the same object.
  const auto pins = node.state()["pins"];
  EXPECT_NE(std::find(pins.begin(), pins.end(), new_root), pins.end()) << pins.dump();
  // Two passes but one pin, which shows that the second pass did not repeat the work.
  EXPECT_EQ(node.calls("pin/add").size(), 1u);
  const auto snapshots = node.mfs_ls("/tarvion-cache/site.eth");
  // The directory also holds contenthash and autoseed, so snapshots are told apart by their
  // leading digit. The cast matters because isdigit is undefined for negative char values.
  const auto is_snapshot = [](const std::string& n) {
    return !n.empty() && std::isdigit(static_cast<unsigned char>(n[0]));
  };
  // The old snapshot is kept beside the new one.
  EXPECT_EQ(std::count_if(snapshots.begin(), snapshots.end(), is_snapshot), 2);
}

}  // namespace
