// The light client against the loopback beacon peer serving the mainnet Capella
// fixtures, with the clock set to the fixtures' slots, and stand-in checkpoint-sync
// providers over HTTPS on loopback.

#include "eth/bytes.hpp"
#include "light_client/beacon_json.hpp"
#include "light_client/checkpoint_sources.hpp"
#include "light_client/client.hpp"
#include "light_client/rpc_server.hpp"
#include "light_client/store_file.hpp"
#include "platform/log.hpp"
#include "support/chain_fixture_peers.hpp"
#include "support/checkpoint_providers.hpp"
#include "support/rpc_call.hpp"
#include "support/temp_dir.hpp"

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

using namespace tarvion;
namespace lc = tarvion::light_client;
using test::BeaconFixturePeer;
using test::ExecutionFixturePeer;
using namespace std::chrono_literals;

namespace {

// One complete set-up per test: a runtime, a beacon and an execution peer on loopback, and a fresh
// data directory. Tests derive options(), change them if needed, build() a client and then either
// wait for it to sync or serve() it over RPC. They call shutdown() before the fixture goes away.
struct Fixture {
  // Declared first so that it is destroyed last: the peers and servers below run on its executor.
  rt::Runtime runtime{2};
  std::unique_ptr<BeaconFixturePeer> beacon;
  std::unique_ptr<ExecutionFixturePeer> execution;
  test::TempDir dir;

  Fixture() {
    // The runtime is started before the peers are made on its executor.
    runtime.start();
    beacon = std::make_unique<BeaconFixturePeer>(runtime.executor());
    execution = std::make_unique<ExecutionFixturePeer>(runtime.executor());
  }
  // Servers are stopped while the runtime can still carry out the waiting, and the peers go before
  // the runtime they run on.
  ~Fixture() {
    stop_servers();
    beacon.reset();
    execution.reset();
  }

  // By default the fixtures' own bootstrap root is the configured checkpoint. Passing nullopt
  // leaves the client to its stored store, its built-in checkpoint or the agreement of sources.
  lc::Options options(std::optional<std::string> checkpoint = BeaconFixturePeer::bootstrap_root(),
                      std::int64_t now = BeaconFixturePeer::fixture_now()) const {
    lc::Options o;
    // The trailing slash checks that request paths are joined properly to an endpoint written this
    // way.
    o.consensus_url = beacon->url() + "/";
    o.execution_url = execution->url();
    o.data_dir = dir.path();
    o.network = lc::NetworkConfig::mainnet();
    o.checkpoint = std::move(checkpoint);
    // The clock stands still at the given second, so slots named in messages and the age of a
    // checkpoint do not depend on how long the test runs.
    o.now_unix = [now] { return now; };
    o.reask_delay = 100ms;
    return o;
  }

  // With the beacon peer as the user's endpoint and the given providers as sources,
  // reached under a policy that admits loopback.
  lc::Options with_sources(lc::Options o, std::vector<std::string> providers) const {
    // The endpoint counts as a source beside the providers: five providers make six sources, and
    // an empty list leaves one.
    o.consensus_endpoints = {beacon->url()};
    o.checkpoint_providers = std::move(providers);
    o.source_policy.allow_local_providers = true;
    return o;
  }

  // Port 0 lets the system choose a free port, and the returned address carries the one chosen.
  // The handle is kept so that the destructor can stop the server. Serving before the client has
  // synced is allowed, and tests use it to read the refusals.
  std::string serve(const std::shared_ptr<lc::Client>& client) {
    auto server = test::run(runtime, lc::start_rpc_server(client, {boost::asio::ip::make_address("127.0.0.1"), 0}));
    EXPECT_TRUE(server) << server.error().alternate();
    servers.push_back(*server);
    return fmt::format("http://127.0.0.1:{}", (*server)->local_endpoint().port());
  }

  std::vector<std::shared_ptr<lc::RpcServer>> servers;

  void stop_servers() {
    // A server that was already stopped answers stop() with an error, which is of no interest
    // here. Waiting for stopped() makes sure that nothing of it is still running when the handles
    // are dropped.
    for (auto& s : servers) {
      (void)s->stop();
      test::run(runtime, s->stopped());
    }
    servers.clear();
  }

  std::filesystem::path store_file() const { return dir.path() / "light_client" / "store.json"; }

  // Returns without waiting for the sync, so a test can change the peers' answers or read refusals
  // while the client is still trying.
  std::shared_ptr<lc::Client> build(lc::Options o) {
    auto client = lc::build(runtime.executor(), std::move(o));
    EXPECT_TRUE(client) << client.error().alternate();
    return *client;
  }

  // Running into the limit becomes an error of its own; otherwise the client's own result is
  // passed on. The tests that expect no sync use a limit of one second and accept either kind of
  // failure.
  Status wait_synced(const std::shared_ptr<lc::Client>& client, std::chrono::seconds limit = 60s) {
    auto done = test::run(runtime, rt::with_timeout(client->wait_synced(), limit));
    if (!done) return fail("wait_synced did not complete in time");
    return *done;
  }

  // Waits for the shutdown to finish, so the store file and the peer's request list can be read
  // afterwards without the client changing them.
  void shutdown(const std::shared_ptr<lc::Client>& client) { test::run(runtime, client->shutdown()); }

