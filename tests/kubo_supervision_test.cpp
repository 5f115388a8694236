// Adopting or running the IPFS node: probes of 127.0.0.1:5001, the adopted node's gateway
// port, repository creation and configuration, the managed daemon and its restarts.
//
// The node ports are fixed (5001, 58080), so this program runs in its own network
// namespace: every test case is its own process under CTest and gets fresh ports.

#include "ipfs/ipfs.hpp"
#include "platform/log.hpp"
#include "support/kubo_test_node.hpp"
#include "support/net_namespace.hpp"
#include "support/node_state.hpp"
#include "support/temp_dir.hpp"
#include "support/test_env.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace tarvion;
namespace stdfs = std::filesystem;
using test::KuboTestNode;
using test::NodeFault;
using test::read_text;
using test::TempDir;
using test::write_text;

// Before any thread exists: the runtime's threads and every child inherit the namespace.
const std::string kNamespaceError = test::enter_private_network();

// Base address for the tests' own requests. The code under test looks for the node on port 5001 by
// itself, so a test node meant to be found has to be started with api_port 5001.
constexpr const char* kApi = "http://127.0.0.1:5001";

// API.HTTPHeaders as every rewritten configuration holds it, at its indentation there.
constexpr std::string_view kCorsHeaders = R"(    "HTTPHeaders": {
      "Access-Control-Allow-Headers": [
        "X-Requested-With",
        "Content-Type"
      ],
      "Access-Control-Allow-Methods": [
        "GET",
        "POST",
        "PUT"
      ],
      "Access-Control-Allow-Origin": [
        "https://ipfs.localhost",
        "http://127.0.0.1:5001"
      ]
    }
)";

