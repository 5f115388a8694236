// The light client against the loopback beacon peer serving the mainnet Capella
// fixtures, with the clock set to the fixtures' slots.

#include "light_client/client.hpp"
#include "light_client/rpc_server.hpp"
#include "platform/log.hpp"
#include "support/chain_fixture_peers.hpp"
#include "support/rpc_call.hpp"
#include "support/temp_dir.hpp"

#include <fmt/ranges.h>
#include <gtest/gtest.h>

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

struct Fixture {
  rt::Runtime runtime{2};
  std::unique_ptr<BeaconFixturePeer> beacon;
  std::unique_ptr<ExecutionFixturePeer> execution;
  test::TempDir dir;

  Fixture() {
    runtime.start();
    beacon = std::make_unique<BeaconFixturePeer>(runtime.executor());
    execution = std::make_unique<ExecutionFixturePeer>(runtime.executor());
  }
  ~Fixture() {
    beacon.reset();
    execution.reset();
  }

  lc::Options options(std::optional<std::string> checkpoint = BeaconFixturePeer::bootstrap_root(),
                      std::int64_t now = BeaconFixturePeer::fixture_now()) const {
    lc::Options o;
    o.consensus_url = beacon->url() + "/";
    o.execution_url = execution->url();
    o.data_dir = dir.path();
    o.network = lc::NetworkConfig::mainnet();
    o.checkpoint = std::move(checkpoint);
    o.now_unix = [now] { return now; };
    return o;
  }

  std::shared_ptr<lc::Client> build(lc::Options o) {
    auto client = lc::build(runtime.executor(), std::move(o));
    EXPECT_TRUE(client) << client.error().alternate();
    return *client;
  }

  Status wait_synced(const std::shared_ptr<lc::Client>& client, std::chrono::seconds limit = 60s) {
    auto done = test::run(runtime, rt::with_timeout(client->wait_synced(), limit));
    if (!done) return fail("wait_synced did not complete in time");
    return *done;
  }

  void shutdown(const std::shared_ptr<lc::Client>& client) { test::run(runtime, client->shutdown()); }

  std::vector<std::string> bootstrap_requests() const {
    std::vector<std::string> out;
    for (const auto& r : beacon->requests()) {
      const auto at = r.find("/light_client/bootstrap/");
      if (at != std::string::npos) out.push_back(r.substr(at + 24));
    }
    return out;
  }
};

constexpr const char* kBuiltInRoot = "0x9b41a80f58c52068a00e8535b8d6704769c7577a5fd506af5e0c018687991d55";
constexpr const char* kFallbackWarning = "No trusted checkpoint can be used (too old or no longer served): ";

// Waits until `text` is logged (slow builds need longer than fast ones).
bool wait_logged(const log::Capture& capture, std::string_view text, std::chrono::seconds limit = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!capture.contains(text) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  return capture.contains(text);
}

std::vector<std::string> saved_checkpoints(const log::Capture& capture) {
  std::vector<std::string> out;
  for (const auto& m : capture.messages(log::Level::info, lc::kLogTarget)) {
    if (m.starts_with("saved checkpoint to DB: ")) out.push_back(m.substr(24));
  }
  return out;
}

}  // namespace

TEST(LightClient, SyncsFromAFreshDataDirectoryAndServesTheVerifiedHead) {
  Fixture f;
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
  EXPECT_NE(saved.back(), saved.front());
  const auto stored = test::read_text(f.dir.path() / "light_client" / "checkpoints.json");
  EXPECT_NE(stored.find(saved.back()), std::string::npos);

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
  const auto again = (*server)->stop();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "server already stopped");
  auto rebound = test::run(f.runtime, lc::start_rpc_server(client, bound));
  ASSERT_TRUE(rebound) << rebound.error().alternate();
  ASSERT_TRUE((*rebound)->stop());
  test::run(f.runtime, (*rebound)->stopped());
}

TEST(LightClient, RestartsFromItsStoredCheckpoints) {
  Fixture f;
  auto first = f.build(f.options());
  ASSERT_TRUE(f.wait_synced(first));
  f.shutdown(first);
  const auto newest = f.bootstrap_requests();  // only the fixtures' root so far
  ASSERT_EQ(newest, std::vector<std::string>{BeaconFixturePeer::bootstrap_root()});

  // Restart with the built-in checkpoint: the stored ones are tried first, newest
  // first; the peer serves only the older bootstrap, so the newer roots fall through.
  log::Capture capture;
  auto second = f.build(f.options(std::nullopt));
  ASSERT_TRUE(f.wait_synced(second));
  f.shutdown(second);
  const auto tried = f.bootstrap_requests();
  ASSERT_GE(tried.size(), 3u);
  EXPECT_NE(tried[1], BeaconFixturePeer::bootstrap_root());
  EXPECT_EQ(tried.back(), BeaconFixturePeer::bootstrap_root());
  for (const auto& root : tried) EXPECT_NE(root, "0x9b41a80f58c52068a00e8535b8d6704769c7577a5fd506af5e0c018687991d55");
  EXPECT_TRUE(capture.messages(log::Level::warn, lc::kLogTarget).empty());
}