  // The roots whose bootstrap was asked for, in the order of the requests and with repeats, so
  // tests can tell which checkpoints the client was ready to start from.
  std::vector<std::string> bootstrap_requests() const {
    std::vector<std::string> out;
    for (const auto& r : beacon->requests()) {
      const auto at = r.find("/light_client/bootstrap/");
      // 24 is the length of "/light_client/bootstrap/", so what is left is the root itself.
      if (at != std::string::npos) out.push_back(r.substr(at + 24));
    }
    return out;
  }
};

// The checkpoint tried first when none is configured or stored; the beacon peer does not serve its
// bootstrap unless a test sets one.
constexpr const char* kBuiltInRoot = "0x9b41a80f58c52068a00e8535b8d6704769c7577a5fd506af5e0c018687991d55";
// Two made-up roots that belong to no fixture. Two different ones are needed where sources
// contradict each other as well as the true root.
constexpr const char* kForgedRoot = "0x4242424242424242424242424242424242424242424242424242424242424242";
constexpr const char* kOtherForgedRoot = "0x5353535353535353535353535353535353535353535353535353535353535353";

// Waits until `text` is logged (slow builds need longer than fast ones).
bool wait_logged(const log::Capture& capture, std::string_view text, std::chrono::seconds limit = 60s) {
  // A steady clock keeps the limit right if the system time is changed. The text is looked up once
  // more at the end, so a line logged during the last sleep still counts.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!capture.contains(text) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  return capture.contains(text);
}

std::vector<std::string> saved_checkpoints(const log::Capture& capture) {
  std::vector<std::string> out;
  for (const auto& m : capture.messages(log::Level::info, lc::kLogTarget)) {
    // 24 is the length of the prefix, which leaves the bare root for comparison. The order is that
    // of saving, so the last entry is the newest checkpoint.
    if (m.starts_with("saved checkpoint to DB: ")) out.push_back(m.substr(24));
  }
  return out;
}

}  // namespace

TEST(LightClient, SyncsFromAFreshDataDirectoryAndServesTheVerifiedHead) {
  Fixture f;
  // The capture starts before the client is built, so records from its very first steps are
  // included.
  log::Capture capture;
  auto client = f.build(f.options());
  ASSERT_TRUE(f.wait_synced(client)) << "synced";

  // The bootstrap root first, then the finalized root the updates reached.
  const auto saved = saved_checkpoints(capture);
  ASSERT_GE(saved.size(), 2u);
  EXPECT_EQ(saved.front(), BeaconFixturePeer::bootstrap_root());
  for (const auto& root : saved) {
    EXPECT_EQ(root.size(), 66u);
    EXPECT_TRUE(root.starts_with("0x"));
  }
  // Different first and last roots show that finality moved on from the bootstrap and was saved
  // again.
  EXPECT_NE(saved.back(), saved.front());
  // The verified store itself is kept, private to the user, at the newest checkpoint.
  auto stored = lc::parse_store(test::read_text(f.store_file()), lc::NetworkConfig::mainnet());
  ASSERT_TRUE(stored) << stored.error().alternate();
  // The file and the log must name the same root: what is announced as saved is what a restart
  // would find.
  EXPECT_EQ(eth::to_hex_data(stored->store.finalized_block_root()), saved.back());
  EXPECT_TRUE(stored->store.is_next_sync_committee_known());
  // The store also remembers why it was trusted in the first place. A later run repeats this text
  // when it resumes.
  EXPECT_EQ(stored->anchor, "the configured checkpoint " + BeaconFixturePeer::bootstrap_root());
  struct stat st {};
  ASSERT_EQ(::stat(f.store_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(capture.contains("Light client anchored at slot 7069376 by the configured checkpoint " +
                               BeaconFixturePeer::bootstrap_root()));

  // Port 0 for the first start. The address actually bound is reused below to show that stopping
  // frees it.
  const boost::asio::ip::tcp::endpoint any_port{boost::asio::ip::make_address("127.0.0.1"), 0};
  auto server = test::run(f.runtime, lc::start_rpc_server(client, any_port));
  ASSERT_TRUE(server) << server.error().alternate();
  const auto bound = (*server)->local_endpoint();
  const auto url = fmt::format("http://127.0.0.1:{}", bound.port());
  EXPECT_EQ(test::call_rpc(f.runtime, url, "eth_blockNumber")["result"],
            fmt::format("0x{:x}", BeaconFixturePeer::kHeadBlockNumber));
  EXPECT_EQ(test::call_rpc(f.runtime, url, "eth_chainId")["result"], "0x1");

  // Shut down while the server handle lives; the server stops and frees its address.
  f.shutdown(client);
  EXPECT_TRUE(test::run(f.runtime, client->wait_synced()));  // it did sync
  ASSERT_TRUE((*server)->stop());
  test::run(f.runtime, (*server)->stopped());
  // The second stop must be reported as an error, which lets a caller tell that it was not the one
  // who stopped the server.
  const auto again = (*server)->stop();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "server already stopped");
  // Binding the same address again succeeds only if the first server has really let go of it. The
  // client has been shut down by now, which does not keep a server from starting.
  auto rebound = test::run(f.runtime, lc::start_rpc_server(client, bound));
  ASSERT_TRUE(rebound) << rebound.error().alternate();
  ASSERT_TRUE((*rebound)->stop());
  test::run(f.runtime, (*rebound)->stopped());
}

TEST(LightClient, RestartsFromItsStoredStoreWhateverTheEndpointSaysOfItsBootstrap) {
  // The endpoint no longer serves the stored root's bootstrap (404, then a 500 as a
  // live beacon node answers for roots it does not hold): the client resumes from its
  // stored store with updates alone, and never asks for any root of the endpoint's.
  Fixture f;
  // The first run exists to leave a verified store behind. It is shut down before the file is read
  // and before the second client uses the same directory.
  auto first = f.build(f.options());
  ASSERT_TRUE(f.wait_synced(first));
  f.shutdown(first);
  const auto stored_text = test::read_text(f.store_file());
  ASSERT_FALSE(stored_text.empty());

  f.beacon->serve_bootstrap(false);
  // Both ways of asking the endpoint for its finalized root now give a forged one, so a client
  // that consulted either could be caught by the root turning up in its log.
  f.beacon->report_finalized_root(kForgedRoot);
  f.beacon->report_finality(BeaconFixturePeer::finality_epoch(), kForgedRoot);
  for (const unsigned status : {404u, 500u}) {
    SCOPED_TRACE(status);
    f.beacon->unserved_bootstrap_status(status);
    // The peer keeps its requests across both rounds. Starting from this count limits the checks
    // to the client built in this round.
    const std::size_t seen_before = f.beacon->requests().size();
    log::Capture capture;
    // No configured checkpoint and no providers: the endpoint alone is too few for an agreement,
    // so syncing is possible just from the stored store.
    auto again = f.build(f.with_sources(f.options(std::nullopt), {}));
    ASSERT_TRUE(f.wait_synced(again));
    const auto url = f.serve(again);
    EXPECT_EQ(test::call_rpc(f.runtime, url, "eth_blockNumber")["result"],
              fmt::format("0x{:x}", BeaconFixturePeer::kHeadBlockNumber));
    f.shutdown(again);
    const auto seen = f.beacon->requests();
    for (std::size_t i = seen_before; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].find("/bootstrap/"), std::string::npos) << seen[i];
      EXPECT_EQ(seen[i].find("/headers/finalized"), std::string::npos) << seen[i];
      EXPECT_EQ(seen[i].find("finality_checkpoints"), std::string::npos) << seen[i];
    }
    // Slot 7109344 is where the first run's finality ended, not the bootstrap's 7069376. The
    // reason given for trust still goes back to the checkpoint first configured.
    EXPECT_TRUE(
        capture.contains("Light client anchored at slot 7109344 by its stored store (first anchored by "
                         "the configured checkpoint " +
                         BeaconFixturePeer::bootstrap_root() + ")"));
    EXPECT_FALSE(capture.contains(kForgedRoot));
    // A 404 or 500 for the bootstrap must not even cause a warning, because it is not asked for.
    EXPECT_TRUE(capture.messages(log::Level::warn, lc::kLogTarget).empty());
    auto stored = lc::parse_store(test::read_text(f.store_file()), lc::NetworkConfig::mainnet());
    ASSERT_TRUE(stored);
    EXPECT_EQ(eth::to_hex_data(stored->store.finalized_block_root()), BeaconFixturePeer::finality_root());
  }
}