// Keeps the permission bits with setuid, setgid and sticky (07777) and drops the file type, so the
// result compares directly with values such as 0600. A failed stat gives 0, which matches none of
// the modes expected here, so a missing file fails the comparison.
unsigned mode_of(const stdfs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Filters by level and target so that tests can compare the complete list, order included, without
// being upset by records of other modules or levels.
std::vector<std::string> info_lines(const log::Capture& capture) {
  return capture.messages(log::Level::info, "tarvion::ipfs");
}

/// The test node's state on 5001, or nullopt while nothing answers there.
std::optional<nlohmann::json> node_state() {
  // A status other than 200 counts as no node. Tests use this both to read a node's state and to
  // show that nothing runs on the port.
  const auto reply = test::http_request(std::string(kApi) + "/test/state");
  if (reply.status != 200) return std::nullopt;
  return reply.json();
}

/// Waits for a node on 5001 whose offline flag is `offline` and whose pid is not `old_pid`.
nlohmann::json wait_for_node(bool offline, long old_pid) {
  // Up to 200 polls with 50 ms between them, so about 10 seconds plus the time of the requests.
  // The pid condition keeps an answer from the daemon being replaced from passing for the new one.
  for (int i = 0; i < 200; ++i) {
    if (auto state = node_state(); state && (*state)["offline"] == offline && (*state)["pid"] != old_pid) return *state;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // An exception ends the test at the call. The ASSERT macros cannot be used here because they
  // need a function that returns void.
  throw std::runtime_error("no node with the expected offline flag answered on 5001");
}

// Builds a fault for one API command. The default count of 1 spoils one reply; the probe test
// passes 0 for a fault that must last over several probes.
NodeFault fault_for(std::string cmd, unsigned status, int count = 1, std::optional<std::string> body = {}) {
  NodeFault fault;
  fault.cmd = std::move(cmd);
  fault.status = status;
  fault.count = count;
  fault.body = std::move(body);
  return fault;
}

// Common ground of the supervision tests: temporary directories, a client, the environment that
// steers the launcher, and a release description that cannot download. A test either starts a
// KuboTestNode to be adopted or calls install_program() to get a managed daemon, then calls init()
// and checks the manager, the log and the launcher's record of its runs.
class KuboSupervision : public ::testing::Test, public test::NodeStateRunner {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test probes or occupies
    // port 5001 outside the private namespace.
    ASSERT_EQ(kNamespaceError, "") << "cannot make a private network namespace";
    // The launcher is steered through these variables: the node script it runs and the file it
    // records its runs in. The version and init-failure switches start without a value, so a test
    // that needs a failing init sets it itself.
    env_.set("FAKE_IPFS_NODE", test::kubo_node_script())
        .set("FAKE_IPFS_LOG", invocations_.string())
        .set("FAKE_IPFS_VERSION", std::nullopt)
        .set("FAKE_IPFS_INIT_FAIL", std::nullopt);
    client_ = std::make_shared<http::Client>(executor());
    // Nothing may be downloaded here: the installed program reports the pinned version.
    release_.base_url = "https://127.0.0.1:" + std::to_string(test::closed_port()) + "/kubo";
  }
  void TearDown() override {
    // Also runs when an ASSERT ended the test early, so no daemon outlives its test. A test may
    // have stopped its manager already, which is why stop() has to be repeatable.
    for (auto& manager : managers_) manager.stop();
  }

  // A child of the temporary directory that does not exist at first. The adoption test depends on
  // this to show that nothing was written.
  stdfs::path data() const { return data_.path() / "data"; }
  stdfs::path exe() const { return data() / "ipfs" / "bin" / "ipfs"; }
  stdfs::path repo() const { return data() / "ipfs" / "repo"; }

  /// Installs the test node's launcher as the node program.
  void install_program() {
    // copy_file throws if the target exists, so this can run once per test. The mode is set
    // afterwards because the program must be executable whatever mode the source file has.
    stdfs::create_directories(exe().parent_path());
    stdfs::copy_file(test::fake_ipfs_program(), exe());
    ::chmod(exe().c_str(), 0755);
  }

  // Runs the start-up to its end and keeps a copy of the manager for TearDown. On failure there is
  // nothing to keep, and the caller inspects the error.
  Result<ipfs::KuboManager> init() {
    auto manager = run(ipfs::init_kubo(data(), client_, release_));
    if (manager) managers_.push_back(*manager);
    return manager;
  }

  /// The node-program commands run so far ("version --number", "init", "daemon --offline").
  std::vector<std::string> invocations() const {
    // The launcher's record holds one JSON object per line. Its argv is joined with single spaces,
    // so ["daemon","--offline"] becomes "daemon --offline". The adoption test relies on a record
    // that was not written yet reading as empty text.
    std::vector<std::string> out;
    const std::string all = read_text(invocations_);
    for (std::size_t at = 0; at < all.size();) {
      // Each entry must end in a newline, as the start of the next one is worked out from it.
      const auto nl = all.find('\n', at);
      const auto entry = nlohmann::json::parse(all.substr(at, nl - at));
      std::string line;
      for (const auto& arg : entry["argv"]) line += (line.empty() ? "" : " ") + arg.get<std::string>();
      // Commands that touch the repository must be given its path through the environment,
      // otherwise they would work on the user's default one. The version query needs no repository
      // and is exempt.
      if (entry["argv"][0] != "version") {
        EXPECT_EQ(entry["ipfs_path"], repo().string()) << line;
      }
      out.push_back(line);
      at = nl + 1;
    }
    return out;
  }

  // Members are destroyed in reverse order, so the managers and the client go before the temporary
  // directories, and the environment guard goes last.
  test::ScopedEnv env_;
  TempDir data_;
  TempDir scratch_;
  // Initialised from scratch_, so it must stay declared after it. It lies outside data() so that
  // recording a run does not create the data directory.
  stdfs::path invocations_ = scratch_ / "invocations.jsonl";
  std::shared_ptr<http::Client> client_;
  ipfs::KuboRelease release_;
  std::vector<ipfs::KuboManager> managers_;
};

TEST_F(KuboSupervision, NodeOnTheApiPortIsAdoptedAndLeftAlone) {
  // The node has to be listening before init(), since start-up decides between adopting and
  // managing by probing the port.
  KuboTestNode node({.api_port = 5001});
  log::Capture capture;
  auto manager = init();
  ASSERT_TRUE(manager) << fmt::format("{:#}", manager.error());
  // An adopted node has no repository path, and its gateway port is the one the node reports, not
  // the 58080 given to managed nodes.
  EXPECT_FALSE(manager->managed());
  EXPECT_FALSE(manager->repo_path);
  EXPECT_EQ(manager->gateway_port, node.gateway_port());
  EXPECT_EQ(info_lines(capture), (std::vector<std::string>{
                                     "Starting IPFS (kubo)",
                                     "Checking for existing IPFS API on port 5001",
                                     fmt::format("Using existing IPFS on port 5001 (gateway {})", node.gateway_port()),
                                 }));
  // Nothing installed, written or started.
  EXPECT_FALSE(stdfs::exists(data()));
  EXPECT_TRUE(invocations().empty());

  capture.clear();
  // For an adopted node the call succeeds with false, meaning nothing was restarted. The flag
  // keeps its value, and stop() leaves the node running, as the last request shows.
  auto changed = manager->set_offline(true);
  ASSERT_TRUE(changed);
  EXPECT_FALSE(*changed);
  EXPECT_FALSE(manager->offline->load());
  manager->stop();
  EXPECT_TRUE(capture.records().empty());
  EXPECT_EQ(test::http_request(std::string(kApi) + "/api/v0/version").status, 200);
}

TEST_F(KuboSupervision, AdoptedGatewayPortComesFromTheTcpPartOfItsSetting) {
  KuboTestNode node({.api_port = 5001});
  // The results fit reading the text between the first "/tcp/" and the next one, or the end, as a
  // 16-bit port. "9000/tcp/7" gives 9000, while "8081/" and the empty text are no numbers and
  // 65536 is one too large, so these fall back to 8080. The HTTP status does not matter: a 500
  // with a usable value still gives 8082. A reply that is not JSON is an error, while JSON of
  // another shape means 8080.
  const struct {
    std::string body;  // reply to config?arg=Addresses.Gateway
    unsigned status;
    std::optional<std::uint16_t> port;  // nullopt: "Failed to decode IPFS config response"
  } cases[] = {
      {R"({"Key":"Addresses.Gateway","Value":"/ip4/127.0.0.1/tcp/8081"})", 200, 8081},
      {R"({"Value":"/ip4/127.0.0.1/tcp/+8081"})", 200, 8081},
      {R"({"Value":"/ip4/1.2.3.4/tcp/9000/tcp/7"})", 200, 9000},
      {R"({"Value":"/ip4/127.0.0.1/tcp/8081/"})", 200, 8080},
      {R"({"Value":"/ip4/127.0.0.1/tcp/"})", 200, 8080},
      {R"({"Value":"/ip4/127.0.0.1/tcp/65536"})", 200, 8080},
      {R"({"Value":"/ip4/127.0.0.1/udp/8081"})", 200, 8080},
      {R"({"Value":["/ip4/127.0.0.1/tcp/8081"]})", 200, 8080},
      {R"({"Value":"/ip4/127.0.0.1/tcp/8082"})", 500, 8082},
      {R"({"Message":"key has no attribute Gateway","Code":0,"Type":"error"})", 500, 8080},
      {"[1,2]", 200, 8080},
      {"not json", 200, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    NodeFault fault;
    fault.cmd = "config";
    // Matching the argument too ties the fault to this one setting. A request for another key
    // would miss the fault and not give the port the case expects.
    fault.arg = "Addresses.Gateway";
    fault.status = c.status;
    fault.body = c.body;
    fault.content_type = "application/json";
    node.inject(fault);
    auto port = run(ipfs::fetch_gateway_port(*client_));
    if (c.port) {
      ASSERT_TRUE(port) << fmt::format("{:#}", port.error());
      EXPECT_EQ(*port, *c.port);
    } else {
      ASSERT_FALSE(port);
      EXPECT_EQ(port.error().message(), "Failed to decode IPFS config response");
    }
  }
  // The real setting of the node, and start-up's fall-back when it cannot be decoded.
  auto real = run(ipfs::fetch_gateway_port(*client_));
  ASSERT_TRUE(real);
  EXPECT_EQ(*real, node.gateway_port());
  // Start-up does not fail when the gateway setting cannot be decoded: the error of
  // fetch_gateway_port turns into port 8080. The fault is limited to the config command, so the
  // probe before it still finds the node.
  node.inject(fault_for("config", 200, 1, "garbage"));
  auto manager = init();
  ASSERT_TRUE(manager) << fmt::format("{:#}", manager.error());
  EXPECT_EQ(manager->gateway_port, 8080);

  // With the node gone the call fails at the connection, which is reported with another message
  // than an undecodable reply and keeps the cause in its chain.
  node.stop();
  auto gone = run(ipfs::fetch_gateway_port(*client_));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "Failed to call IPFS config");
  EXPECT_TRUE(gone.error().chain_contains_ci("Connection refused"));
}

TEST_F(KuboSupervision, ProbeCountsOnly2xxAndTheWaitGivesUpAfterItsProbes) {
  EXPECT_FALSE(run(ipfs::check_existing_ipfs(*client_)));
  KuboTestNode node({.api_port = 5001});
  EXPECT_TRUE(run(ipfs::check_existing_ipfs(*client_)));
  // 301 belongs here because a redirect must not count as a live API either. Each fault spoils one
  // probe, so the wait after the loop meets a healthy node.
  for (unsigned status : {403u, 500u, 301u}) {
    node.inject(fault_for("version", status));
    EXPECT_FALSE(run(ipfs::check_existing_ipfs(*client_))) << status;
  }
  EXPECT_TRUE(run(ipfs::wait_for_ipfs(*client_, 3, std::chrono::milliseconds(10))));

  // Earlier probes are dropped from the node's log so that the count below covers this wait alone.
  // With the lasting 403, three allowed probes must give three version calls and then the
  // time-out.
  node.clear_log();
  node.inject(fault_for("version", 403, 0));
  auto waited = run(ipfs::wait_for_ipfs(*client_, 3, std::chrono::milliseconds(10)));
  ASSERT_FALSE(waited);
  EXPECT_EQ(fmt::format("{:#}", waited.error()), "Timed out waiting for IPFS API");
  EXPECT_EQ(node.calls("version").size(), 3u);
}

TEST_F(KuboSupervision, ManagedDaemonStartsThenRestartsOfflineAndOnlineThenStops) {
  install_program();
  log::Capture capture;
  auto started = init();
  ASSERT_TRUE(started) << fmt::format("{:#}", started.error());
  // A reference into the result, while TearDown holds a copy. Both refer to the same daemon, so
  // stopping one and then the other must do no harm.
  ipfs::KuboManager& manager = *started;
  EXPECT_TRUE(manager.managed());
  EXPECT_EQ(manager.binary_path, exe());
  EXPECT_EQ(manager.repo_path, repo());
  EXPECT_EQ(manager.gateway_port, 58080);
  EXPECT_FALSE(manager.offline->load());
  // The order matters: the port is probed before anything is installed, and the repository is
  // created and configured before the daemon reads it. The "Downloading" line appears even though
  // the installed program is then used.
  EXPECT_EQ(info_lines(capture), (std::vector<std::string>{
                                     "Starting IPFS (kubo)",
                                     "Checking for existing IPFS API on port 5001",
                                     "Downloading Kubo v0.41.0",
                                     "Using cached Kubo 0.41.0",
                                     "Ensuring IPFS repo at " + repo().string(),
                                     "Configuring IPFS gateway on port 58080",
                                     "Starting IPFS daemon (offline=false)",
                                     "Waiting for IPFS API to become ready",
                                     "Managed IPFS started (gateway 58080)",
                                 }));
  // The version query decides whether the installed program can be kept, init runs because there
  // is no config yet, and the daemon starts without --offline.
  EXPECT_EQ(invocations(), (std::vector<std::string>{"version --number", "init", "daemon"}));
  // The node's private key stays readable by its owner only.
  EXPECT_EQ(mode_of(repo() / "config"), 0600u);
  const auto config = nlohmann::json::parse(read_text(repo() / "config"));
  EXPECT_EQ(config["Addresses"]["Gateway"], "/ip4/127.0.0.1/tcp/58080");
  EXPECT_TRUE(config["Identity"]["PrivKey"].is_string());
  // The pid of this first daemon is kept to tell it from its successors.
  const auto first = node_state();
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["offline"], false);
  EXPECT_EQ((*first)["gateway_port"], 58080);
  // Checks just that something speaks HTTP on the gateway port; what it answers does not matter.
  EXPECT_NE(test::http_request("http://127.0.0.1:58080/ipfs/bafkqaaa", "GET").status, 0);

  capture.clear();
  // True means the daemon was restarted. The call may return before the new daemon answers, so the
  // state is awaited below.
  auto offline = manager.set_offline(true);
  ASSERT_TRUE(offline) << fmt::format("{:#}", offline.error());
  EXPECT_TRUE(*offline);
  EXPECT_TRUE(manager.offline->load());
  EXPECT_EQ(info_lines(capture), std::vector<std::string>{"Restarting IPFS daemon (offline=true)"});
  const auto second = wait_for_node(true, (*first)["pid"].get<long>());
  // Signal 0 tests whether the process exists. A zombie would still be found, so the failure shows
  // that the old daemon was also waited for.
  EXPECT_NE(::kill(static_cast<pid_t>((*first)["pid"].get<long>()), 0), 0);  // killed and reaped

  capture.clear();
  // Asking for the mode already in force succeeds with false and neither restarts nor logs
  // anything.
  auto again = manager.set_offline(true);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_TRUE(capture.records().empty());

  auto online = manager.set_offline(false);
  ASSERT_TRUE(online);
  EXPECT_TRUE(*online);
  wait_for_node(false, second["pid"].get<long>());
  // A restart runs the daemon command alone: the version check and init belong to start-up.
  EXPECT_EQ(invocations(),
            (std::vector<std::string>{"version --number", "init", "daemon", "daemon --offline", "daemon"}));

  manager.stop();
  EXPECT_FALSE(node_state());
  EXPECT_FALSE(manager.offline->load());
  manager.stop();  // nothing left to stop
  EXPECT_FALSE(node_state());
  EXPECT_EQ(invocations().size(), 5u);
}