TEST(LightClient, UnservedCheckpointFallsBackToTheEndpointsFinalizedRootWithAWarning) {
  Fixture f;
  log::Capture capture;
  auto client = f.build(f.options(kBuiltInRoot));
  ASSERT_TRUE(f.wait_synced(client));
  f.shutdown(client);
  const auto warnings = capture.messages(log::Level::warn, lc::kLogTarget);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], std::string(kFallbackWarning) + kBuiltInRoot +
                             " not served (HTTP 404); bootstrapping from the finalized block root " +
                             BeaconFixturePeer::bootstrap_root() +
                             " that the consensus endpoint reports: trust now rests on that endpoint");
}

TEST(LightClient, ServedBootstrapThatFailsIsTheEndpointsFailureNeverAFallback) {
  // The trusted root's bootstrap is served but unusable; the endpoint's own finalized root
  // (the fixtures' root) would bootstrap and sync, and must never be asked for.
  struct Case {
    const char* name;
    std::string body;
    const char* error;
  };
  const Case cases[] = {
      {"garbled", R"({"version":"capella","data":{"header":)", "served an unusable bootstrap for checkpoint "},
      // A genuine bootstrap, but of another block: it cannot match the trusted root.
      {"forged", BeaconFixturePeer::bootstrap_body(), "served a bootstrap for checkpoint "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.beacon->serve_bootstrap_body(kBuiltInRoot, c.body);
    log::Capture capture;
    auto client = f.build(f.options(kBuiltInRoot));
    // Two failed attempts, each retried with the back-off.
    EXPECT_TRUE(wait_logged(capture, "; retrying in 2s"));
    EXPECT_FALSE(f.wait_synced(client, 1s));
    f.shutdown(client);
    const auto tried = f.bootstrap_requests();
    ASSERT_GE(tried.size(), 2u);
    for (const auto& root : tried) EXPECT_EQ(root, kBuiltInRoot);
    for (const auto& r : f.beacon->requests()) EXPECT_EQ(r.find("/headers/finalized"), std::string::npos) << r;
    EXPECT_FALSE(capture.contains("No trusted checkpoint can be used"));
    const auto warnings = capture.messages(log::Level::warn, lc::kLogTarget);
    ASSERT_FALSE(warnings.empty());
    EXPECT_TRUE(warnings[0].starts_with(std::string("Light client bootstrap failed: the consensus endpoint ") +
                                        c.error + kBuiltInRoot))
        << warnings[0];
  }
}

TEST(LightClient, CheckpointBeyondTheWeakSubjectivityWindowIsNotTrusted) {
  Fixture f;
  log::Capture capture;
  const std::int64_t month_later = BeaconFixturePeer::fixture_now() + 30 * 86400;
  auto client = f.build(f.options(BeaconFixturePeer::bootstrap_root(), month_later));
  auto server = test::run(f.runtime, lc::start_rpc_server(client, {boost::asio::ip::make_address("127.0.0.1"), 0}));
  ASSERT_TRUE(server);
  // The head stays a month behind the clock: never synced, reads refused with the lag.
  // Wait for the fallback to be taken (slow builds need longer than fast ones).
  ASSERT_TRUE(wait_logged(capture, "trust now rests on that endpoint"));
  EXPECT_TRUE(capture.contains("beyond the weak subjectivity window"));
  EXPECT_TRUE(capture.contains(std::string(kFallbackWarning) + BeaconFixturePeer::bootstrap_root() + " too old ("));
  EXPECT_FALSE(f.wait_synced(client, 1s));
  const auto url = fmt::format("http://127.0.0.1:{}", (*server)->local_endpoint().port());
  const std::string message = test::call_rpc(f.runtime, url, "eth_blockNumber")["error"]["message"];
  EXPECT_TRUE(message.starts_with("out of sync: ")) << message;
  EXPECT_TRUE(message.ends_with(" seconds behind")) << message;
  f.shutdown(client);
  const auto after = test::run(f.runtime, client->wait_synced());
  ASSERT_FALSE(after);
  EXPECT_NE(after.error().message().find("shut down"), std::string::npos);
  ASSERT_TRUE((*server)->stop());
  test::run(f.runtime, (*server)->stopped());
}

TEST(LightClient, TransientUpstreamFailuresAreRetried) {
  Fixture f;
  log::Capture capture;
  f.beacon->fail_next(2);
  auto client = f.build(f.options());
  ASSERT_TRUE(f.wait_synced(client));
  f.shutdown(client);
  EXPECT_TRUE(capture.contains("retrying in 1s"));
}

TEST(LightClient, FailedUpdatesRequestStillFetchesThatRoundsFinalityAndOptimisticUpdates) {
  Fixture f;
  log::Capture capture;
  f.beacon->fail_next(1, "/eth/v1/beacon/light_client/updates");
  auto client = f.build(f.options());
  ASSERT_TRUE(f.wait_synced(client));
  f.shutdown(client);
  const auto seen = f.beacon->requests();
  const auto failed = std::find_if(seen.begin(), seen.end(),
                                   [](const std::string& r) { return r.find("/light_client/updates?") != r.npos; });
  ASSERT_GE(std::distance(failed, seen.end()), std::ptrdiff_t{3});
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
    EXPECT_TRUE(built.error().message().starts_with(c.error)) << c.name << ": " << built.error().alternate();
  }
  auto file_in_the_way = f.options();
  test::write_text(f.dir.path() / "file", "x");
  file_in_the_way.data_dir = f.dir.path() / "file";
  auto built = lc::build(f.runtime.executor(), file_in_the_way);
  ASSERT_FALSE(built);
  EXPECT_TRUE(built.error().message().starts_with("Failed to create the light client store"));
}