TEST(LightClient, FreshInstallAnchorsOnTheRootItsSourcesAgreeOnAndNamesTheLiar) {
  // Six sources: the user's endpoint and five providers; one provider names a forged root
  // for a newer epoch. The built-in checkpoint is years old and not served.
  Fixture f;
  test::StandInProviders providers;
  const std::vector<std::string> names = {"alpha", "bravo", "charlie", "delta", "echo"};
  std::vector<std::string> urls;
  for (const auto& n : names) {
    providers.answer(n, BeaconFixturePeer::bootstrap_epoch(), BeaconFixturePeer::bootstrap_root());
    urls.push_back(providers.url(n));
  }
  // Replaces the honest answer set in the loop. The newer epoch is named by one source, fewer than
  // the three needed, so it cannot win by being newer.
  providers.answer("echo", BeaconFixturePeer::bootstrap_epoch() + 1, kForgedRoot);
  log::Capture capture;
  auto client = f.build(f.with_sources(f.options(std::nullopt), urls));
  ASSERT_TRUE(f.wait_synced(client));
  const auto url = f.serve(client);
  EXPECT_EQ(test::call_rpc(f.runtime, url, "eth_blockNumber")["result"],
            fmt::format("0x{:x}", BeaconFixturePeer::kHeadBlockNumber));
  f.shutdown(client);

  // The built-in checkpoint is tried first. Since it is not served, the sources are consulted, and
  // the second request is for the root they agree on. The forged root is not requested at all.
  EXPECT_EQ(f.bootstrap_requests(), (std::vector<std::string>{kBuiltInRoot, BeaconFixturePeer::bootstrap_root()}));
  for (const auto& r : f.beacon->requests()) EXPECT_EQ(r.find("/headers/finalized"), std::string::npos) << r;
  // Supporters are listed with the user's endpoint first and the providers in their configured
  // order. The last provider is missing from the list but still counts in the total of six.
  const std::string agreed =
      fmt::format("agreement of 5 of 6 sources ({}, {}, {}, {}, {}) on epoch {}", f.beacon->url(), urls[0], urls[1],
                  urls[2], urls[3], BeaconFixturePeer::bootstrap_epoch());
  EXPECT_TRUE(capture.contains("Light client anchored at slot 7069376 by " + agreed));
  // The dissenting source is named with its root and epoch, so the user can see which provider to
  // distrust.
  EXPECT_TRUE(capture.contains(fmt::format("Checkpoint source {} names root {} for epoch {}, not the agreed checkpoint",
                                           urls[4], kForgedRoot, BeaconFixturePeer::bootstrap_epoch() + 1)));
  EXPECT_FALSE(capture.contains("trust now rests on"));
  auto stored = lc::parse_store(test::read_text(f.store_file()), lc::NetworkConfig::mainnet());
  ASSERT_TRUE(stored);
  // The agreement is written into the store word for word, so a restart can still say what its
  // trust was based on.
  EXPECT_EQ(stored->anchor, agreed);
}