TEST_F(KuboSupervision, RemovedProgramLeavesTheNodeStoppedAndTheFlagAlone) {
  install_program();
  auto started = init();
  ASSERT_TRUE(started) << fmt::format("{:#}", started.error());
  ASSERT_TRUE(node_state());
  // The running daemon is not affected by losing its file; just the next start fails.
  stdfs::remove(exe());

  // The first attempt stops the running node and then cannot start the new one. The flag must stay
  // false, because with true the second call would find the mode already in force and report
  // success without a node.
  for (int attempt = 0; attempt < 2; ++attempt) {
    log::Capture capture;
    auto restarted = started->set_offline(true);
    ASSERT_FALSE(restarted);
    EXPECT_EQ(fmt::format("{:#}", restarted.error()),
              "Failed to start kubo daemon: No such file or directory (os error 2)");
    EXPECT_EQ(info_lines(capture), std::vector<std::string>{"Restarting IPFS daemon (offline=true)"});
    EXPECT_FALSE(started->offline->load());
    EXPECT_FALSE(node_state());
  }
  started->stop();
  EXPECT_FALSE(node_state());
}

TEST_F(KuboSupervision, ExistingRepositoryIsNotInitialisedAgainButReconfigured) {
  install_program();
  stdfs::create_directories(repo());
  // The config file's presence is what marks the repository as initialised. The gateway given as a
  // list and the custom header are there to show what the rewrite replaces.
  write_text(repo() / "config", R"({"Identity":{"PeerID":"12D3KooWTest","PrivKey":"c2VjcmV0"},
    "Addresses":{"API":"/ip4/127.0.0.1/tcp/5001","Gateway":["/ip4/127.0.0.1/tcp/8080","/ip6/::1/tcp/8080"]},
    "API":{"HTTPHeaders":{"X-Custom":["yes"]}}})");
  ::chmod((repo() / "config").c_str(), 0600);
  auto manager = init();
  ASSERT_TRUE(manager) << fmt::format("{:#}", manager.error());
  EXPECT_EQ(invocations(), (std::vector<std::string>{"version --number", "daemon"}));
  // The gateway list becomes a single address, and X-Custom is gone because HTTPHeaders is
  // replaced as a whole, not merged. The identity is carried over unchanged.
  EXPECT_EQ(read_text(repo() / "config"), "{\n  \"API\": {\n" + std::string(kCorsHeaders) + R"(  },
  "Addresses": {
    "API": "/ip4/127.0.0.1/tcp/5001",
    "Gateway": "/ip4/127.0.0.1/tcp/58080"
  },
  "Identity": {
    "PeerID": "12D3KooWTest",
    "PrivKey": "c2VjcmV0"
  }
})");
  EXPECT_EQ(mode_of(repo() / "config"), 0600u);
  const auto state = node_state();
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["gateway_port"], 58080);
}