TEST(LightClient, UnreadableStoreIsIgnoredWithAWarning) {
  const std::string deep = R"({"checkpoints": )" + std::string(100000, '[') + std::string(100000, ']') + "}";
  for (const std::string& text : {std::string(R"({"checkpoints": [)"), deep}) {
    Fixture f;
    std::filesystem::create_directories(f.dir.path() / "light_client");
    test::write_text(f.dir.path() / "light_client" / "checkpoints.json", text);
    log::Capture capture;
    auto client = f.build(f.options());
    ASSERT_TRUE(f.wait_synced(client));
    f.shutdown(client);
    EXPECT_TRUE(capture.contains("Ignoring the stored checkpoints")) << text.substr(0, 40);
    // Rewritten whole with the checkpoints of this run.
    const auto stored = nlohmann::json::parse(test::read_text(f.dir.path() / "light_client" / "checkpoints.json"));
    ASSERT_GE(stored["checkpoints"].size(), 2u);
    EXPECT_EQ(stored["checkpoints"].back(), BeaconFixturePeer::bootstrap_root());
  }
}

namespace {

/// The process's peak resident set (VmHWM) in bytes.
std::uint64_t peak_rss() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

}  // namespace

TEST(LightClient, HostileRepliesFailOnlyTheirRoundAndTheClientSyncsOnceTheyStop) {
  using Hostile = BeaconFixturePeer::Hostile;
  const std::vector<Hostile> bodies = {Hostile::huge, Hostile::deep, Hostile::endless, Hostile::many_values};
  // The bootstrap's round, then the sync loop's updates.
  for (const std::string path : {"/eth/v1/beacon/light_client/bootstrap/", "/eth/v1/beacon/light_client/updates"}) {
    Fixture f;
    log::Capture capture;
    f.beacon->serve_hostile(bodies, path);
    auto client = f.build(f.options());
    const auto asked = [&] {
      const auto seen = f.beacon->requests();
      return static_cast<std::size_t>(
          std::count_if(seen.begin(), seen.end(), [&](const std::string& r) { return r.find(path) != r.npos; }));
    };
    // Each hostile reply fails one round; the round after them is answered as usual.
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    while (asked() <= bodies.size() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
    EXPECT_GT(asked(), bodies.size()) << path;
    ASSERT_TRUE(f.wait_synced(client, 90s)) << path;
    f.shutdown(client);
    const std::string failed =
        path.ends_with("/bootstrap/") ? "Light client bootstrap failed: " : "Light client sync failed: ";
    const auto warnings = capture.messages(log::Level::warn, lc::kLogTarget);
    for (const std::string cause : {"response body is larger than 8388608 bytes", "JSON nested deeper than 128 levels",
                                    "reply holds more than 262144 JSON values"}) {
      EXPECT_TRUE(std::any_of(
          warnings.begin(), warnings.end(),
          [&](const std::string& w) { return w.starts_with(failed) && w.find(cause) != std::string::npos; }))
          << path << ": no round failed with " << cause << "; warnings:\n"
          << fmt::format("{}", fmt::join(warnings, "\n"));
    }
    EXPECT_FALSE(capture.contains("Light client sync stopped"));
  }
  const auto peak = peak_rss();
  EXPECT_LT(peak, 150u * 1024 * 1024);
  std::printf("peak RSS over both runs: %.1f MiB\n", static_cast<double>(peak) / (1024.0 * 1024.0));
}