TEST(LightClient, WithoutAgreementNothingIsServedAndTheClientTriesAgain) {
  Fixture f;
  test::StandInProviders providers;
  const std::vector<std::string> names = {"alpha", "bravo", "charlie", "delta", "echo"};
  std::vector<std::string> urls;
  for (const auto& n : names) {
    providers.fail_with(n, 503);
    urls.push_back(providers.url(n));
  }
  // Replaces the failure set for this provider in the loop. With the user's endpoint that makes
  // two answers out of six, one short of the three needed.
  providers.answer("alpha", BeaconFixturePeer::bootstrap_epoch(), BeaconFixturePeer::bootstrap_root());
  log::Capture capture;
  auto client = f.build(f.with_sources(f.options(std::nullopt), urls));
  const auto url = f.serve(client);
  const auto refusal = [&] {
    return test::call_rpc(f.runtime, url, "eth_blockNumber")["error"]["message"].get<std::string>();
  };
  // eth_call goes through the execution side, while eth_blockNumber needs the head alone. Both
  // must refuse with the same reason, so no path gets round the missing checkpoint.
  const auto call_refusal = [&] {
    const nlohmann::ordered_json call = {{"to", ExecutionFixturePeer::kContract}, {"data", "0x"}};
    return test::call_rpc(f.runtime, url, "eth_call", {call, "latest"})["error"]["message"].get<std::string>();
  };

  // Two of six answer.
  ASSERT_TRUE(wait_logged(capture, "Light client bootstrap failed: no trusted checkpoint: 2 of 6 sources answered"));
  EXPECT_EQ(refusal(), "no trusted checkpoint: 2 of 6 sources answered");
  EXPECT_EQ(call_refusal(), "no trusted checkpoint: 2 of 6 sources answered");
  EXPECT_TRUE(capture.contains(fmt::format("Checkpoint source {}: no answer (HTTP 503", urls[1])));

  // Three name the fixtures' root, two name two other roots for the same epoch.
  providers.answer("bravo", BeaconFixturePeer::bootstrap_epoch(), BeaconFixturePeer::bootstrap_root());
  // Five of six sources answer now, as "echo" still fails. Three for the true root would be
  // enough, but two others contradict it for the same epoch, and that blocks the decision.
  providers.answer("charlie", BeaconFixturePeer::bootstrap_epoch(), kForgedRoot);
  providers.answer("delta", BeaconFixturePeer::bootstrap_epoch(), kOtherForgedRoot);
  const std::string disagree =
      fmt::format("sources disagree on the finalized checkpoint of epoch {}: ", BeaconFixturePeer::bootstrap_epoch());
  ASSERT_TRUE(wait_logged(capture, "Light client bootstrap failed: " + disagree));
  // The message has to show who said what: the roots together with the sources that named them, so
  // the user can judge the disagreement.
  const auto message = refusal();
  EXPECT_TRUE(message.starts_with(disagree)) << message;
  EXPECT_NE(message.find(fmt::format("{} ({})", kForgedRoot, urls[2])), std::string::npos) << message;
  EXPECT_NE(message.find(fmt::format("{} ({})", kOtherForgedRoot, urls[3])), std::string::npos) << message;
  EXPECT_NE(message.find(
                fmt::format("{} ({}, {}, {})", BeaconFixturePeer::bootstrap_root(), f.beacon->url(), urls[0], urls[1])),
            std::string::npos)
      << message;
  EXPECT_TRUE(call_refusal().starts_with(disagree));
  EXPECT_FALSE(f.wait_synced(client, 1s));
  // Although three sources named the true root, its bootstrap was not requested. The disagreement
  // stops the client before it asks the endpoint for anything.
  const auto tried = f.bootstrap_requests();
  EXPECT_EQ(std::count(tried.begin(), tried.end(), BeaconFixturePeer::bootstrap_root()), 0);

  // The liars correct themselves: the client anchors at its next attempt.
  providers.answer("charlie", BeaconFixturePeer::bootstrap_epoch(), BeaconFixturePeer::bootstrap_root());
  providers.answer("delta", BeaconFixturePeer::bootstrap_epoch(), BeaconFixturePeer::bootstrap_root());
  // The longer limit leaves room for the back-off that has built up during the failed attempts.
  ASSERT_TRUE(f.wait_synced(client, 90s));
  EXPECT_EQ(test::call_rpc(f.runtime, url, "eth_blockNumber")["result"],
            fmt::format("0x{:x}", BeaconFixturePeer::kHeadBlockNumber));
  // "echo" has been failing throughout, so the agreement is by five of six. The same client
  // recovers without being rebuilt.
  EXPECT_TRUE(capture.contains("Light client anchored at slot 7069376 by agreement of 5 of 6 sources"));
  f.shutdown(client);
}

TEST(LightClient, OwnNodeAloneIsOneSourceUnlessTheConfigurationTrustsItAlone) {
  struct Case {
    const char* name;
    bool trust_alone;
  };
  for (const Case c : {Case{"agreement", false}, Case{"trusted alone", true}}) {
    SCOPED_TRACE(c.name);
    Fixture f;
    log::Capture capture;
    // With no providers the endpoint is the single source in both cases. The only difference
    // between them is the trusted_source option.
    auto o = f.with_sources(f.options(std::nullopt), {});
    if (c.trust_alone) o.trusted_source = f.beacon->url();
    auto client = f.build(o);
    if (c.trust_alone) {
      ASSERT_TRUE(f.wait_synced(client));
      EXPECT_TRUE(capture.contains(
          fmt::format("Light client anchored at slot 7069376 by the trusted source {} alone", f.beacon->url())));
    } else {
      // One of one sources is still short of three: the number needed does not shrink with the
      // number configured.
      ASSERT_TRUE(
          wait_logged(capture, "Light client bootstrap failed: no trusted checkpoint: 1 of 1 sources answered"));
      EXPECT_FALSE(f.wait_synced(client, 1s));
    }
    f.shutdown(client);
  }
}