TEST(GatewayConfig, RewriteKeepsOtherMembersSortsKeysAndKeepsTheFilePrivate) {
  // The golden case fixes the layout byte for byte: two-space indentation, no final newline and
  // keys in byte order, so "Z" comes before "a". Numbers keep their kind, 90 as an integer and 1.5
  // as a fraction. The error cases cover members whose type leaves no place to put the new
  // settings.
  const struct {
    std::string name;
    std::string before;
    unsigned mode;
    std::string after;  // "" when an error is expected
    std::string error;
  } cases[] = {
      {"golden",
       R"({"Swarm":{"ConnMgr":{}},"Identity":{"PrivKey":"a2V5","PeerID":"12D3"},"Datastore":{"StorageMax":"10GB","StorageGCWatermark":90,"HashOnRead":false,"Spec":null},
          "Addresses":{"Swarm":["/ip4/0.0.0.0/tcp/4001"],"Gateway":"/ip4/127.0.0.1/tcp/8080","API":"/ip4/127.0.0.1/tcp/5001","Announce":[]},
          "API":{"HTTPHeaders":{"Access-Control-Allow-Origin":["*"],"Server":["x"]},"Authorizations":{}},"Bootstrap":[],"a":1.5,"Z":-3})",
       0600, "{\n  \"API\": {\n    \"Authorizations\": {},\n" + std::string(kCorsHeaders) + R"(  },
  "Addresses": {
    "API": "/ip4/127.0.0.1/tcp/5001",
    "Announce": [],
    "Gateway": "/ip4/127.0.0.1/tcp/58080",
    "Swarm": [
      "/ip4/0.0.0.0/tcp/4001"
    ]
  },
  "Bootstrap": [],
  "Datastore": {
    "HashOnRead": false,
    "Spec": null,
    "StorageGCWatermark": 90,
    "StorageMax": "10GB"
  },
  "Identity": {
    "PeerID": "12D3",
    "PrivKey": "a2V5"
  },
  "Swarm": {
    "ConnMgr": {}
  },
  "Z": -3,
  "a": 1.5
})",
       ""},
      {"missing members", R"({"Identity":{}})", 0644, "{\n  \"API\": {\n" + std::string(kCorsHeaders) + R"(  },
  "Addresses": {
    "Gateway": "/ip4/127.0.0.1/tcp/58080"
  },
  "Identity": {}
})",
       ""},
      {"null members", R"({"Addresses":null,"API":null})", 0600, "", ""},  // checked below
      {"not JSON", "{\"Addresses\":", 0600, "", "Failed to parse kubo config"},
      {"array document", "[]", 0600, "", "Failed to parse kubo config: the document is a JSON array, not an object"},
      {"string Addresses", R"({"Addresses":"x"})", 0600, "",
       "Failed to parse kubo config: `Addresses` is a JSON string, not an object"},
      {"list API", R"({"API":[]})", 0600, "", "Failed to parse kubo config: `API` is a JSON array, not an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir repo;
    write_text(repo / "config", c.before);
    ::chmod((repo / "config").c_str(), c.mode);
    auto rewritten = ipfs::update_gateway_config(repo.path(), 58080);
    if (!c.error.empty()) {
      ASSERT_FALSE(rewritten);
      // Compared as a prefix, since after this text the JSON parser adds details of its own for
      // malformed input.
      EXPECT_EQ(fmt::format("{:#}", rewritten.error()).substr(0, c.error.size()), c.error);
      // A refused configuration must stay as it was, because it may hold the node's only copy of
      // its private key.
      EXPECT_EQ(read_text(repo / "config"), c.before);
      continue;
    }
    ASSERT_TRUE(rewritten) << fmt::format("{:#}", rewritten.error());
    if (!c.after.empty()) {
      EXPECT_EQ(read_text(repo / "config"), c.after);
    }
    const auto doc = nlohmann::json::parse(read_text(repo / "config"));
    EXPECT_EQ(doc["Addresses"]["Gateway"], "/ip4/127.0.0.1/tcp/58080");
    // Three headers also for the golden case, whose input had a "Server" header: replaced, not
    // merged.
    EXPECT_EQ(doc["API"]["HTTPHeaders"].size(), 3u);
    // A null member is treated like a missing one and becomes an object holding the gateway alone.
    if (c.name == "null members") {
      EXPECT_EQ(doc["Addresses"].size(), 1u);
    }
    // The case that starts with 0644 ends with 0600 too: the rewrite tightens the mode and does
    // not just preserve it.
    EXPECT_EQ(mode_of(repo / "config"), 0600u);
  }
  TempDir empty;
  auto missing = ipfs::update_gateway_config(empty.path(), 58080);
  ASSERT_FALSE(missing);
  EXPECT_EQ(fmt::format("{:#}", missing.error()), "Failed to read kubo config: No such file or directory (os error 2)");
}