TEST(LightClient, HeadersFromTheFutureAreRefused) {
  const auto net = lc::NetworkConfig::mainnet();
  struct Case {
    const char* name;
    std::int64_t now;
    const char* logged;
  };
  // The first clock stands at slot 7069376 - 100 = 7069276, so even the bootstrap lies ahead. The
  // second stands at 7109431 - 3 = 7109428: the bootstrap is long past and accepted, but the
  // update signed three slots later is not.
  const Case cases[] = {
      // The clock is before the bootstrap's slot: the bootstrap is refused, nothing syncs.
      {"bootstrap", static_cast<std::int64_t>(net.time_at_slot(7069376 - 100)), "ahead of the clock (slot 7069276)"},
      // The finality and optimistic updates were signed after the clock's slot.
      {"finality update", static_cast<std::int64_t>(net.time_at_slot(7109431 - 3)),
       "Finality update not applied: Failed to process light client finality update: update signed at slot 7109431 "
       "lies ahead of the clock (slot 7109428)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    log::Capture capture;
    auto client = f.build(f.options(BeaconFixturePeer::bootstrap_root(), c.now));
    const auto url = f.serve(client);
    ASSERT_TRUE(wait_logged(capture, c.logged));
    EXPECT_FALSE(f.wait_synced(client, 1s));
    const std::string message = test::call_rpc(f.runtime, url, "eth_blockNumber")["error"]["message"];
    // The refusal over RPC is the same kind in both cases, whether the client has no store at all
    // or one that cannot reach the head.
    EXPECT_TRUE(message.starts_with("out of sync: ")) << message;
    f.shutdown(client);
  }
}

TEST(LightClient, StoreOlderThanTheWindowIsWalkedForwardAndServesOnlyOnceTheSourcesConfirmIt) {
  // A network with 44-second slots: the fixtures' bootstrap slot is 20 days before the
  // clock, the fixtures' head a slot behind it. Signatures do not depend on slot length.
  auto slow = lc::NetworkConfig::mainnet();
  // The bootstrap and the head are 7109432 - 7069376 = 40056 slots apart. At 44 seconds that is
  // 1762464 seconds, about 20.4 days; the usual 12 seconds would give about 5.6 days.
  slow.seconds_per_slot = 44;
  const auto now = static_cast<std::int64_t>(slow.time_at_slot(7109432) + 4);
  // Guards the premise: with a shorter distance the stored store would not count as old and the
  // test would show nothing.
  ASSERT_GT(now - static_cast<std::int64_t>(slow.time_at_slot(7069376)), 20 * 86400);
  auto bootstrap = lc::beacon_json::parse_bootstrap(BeaconFixturePeer::bootstrap_body(), 512);
  ASSERT_TRUE(bootstrap);
  // A genuine store at the bootstrap, before any update. It is made for the same slow network the
  // client is given, so the times worked out from its slots agree.
  auto initial = lc::LightClientStore::initialize(slow, *eth::decode_hex_fixed<32>(BeaconFixturePeer::bootstrap_root()),
                                                  *bootstrap);
  ASSERT_TRUE(initial);

  struct Case {
    const char* name;
    std::string root;  // the sources' root for the finality update's epoch
    bool serves;
  };
  for (const Case& c :
       {Case{"same chain", BeaconFixturePeer::finality_root(), true}, Case{"another chain", kForgedRoot, false}}) {
    SCOPED_TRACE(c.name);
    Fixture f;
    std::filesystem::create_directories(f.store_file().parent_path());
    test::write_text(f.store_file(), lc::serialize_store(*initial, "the built-in checkpoint of an old release"));
    test::StandInProviders providers;
    std::vector<std::string> urls;
    for (const auto* n : {"alpha", "bravo", "charlie"}) {
      providers.answer(n, BeaconFixturePeer::finality_epoch(), c.root);
      urls.push_back(providers.url(n));
    }
    // The user's endpoint gives the same answer as the providers, so the four sources are
    // unanimous in both cases. What differs is whether they confirm the chain the stored store
    // leads to.
    f.beacon->report_finality(BeaconFixturePeer::finality_epoch(), c.root);
    log::Capture capture;
    auto o = f.with_sources(f.options(std::nullopt, now), urls);
    o.network = slow;
    auto client = f.build(o);
    const auto url = f.serve(client);
    if (c.serves) {
      ASSERT_TRUE(f.wait_synced(client));
      EXPECT_EQ(test::call_rpc(f.runtime, url, "eth_blockNumber")["result"],
                fmt::format("0x{:x}", BeaconFixturePeer::kHeadBlockNumber));
      // The anchor is at slot 7109344, the point reached by walking, and not where the stored
      // store began. Trust comes from the stored store together with the sources.
      EXPECT_TRUE(capture.contains(fmt::format(
          "Light client anchored at slot 7109344 by its stored store, confirmed by agreement of 4 of 4 sources ({}, "
          "{}, {}, {}) on epoch {}",
          f.beacon->url(), urls[0], urls[1], urls[2], BeaconFixturePeer::finality_epoch())));
      // A confirmed store needs no new start, so no bootstrap is requested.
      EXPECT_TRUE(f.bootstrap_requests().empty());
    } else {
      // The sources outvote the stored store, which is dropped. The client then turns to the
      // agreed checkpoint, but the endpoint has no bootstrap for the forged root, so nothing can
      // be anchored.
      ASSERT_TRUE(wait_logged(capture, "The stored store is set aside: sources disagree with the stored store: "));
      ASSERT_TRUE(wait_logged(capture, std::string("the consensus endpoint does not serve the bootstrap of the agreed "
                                                   "checkpoint ") +
                                           kForgedRoot));
      EXPECT_FALSE(f.wait_synced(client, 1s));
      const std::string message = test::call_rpc(f.runtime, url, "eth_blockNumber")["error"]["message"];
      EXPECT_FALSE(message.empty());
      EXPECT_FALSE(capture.contains("Light client anchored"));
    }
    // Logged in both cases: the walk comes first, and its result is what the sources are asked to
    // confirm.
    EXPECT_TRUE(capture.contains("The stored store at slot 7069376 is 20 days old: walking it forward"));
    f.shutdown(client);
  }
}

TEST(LightClient, ServedBootstrapThatFailsIsTheEndpointsFailureNeverAFallback) {
  // The trusted root's bootstrap is served but unusable; the endpoint's own finalized root
  // (the fixtures' root) would bootstrap and sync, and must never be asked for.
  struct Case {
    const char* name;
    std::string body;
    const char* error;
  };
  // The first body breaks off inside the JSON and cannot be read. The second reads well and fails
  // only when it is compared with the root that was asked for.
  const Case cases[] = {
      {"garbled", R"({"version":"capella","data":{"header":)", "served an unusable bootstrap for checkpoint "},
      // A genuine bootstrap, but of another block: it cannot match the trusted root.
      {"forged", BeaconFixturePeer::bootstrap_body(), "served a bootstrap for checkpoint "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // Bound to the configured root, so the endpoint counts as serving it. A root that is not
    // served may lead on to the sources; a bad reply must not.
    f.beacon->serve_bootstrap_body(kBuiltInRoot, c.body);
    log::Capture capture;
    auto client = f.build(f.options(kBuiltInRoot));
    // Two failed attempts, each retried with the back-off.
    EXPECT_TRUE(wait_logged(capture, "; retrying in 2s"));
    EXPECT_FALSE(f.wait_synced(client, 1s));
    f.shutdown(client);
    const auto tried = f.bootstrap_requests();
    ASSERT_GE(tried.size(), 2u);
    // Each attempt asks for the same root again, however often it fails.
    for (const auto& root : tried) EXPECT_EQ(root, kBuiltInRoot);
    for (const auto& r : f.beacon->requests()) EXPECT_EQ(r.find("/headers/finalized"), std::string::npos) << r;
    EXPECT_FALSE(capture.contains("No trusted checkpoint can be used"));
    const auto warnings = capture.messages(log::Level::warn, lc::kLogTarget);
    ASSERT_FALSE(warnings.empty());
    // The first warning is checked, because it shows the cause before any later attempt could hide
    // it. It names the endpoint as the one at fault and the checkpoint concerned.
    EXPECT_TRUE(warnings[0].starts_with(std::string("Light client bootstrap failed: the consensus endpoint ") +
                                        c.error + kBuiltInRoot))
        << warnings[0];
  }
}

TEST(LightClient, CheckpointBeyondTheWeakSubjectivityWindowIsNotTrusted) {
  Fixture f;
  log::Capture capture;
  // Thirty days after the fixtures' time. The bootstrap is still served and genuine, so age is the
  // only reason to refuse it.
  const std::int64_t month_later = BeaconFixturePeer::fixture_now() + 30 * 86400;
  auto client = f.build(f.options(BeaconFixturePeer::bootstrap_root(), month_later));
  const auto url = f.serve(client);
  // Too old, and with no sources to agree on another: nothing is trusted, nothing served.
  ASSERT_TRUE(wait_logged(capture, "Light client bootstrap failed: no trusted checkpoint: 0 of 0 sources answered"));
  EXPECT_TRUE(capture.contains("beyond the weak subjectivity window"));
  EXPECT_FALSE(f.wait_synced(client, 1s));
  EXPECT_EQ(test::call_rpc(f.runtime, url, "eth_blockNumber")["error"]["message"],
            "no trusted checkpoint: 0 of 0 sources answered");
  f.shutdown(client);
  // A client that was shut down before it synced gives waiters an error. One that had synced still
  // reports success, as the first test of this client shows.
  const auto after = test::run(f.runtime, client->wait_synced());
  ASSERT_FALSE(after);
  EXPECT_NE(after.error().message().find("shut down"), std::string::npos);
}

TEST(LightClient, TransientUpstreamFailuresAreRetried) {
  Fixture f;
  log::Capture capture;
  // Set before the client exists, so its first two requests meet the failure.
  f.beacon->fail_next(2);
  auto client = f.build(f.options());
  ASSERT_TRUE(f.wait_synced(client));
  f.shutdown(client);
  EXPECT_TRUE(capture.contains("retrying in 1s"));
}

TEST(LightClient, FailedUpdatesRequestStillFetchesThatRoundsFinalityAndOptimisticUpdates) {
  Fixture f;
  log::Capture capture;
  // Limited to the updates path, so the bootstrap succeeds and the failure falls into the sync
  // loop.
  f.beacon->fail_next(1, "/eth/v1/beacon/light_client/updates");
  auto client = f.build(f.options());
  ASSERT_TRUE(f.wait_synced(client));
  f.shutdown(client);
  const auto seen = f.beacon->requests();
  // The first updates request is the one that failed. The question mark ties the match to requests
  // that carry a query.
  const auto failed = std::find_if(seen.begin(), seen.end(),
                                   [](const std::string& r) { return r.find("/light_client/updates?") != r.npos; });
  // Must come before the indexing below. If no request matched, the distance is 0 and the test
  // stops here instead of reading past the end.
  ASSERT_GE(std::distance(failed, seen.end()), std::ptrdiff_t{3});
  // The two requests directly after the failed one belong to the same round: one failing request
  // does not cut the round short, though the round still counts as failed and is retried.
  EXPECT_NE(failed[1].find("/light_client/finality_update"), std::string::npos) << failed[1];
  EXPECT_NE(failed[2].find("/light_client/optimistic_update"), std::string::npos) << failed[2];
  EXPECT_TRUE(
      capture.contains("Light client sync failed: consensus endpoint answered HTTP 503 for light-client "
                       "updates; retrying in 1s"));
}

TEST(LightClient, BuildRefusesUnusableOptions) {
  Fixture f;
  struct Case {
    const char* name;
    std::function<void(lc::Options&)> edit;
    const char* error;
  };
  // Each case spoils one option and leaves the others usable, so the error can be put down to that
  // option. The execution URL has a host and a port but no scheme.
  const Case cases[] = {
      {"consensus scheme", [](lc::Options& o) { o.consensus_url = "ftp://127.0.0.1/consensus"; },
       "invalid consensus URL"},
      {"execution scheme", [](lc::Options& o) { o.execution_url = "127.0.0.1:8545"; }, "invalid execution URL"},
      {"checkpoint", [](lc::Options& o) { o.checkpoint = "0x1234"; }, "invalid trusted checkpoint"},
  };
  for (const auto& c : cases) {
    auto o = f.options();
    c.edit(o);
    auto built = lc::build(f.runtime.executor(), o);
    ASSERT_FALSE(built) << c.name;
    // Compared by prefix, as the text after it may describe the offending value.
    EXPECT_TRUE(built.error().message().starts_with(c.error)) << c.name << ": " << built.error().alternate();
  }
  auto file_in_the_way = f.options();
  test::write_text(f.dir.path() / "file", "x");
  // A regular file stands where the data directory should be, so the store's directory cannot be
  // created inside it. This fails in build() and not later when the first checkpoint is saved.
  file_in_the_way.data_dir = f.dir.path() / "file";
  auto built = lc::build(f.runtime.executor(), file_in_the_way);
  ASSERT_FALSE(built);
  EXPECT_TRUE(built.error().message().starts_with("Failed to create the light client store"));
}

TEST(LightClient, UnreadableStoreIsIgnoredWithAWarning) {
  auto other = lc::NetworkConfig::mainnet();
  // One flipped bit is enough to make it another network. The store is otherwise genuine, so just
  // the check for the network can refuse it.
  other.genesis_validators_root[0] ^= 1;
  auto bootstrap = lc::beacon_json::parse_bootstrap(BeaconFixturePeer::bootstrap_body(), 512);
  ASSERT_TRUE(bootstrap);
  auto foreign = lc::LightClientStore::initialize(
      other, *eth::decode_hex_fixed<32>(BeaconFixturePeer::bootstrap_root()), *bootstrap);
  ASSERT_TRUE(foreign);
  // 100000 nested arrays: a reader that recursed without a limit could run out of stack here
  // instead of returning an error.
  const std::string deep = R"({"format": )" + std::string(100000, '[') + std::string(100000, ']') + "}";
  struct Case {
    const char* name;
    std::string text;
    const char* why;
  };
  const Case cases[] = {
      {"truncated", R"({"format": 1, "finalized_header": )", "Failed to read the stored light client store"},
      {"deep", deep, "Failed to read the stored light client store"},
      {"another network", lc::serialize_store(*foreign, "x"), "the store belongs to another network"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    std::filesystem::create_directories(f.store_file().parent_path());
    test::write_text(f.store_file(), c.text);
    log::Capture capture;
    auto client = f.build(f.options());
    // An unusable store does not stop the client; it starts from the configured checkpoint as if
    // the directory were empty.
    ASSERT_TRUE(f.wait_synced(client));
    f.shutdown(client);
    EXPECT_TRUE(capture.contains("Ignoring the stored light client store"));
    EXPECT_TRUE(capture.contains(c.why));
    // Rewritten whole with this run's store.
    auto stored = lc::parse_store(test::read_text(f.store_file()), lc::NetworkConfig::mainnet());
    ASSERT_TRUE(stored) << stored.error().alternate();
    // The finality root proves that the file now holds this run's progress: none of the three
    // texts written above could have been read back like this.
    EXPECT_EQ(eth::to_hex_data(stored->store.finalized_block_root()), BeaconFixturePeer::finality_root());
  }
}

TEST(CheckpointAgreement, TheRuleTakesARootOnlyWhenNoSourceThatAnsweredNamesAnother) {
  const auto root = [](std::uint8_t b) {
    lc::Root r{};
    r.fill(b);
    return r;
  };
  // An answer from a source, with the root written as one repeated byte so that cases can refer to
  // it by a small number.
  const auto named = [&](const char* who, lc::Epoch epoch, std::uint8_t b) {
    return lc::SourceAnswer{who, lc::FinalizedCheckpoint{epoch, root(b)}};
  };
  // A source that could not be reached or failed. It counts in the total but not among those that
  // answered.
  const auto silent = [](const char* who) { return lc::SourceAnswer{who, tarvion::fail("HTTP 503")}; };
  const std::string r1 = eth::to_hex_data(root(1));
  const std::string r2 = eth::to_hex_data(root(2));
  struct Case {
    const char* name;
    std::vector<lc::SourceAnswer> answers;
    std::string expected;  // "epoch E root R by N" or the refusal
  };
  // At least three sources must name the same epoch, and the newest such epoch is taken. Within it
  // a single other root blocks the decision, as with four against one at epoch 10. Answers for
  // other epochs do not count as dissent: two for epoch 11 leave the three at epoch 10 valid. With
  // one at 9, one at 10 and two at 11, no epoch reaches three, though four sources answered.
  const Case cases[] = {
      {"three agree", {named("a", 10, 1), named("b", 10, 1), named("c", 10, 1)}, "10 " + r1 + " by 3"},
      {"two answered",
       {named("a", 10, 1), named("b", 10, 1), silent("c"), silent("d")},
       "no trusted checkpoint: 2 of 4 sources answered"},
      {"one dissent at the epoch",
       {named("a", 10, 1), named("b", 10, 1), named("c", 10, 1), named("d", 10, 1), named("e", 10, 2)},
       "sources disagree on the finalized checkpoint of epoch 10: " + r1 + " (a, b, c, d); " + r2 + " (e)"},
      {"a newer epoch named by fewer than three",
       {named("a", 10, 1), named("b", 10, 1), named("c", 10, 1), named("d", 11, 2), named("e", 11, 2)},
       "10 " + r1 + " by 3"},
      {"the newest epoch with three wins",
       {named("a", 10, 1), named("b", 11, 2), named("c", 11, 2), named("d", 11, 2)},
       "11 " + r2 + " by 3"},
      {"spread over epochs",
       {named("a", 9, 1), named("b", 10, 1), named("c", 11, 1), named("d", 11, 1)},
       "no trusted checkpoint: 4 of 4 sources answered, and no 3 of them name the same epoch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decided = lc::decide_agreement(c.answers);
    // A decision and a refusal are both turned into text, so one column of the table can hold
    // either.
    const std::string got = decided ? fmt::format("{} {} by {}", decided->checkpoint.epoch,
                                                  eth::to_hex_data(decided->checkpoint.root), decided->sources.size())
                                    : decided.error().message();
    EXPECT_EQ(got, c.expected);
  }
}

TEST(CheckpointAgreement, FinalityRepliesAreReadStrictly) {
  const std::string root = "0x" + std::string(64, 'a');
  // Writes the epoch as a JSON string, as the parser requires. The case with a bare number has to
  // spell out its body by hand.
  const auto reply = [](const std::string& epoch, const std::string& root_text) {
    return nlohmann::json{{"data", {{"finalized", {{"epoch", epoch}, {"root", root_text}}}}}}.dump();
  };
  struct Case {
    const char* name;
    std::string body;
    std::string expected;  // "E ROOT" or the error
  };
  // The errors tell apart a reply that is no JSON, one without the expected members and one whose
  // members have unusable values. "0x10" is refused because the epoch must be decimal, and a
  // number in place of a string counts as no epoch at all.
  const Case cases[] = {
      {"a checkpoint", reply("220918", root), "220918 " + root},
      {"no finality yet", reply("0", "0x" + std::string(64, '0')), "the source has no finalized checkpoint yet"},
      {"epoch as a number", R"({"data":{"finalized":{"epoch":5,"root":")" + root + R"("}}})",
       "the reply names no finalized epoch and root"},
      {"epoch not decimal", reply("0x10", root), "the finalized epoch is not a decimal number"},
      {"short root", reply("1", "0xabcd"), "the finalized root is not 32 bytes of hex"},
      {"not JSON", "<html>", "the reply is not JSON"},
      {"no data", R"({"finalized":{"epoch":"1"}})", "the reply names no finalized epoch and root"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = lc::parse_finality_checkpoints(c.body);
    EXPECT_EQ(read ? fmt::format("{} {}", read->epoch, eth::to_hex_data(read->root)) : read.error().message(),
              c.expected);
  }
}

namespace {

/// The process's peak resident set (VmHWM) in bytes.
std::uint64_t peak_rss() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The label is 6 characters long; stoull skips the blanks after it and stops at the unit. The
    // kernel gives the value in units of 1024 bytes, hence the factor. Without such a line the
    // result is 0.
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

}  // namespace

TEST(LightClient, HostileRepliesFailOnlyTheirRoundAndTheClientSyncsOnceTheyStop) {
  using Hostile = BeaconFixturePeer::Hostile;
  // Four bodies, each meant to exhaust the reader in its own way: by size, by nesting, by not
  // ending or by the number of values.
  const std::vector<Hostile> bodies = {Hostile::huge, Hostile::deep, Hostile::endless, Hostile::many_values};
  // The bootstrap's round, then the sync loop's updates.
  for (const std::string path : {"/eth/v1/beacon/light_client/bootstrap/", "/eth/v1/beacon/light_client/updates"}) {
    Fixture f;
    log::Capture capture;
    // Set before the client is built, so that its first requests to this path get the hostile
    // bodies.
    f.beacon->serve_hostile(bodies, path);
    auto client = f.build(f.options());
    // Counts the requests for this path so far. The peer's list is read anew on each call because
    // the client keeps adding to it.
    const auto asked = [&] {
      const auto seen = f.beacon->requests();
      return static_cast<std::size_t>(
          std::count_if(seen.begin(), seen.end(), [&](const std::string& r) { return r.find(path) != r.npos; }));
    };
    // Each hostile reply fails one round; the round after them is answered as usual.
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    while (asked() <= bodies.size() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
    // Four replies are hostile, so a fifth request shows that the client went on after each of
    // them.
    EXPECT_GT(asked(), bodies.size()) << path;
    ASSERT_TRUE(f.wait_synced(client, 90s)) << path;
    f.shutdown(client);
    // The stage decides the wording: a bad bootstrap fails the bootstrap round, and a bad updates
    // reply fails a round of the sync loop.
    const std::string failed =
        path.ends_with("/bootstrap/") ? "Light client bootstrap failed: " : "Light client sync failed: ";
    const auto warnings = capture.messages(log::Level::warn, lc::kLogTarget);
    // The limits are 8 * 1024 * 1024 bytes and 256 * 1024 values. Each cause must appear in a
    // warning of the right stage, in whatever order the rounds failed.
    for (const std::string cause : {"response body is larger than 8388608 bytes", "JSON nested deeper than 128 levels",
                                    "reply holds more than 262144 JSON values"}) {
      EXPECT_TRUE(std::any_of(
          warnings.begin(), warnings.end(),
          [&](const std::string& w) { return w.starts_with(failed) && w.find(cause) != std::string::npos; }))
          << path << ": no round failed with " << cause << "; warnings:\n"
          << fmt::format("{}", fmt::join(warnings, "\n"));
    }
    // Failed rounds must not end the sync loop for good.
    EXPECT_FALSE(capture.contains("Light client sync stopped"));
  }
  const auto peak = peak_rss();
  // The peak does not fall again once memory is freed, so one reading at the end covers both runs.
  // It is the whole process's figure, peers included, which is why the bound lies well above the 8
  // MiB allowed for one reply.
  EXPECT_LT(peak, 150u * 1024 * 1024);
  std::printf("peak RSS over both runs: %.1f MiB\n", static_cast<double>(peak) / (1024.0 * 1024.0));
}