TEST_F(KuboSupervision, RepositoryIsInitialisedOnlyWithoutAConfig) {
  install_program();
  ASSERT_TRUE(ipfs::ensure_repo_initialized(exe(), repo()));
  EXPECT_TRUE(stdfs::exists(repo() / "config"));
  EXPECT_EQ(invocations(), std::vector<std::string>{"init"});
  ::chmod(exe().c_str(), 0600);
  ASSERT_TRUE(ipfs::ensure_repo_initialized(exe(), repo()));  // config present: nothing runs
  EXPECT_EQ(invocations(), std::vector<std::string>{"init"});
  // The program's mode was taken away above. That it is still 0600 shows that the early return
  // comes before the program is touched.
  EXPECT_EQ(mode_of(exe()), 0600u);

  // Without the config the repository counts as new again, so init runs and its failure can be
  // observed. The error has to carry the exit status and both output streams.
  stdfs::remove_all(repo());
  env_.set("FAKE_IPFS_INIT_FAIL", "repo is locked");
  auto failed = ipfs::ensure_repo_initialized(exe(), repo());
  ASSERT_FALSE(failed);
  EXPECT_EQ(fmt::format("{:#}", failed.error()),
            "kubo init failed (status: exit status: 1). stdout: initializing IPFS node at " + repo().string() +
                " stderr: Error: repo is locked");
  EXPECT_EQ(mode_of(exe()), 0755u);  // permissions are set before the run

  // The file exists and can be made executable, but its interpreter is missing, so the start
  // itself fails with the same system error as a missing file.
  write_text(exe(), "#!/nonexistent/interpreter\n");
  auto unstartable = ipfs::ensure_repo_initialized(exe(), repo());
  ASSERT_FALSE(unstartable);
  EXPECT_EQ(fmt::format("{:#}", unstartable.error()),
            "Failed to run kubo init: No such file or directory (os error 2)");

  // A missing program is found when its permissions are looked up, before a run is tried, and so
  // gets its own message.
  auto no_program = ipfs::ensure_repo_initialized(data() / "absent", repo());
  ASSERT_FALSE(no_program);
  EXPECT_EQ(no_program.error().message(), "Failed to stat kubo binary");
}

}  // namespace
