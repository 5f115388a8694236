// The dashboard JSON API through the dashboard router, on the Kubo-wire test node.
#include "web/dashboard_api.hpp"

#include "config/config.hpp"
#include "desktop/tray_state.hpp"
#include "support/https_front_end.hpp"
#include "support/log_capture.hpp"
#include "support/mfs_seed.hpp"
#include "support/temp_dir.hpp"
#include "web/http_server.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace hs = tarvion::web;
namespace web = tarvion::web;
namespace http = boost::beast::http;
namespace test = tarvion::test;
using test::KuboTestNode;
using test::NodeFault;

namespace {

// This is the origin the API accepts for writes in these tests. It matches the Host header that
// send sets, and send, post and save use it by default, so a test names an origin only when it
// wants a refusal.
constexpr const char* kUi = "https://tarvion.localhost";

// Holds the parts of a response that the tests compare. A missing Content-Type and an empty one
// both leave content_type empty, so has_content_type tells them apart.
struct Answer {
  unsigned status = 0;
  std::string body;
  std::string content_type;
  bool has_content_type = false;
  // The ordered variant keeps the keys in the order the server wrote them, so a dump can be
  // compared with an exact string. A body that is not JSON throws and fails the test.
  nlohmann::ordered_json json() const { return nlohmann::ordered_json::parse(body); }
};

/// Records the autostart updates a save asks for; fails those listed in `failing`.
struct FakeAutostart {
  // Held by sync only. Test bodies read calls and assign failing without it, so they must do that
  // between requests.
  std::mutex mutex;
  std::vector<bool> calls;
  std::vector<bool> failing;  // one entry per call: whether that call fails
  // The index into failing is the number of calls recorded before this one: {false, true} lets the
  // first call succeed and the second fail. Calls past the end of the list succeed. A failing call
  // is recorded too, and clearing calls restarts the index at 0.
  tarvion::Status sync(bool enabled) {
    std::lock_guard lock(mutex);
    const bool fails = calls.size() < failing.size() && failing[calls.size()];
    calls.push_back(enabled);
    // The inner "disk full" is the cause and the context is the outer message. The tests expect
    // only the outer message, both in the answer and in the log.
    if (fails) return tarvion::fail(tarvion::Report("disk full").context("Failed to write autostart entry"));
    return {};
  }
};

// Runs requests in-process through the same host dispatch and routers as the front end, with the
// node, config file and autostart entry replaced by test ones. Tests change the state through api
// and then look at the answer, the node's files and calls, the live config and the captured log.
class DashboardApi : public test::SeededNodeTest {
 protected:
  // Members are built before this body runs, so dir already exists here. config.json is only
  // named, not created, which lets tests check that a refused save left no file. use_state comes
  // last because it copies api into the routers.
  DashboardApi() {
    api.node = SeededNodeTest::state;
    api.config = std::make_shared<tarvion::config::ConfigLock>(tarvion::config::AppConfig{});
    api.config_path = dir / "config.json";
    api.tray = std::make_shared<tarvion::desktop::TrayState>();
    api.checkpoint_history = std::make_shared<tarvion::chain::CheckpointHistory>();
    use_state(api);
  }

  /// The API state with only `node` set.
  static hs::DashboardApiState on(const tarvion::ipfs::NodeApi& node) {
    hs::DashboardApiState s;
    s.node = node;
    return s;
  }

  // Rebuilds the service around a copy of the state. After changing a plain field such as
  // ipfs_managed or the node's URL, call this again, or requests keep using the old value. Objects
  // held by pointer, such as the config lock, stay shared with api.
  void use_state(const hs::DashboardApiState& s) {
    auto handlers = hs::shipped_route_handlers();
    // Replaces the shipped save handler so that a change of start-on-login reaches the fake. The
    // lambda keeps a pointer to the fixture, so the service must not outlive it.
    handlers.save_config_handler = hs::make_save_config_handler([this](bool on) { return autostart.sync(on); });
    hs::FrontEndState front;
    front.dashboard = s;
    service = hs::dispatch_by_host(hs::build_routers(front, handlers));
  }

  // An absent origin or content type leaves that header out altogether, which is a different case
  // from sending it empty.
  Answer send(http::verb method, std::string target, std::optional<std::string> origin = kUi, std::string body = {},
              std::optional<std::string> content_type = std::nullopt) {
    // Beast writes the HTTP version as major times ten plus minor, so 11 is HTTP/1.1.
    web::Request request{method, target, 11};
    request.set(http::field::host, "tarvion.localhost");
    if (origin) request.set(http::field::origin, *origin);
    if (content_type) request.set(http::field::content_type, *content_type);
    request.body() = std::move(body);
    // Sets Content-Length from the body, so it has to follow the line that fills the body.
    request.prepare_payload();
    // The endpoint is picked from the request first and then consumes its own copy, so the request
    // it was picked from stays intact until the answer is built.
    auto endpoint = service(request);
    web::Request copy = request;
    auto response = run(endpoint.handle(std::move(copy)));
    Answer answer{response.result_int(), response.body(), std::string(response[http::field::content_type]),
                  response.find(http::field::content_type) != response.end()};
    return answer;
  }
  // Sends no origin, so the tests that read through it also show that reads need none.
  Answer get(std::string target) { return send(http::verb::get, std::move(target), std::nullopt); }
  // Sends neither body nor content type: the follow and clear routes take their parameters from
  // the query string.
  Answer post(std::string target, std::optional<std::string> origin = kUi) {
    return send(http::verb::post, std::move(target), std::move(origin));
  }
  // The content type is always sent here. A case that needs the header missing has to call send
  // directly.
  Answer save(std::string body, std::optional<std::string> origin = kUi,
              std::string content_type = "application/json") {
    return send(http::verb::post, "/api/config", std::move(origin), std::move(body), std::move(content_type));
  }
  // Copies the config held in memory, which the handlers share through the lock. Compare it with
  // the file at config_path to tell a saved setting from one that is merely live.
  tarvion::config::AppConfig live() { return run(api.config->copy()); }

  hs::DashboardApiState api;
  test::TempDir dir;
  // Collects lines across the whole test, so a step that checks its own errors clears it first.
  test::LogCapture log;
  FakeAutostart autostart;
  // Declared last and so destroyed first, before the autostart fake that its save handler reaches
  // through the fixture.
  web::Service service;
};

// Keeps only the error lines, so logging at other levels cannot disturb an exact comparison. Each
// line ends in a newline, so the expected string also fixes how many errors there are and in what
// order. An empty result means none were logged.
std::string error_lines(const test::LogCapture& log) {
  std::string out;
  for (const auto& line : log.lines()) {
    if (line.starts_with("ERROR")) out += line + "\n";
  }
  return out;
}

}  // namespace

TEST_F(DashboardApi, CachedDomainListing) {
  auto empty = get("/api/cached-domains");
  EXPECT_EQ(empty.status, 200u);
  EXPECT_EQ(empty.body, "[]");
  EXPECT_EQ(empty.content_type, "application/json");

  // The newer version is seeded first, so the listing can't get the right order just from the
  // order of writing. The CID of version 250 is kept because the visit link must point at the
  // newest snapshot.
  const auto cid = seed_snapshot("/tarvion-cache/shop.eth/250", "v2");
  seed_snapshot("/tarvion-cache/shop.eth/100", "v1");
  node.mfs_write("/tarvion-cache/shop.eth/autoseed", "true");
  // This site has a follow flag but no snapshot, so it must not be listed. That is why one site is
  // expected below and not two.
  node.mfs_write("/tarvion-cache/bare.eth/autoseed", "true");
  auto listed = get("/api/cached-domains");
  ASSERT_EQ(listed.status, 200u);
  const auto sites = listed.json();
  ASSERT_EQ(sites.size(), 1u) << listed.body;
  EXPECT_EQ(sites[0]["domain"], "shop.eth");
  // The version is a Unix time in seconds: 250 is 4 minutes and 10 seconds after the epoch.
  EXPECT_EQ(sites[0]["cached_at"], "1970-01-01T00:04:10+00:00");
  EXPECT_EQ(sites[0]["visit_url"], "https://" + cid + ".ipfs.localhost/");
  EXPECT_EQ(sites[0]["auto_seeding"], true);
  EXPECT_TRUE(sites[0]["contenthash"].is_null());
  EXPECT_EQ(sites[0]["versions"].size(), 2u);
  // None of the values in this listing contains a space, so finding one would mean the JSON is no
  // longer written compactly.
  EXPECT_EQ(listed.body.find(' '), std::string::npos);

  // Every node call now fails. The client gets only the general message as plain text, while the
  // log line adds the step that failed.
  use_state(on(unreachable));
  auto down = get("/api/cached-domains");
  EXPECT_EQ(down.status, 500u);
  EXPECT_EQ(down.body, "Failed to list cached domains");
  EXPECT_FALSE(down.has_content_type);
  EXPECT_EQ(error_lines(log),
            "ERROR tarvion::http_server: Failed to list cached domains: Failed to list MFS directory\n");
}

TEST_F(DashboardApi, FollowAndClearSwitches) {
  seed_snapshot("/tarvion-cache/a.eth/42", "a");
  // 0042 and 42 are the same number but two separate directories. The CID of 42 is kept because
  // the follow below is expected to pin that one.
  seed_snapshot("/tarvion-cache/b.eth/0042", "b0042");
  const auto b42 = seed_snapshot("/tarvion-cache/b.eth/42", "b42");
  // Drops the calls made by seeding, so the zero count after the loop speaks for the refused
  // requests alone.
  node.clear_log();
  struct Case {
    std::string target;
    std::optional<std::string> origin;
    unsigned status;
    std::string body;
    std::string error_line;  // "" when none
  };
  // Names and versions are judged after percent-decoding: %2E%2E is refused as "..", and %2B42 as
  // "+42", which is not plain digits. An empty version is an error and does not count as a missing
  // one, which would clear the whole site. A bad version answers 500 and is logged, whereas a bad
  // domain or origin logs no error.
  const Case cases[] = {
      {"/api/toggle-auto-seed?domain=a.eth&enable=true", std::nullopt, 403, "Forbidden", ""},
      {"/api/clear-cache?domain=a.eth", "https://shop.eth", 403, "Forbidden", ""},
      {"/api/toggle-auto-seed?enable=true", kUi, 400, "domain is required", ""},
      {"/api/toggle-auto-seed?domain=&enable=true", kUi, 400, "domain is required", ""},
      {"/api/clear-cache?domain=.", kUi, 400, "domain is required", ""},
      {"/api/clear-cache?domain=%2E%2E", kUi, 400, "domain is required", ""},
      {"/api/clear-cache?domain=a.eth&version=%2B42", kUi, 500, "Failed to clear cache",
       "Failed to clear cache: Invalid cache version"},
      {"/api/clear-cache?domain=a.eth&version=abc", kUi, 500, "Failed to clear cache",
       "Failed to clear cache: Invalid cache version"},
      {"/api/clear-cache?domain=a.eth&version=", kUi, 500, "Failed to clear cache",
       "Failed to clear cache: Invalid cache version"},
  };
  for (const auto& c : cases) {
    log.clear();
    auto answer = post(c.target, c.origin);
    EXPECT_EQ(answer.status, c.status) << c.target;
    EXPECT_EQ(answer.body, c.body) << c.target;
    EXPECT_FALSE(answer.has_content_type) << c.target;
    EXPECT_EQ(error_lines(log), c.error_line.empty() ? "" : "ERROR tarvion::http_server: " + c.error_line + "\n")
        << c.target;
  }
  // Each refusal above comes before any call to the node, so a rejected request cannot have
  // changed the cache.
  EXPECT_EQ(node.log().size(), 0u) << node.log().dump();

  // The last of repeated keys wins; follow pins the newest snapshot.
  auto followed = post("/api/toggle-auto-seed?domain=a.eth&domain=b.eth&enable=true");
  EXPECT_EQ(followed.status, 200u);
  EXPECT_EQ(followed.body, R"({"success":true})");
  EXPECT_EQ(followed.content_type, "application/json");
  EXPECT_EQ(node.mfs_read("/tarvion-cache/b.eth/autoseed"), "true");
  // a.eth was named first in the query, so a flag here would mean that the first key had won.
  EXPECT_EQ(node.mfs_read("/tarvion-cache/a.eth/autoseed"), std::nullopt);
  // The exact list also proves that following pins once: a second pin, or one for the 0042
  // snapshot, would fail the comparison.
  EXPECT_EQ(test::call_args(node, "pin/add"), (std::vector<std::string>{"/ipfs/" + b42}));

  // Only the exact "true" follows: TRUE removes the flag.
  EXPECT_EQ(post("/api/toggle-auto-seed?domain=b.eth&enable=TRUE").status, 200u);
  EXPECT_EQ(node.mfs_read("/tarvion-cache/b.eth/autoseed"), std::nullopt);
  log.clear();
  // The request before this one already removed the flag, and "1" asks for removal again.
  // Unfollowing a site that isn't followed is therefore an error, not a silent success.
  auto again = post("/api/toggle-auto-seed?domain=b.eth&enable=1");
  EXPECT_EQ(again.status, 500u);
  EXPECT_EQ(again.body, "Failed to toggle auto-seed");
  EXPECT_EQ(error_lines(log),
            "ERROR tarvion::http_server: Failed to toggle auto-seed: Failed to remove autoseed flag\n");

  // A '/' in the name maps to '_'; a site with a directory and no snapshot is followed.
  EXPECT_EQ(post("/api/toggle-auto-seed?domain=a%2Fb&enable=true").status, 200u);
  EXPECT_EQ(node.mfs_read("/tarvion-cache/a_b/autoseed"), "true");

  // A version is used as written: 0042 is not 42.
  EXPECT_EQ(post("/api/clear-cache?domain=b.eth&version=0042").status, 200u);
  EXPECT_EQ(node.mfs_ls("/tarvion-cache/b.eth"), (std::vector<std::string>{"42"}));
  // Without a version, every snapshot that is left goes.
  EXPECT_EQ(post("/api/clear-cache?domain=b.eth").status, 200u);
  EXPECT_TRUE(node.mfs_ls("/tarvion-cache/b.eth").empty());

  use_state(on(unreachable));
  log.clear();
  // The logged cause is the flag write, so following fails at that step when the node cannot be
  // reached.
  EXPECT_EQ(post("/api/toggle-auto-seed?domain=a.eth&enable=true").body, "Failed to toggle auto-seed");
  EXPECT_EQ(error_lines(log),
            "ERROR tarvion::http_server: Failed to toggle auto-seed: Failed to write autoseed flag\n");
}

TEST_F(DashboardApi, StatusEndpoints) {
  auto health = send(http::verb::get, "/health", std::nullopt);
  EXPECT_EQ(health.status, 200u);
  EXPECT_EQ(health.body, "");
  EXPECT_FALSE(health.has_content_type);

  // Goes through the current service on each call, so a use_state in between takes effect. Parsing
  // and dumping again ignores whitespace but keeps the key order.
  const auto about = [this] { return get("/api/about").json().dump(); };
  // The helios version is asked for instead of written out, so this line survives an upgrade. The
  // check after it makes sure that the value is not just the fallback.
  EXPECT_EQ(about(), R"({"tarvion":{"version":"0.6.1"},"helios":{"version":")" + hs::helios_version() +
                         R"("},"kubo":{"mode":"external","version":"0.41.0"}})");
  EXPECT_NE(hs::helios_version(), "unknown");
  // The API base's trailing slashes are cut; the call is POST /api/v0/version.
  auto slashed = api;
  slashed.node.api_url = node.base_url() + "///";
  use_state(slashed);
  node.clear_log();
  EXPECT_NE(about().find(R"("version":"0.41.0")"), std::string::npos);
  // Fatal on purpose, since the next line reads the first entry.
  ASSERT_EQ(node.calls("version").size(), 1u);
  EXPECT_EQ(node.calls("version")[0]["target"], "/api/v0/version");

  // Fallbacks: a managed node says the pinned release, an adopted one "unknown".
  NodeFault not_json;
  not_json.cmd = "version";
  // The status is a success and only the body is unreadable, so the fallback has to come from the
  // failed parse and not from an HTTP error.
  not_json.status = 200;
  not_json.body = "not json";
  not_json.count = 0;
  node.inject(not_json);
  // The pinned release is written with a leading "v" and the node's own answer without one, so the
  // expected text shows which of the two was used.
  for (bool managed : {true, false}) {
    // Works on a copy, so the managed flag doesn't stay behind in api.
    auto s = api;
    s.ipfs_managed = managed;
    use_state(s);
    EXPECT_NE(about().find(managed ? R"("kubo":{"mode":"managed","version":"v0.41.0"})"
                                   : R"("kubo":{"mode":"external","version":"unknown"})"),
              std::string::npos);
  }
  node.clear_faults();

  // Checkpoints, newest first.
  EXPECT_EQ(get("/api/helios/checkpoints").body, R"({"checkpoints":[]})");
  // The list is handed over newest first and must be served in that same order, without sorting.
  run(api.checkpoint_history->replace({"0x03", "0x02", "0x01"}));
  use_state(api);
  auto checkpoints = get("/api/helios/checkpoints");
  EXPECT_EQ(checkpoints.body, R"({"checkpoints":["0x03","0x02","0x01"]})");
  EXPECT_EQ(checkpoints.content_type, "application/json");

  // Storage from the cache root's stat.
  struct Case {
    std::string reply;
    unsigned status;
    std::string answer;
  };
  // Sizes are divided by 1024: 1536 gives 1.50 KB and 4096 gives 4.00 KB. SizeLocal wins when both
  // sizes are present, and CumulativeSize is used when it is missing. A cache root that doesn't
  // exist counts as empty and still answers 200, while an unreadable reply is a real failure.
  const Case storage[] = {
      {R"({"Local":true,"SizeLocal":1536,"CumulativeSize":4096})", 200, R"({"totalUsed":"1.50 KB"})"},
      {R"({"CumulativeSize":4096})", 200, R"({"totalUsed":"4.00 KB"})"},
      {R"({"Message":"file does not exist","Code":0,"Type":"error"})", 500, R"({"totalUsed":"0 B"})"},
      {"not json", 200, "Failed to get total storage"},
  };
  for (const auto& c : storage) {
    // Removes the previous canned reply, so that each row is answered by its own.
    node.clear_faults();
    node.inject(test::canned("files/stat", "/tarvion-cache", c.reply, c.status));
    log.clear();
    auto answer = get("/api/total-storage");
    EXPECT_EQ(answer.body, c.answer) << c.reply;
    // A leading brace marks the rows that succeed; the failure is plain text.
    if (c.answer.starts_with("{")) {
      EXPECT_EQ(answer.status, 200u);
      EXPECT_EQ(answer.content_type, "application/json");
    } else {
      EXPECT_EQ(answer.status, 500u);
      EXPECT_FALSE(answer.has_content_type);
      EXPECT_EQ(error_lines(log),
                "ERROR tarvion::http_server: Failed to get total storage: Failed to parse MFS stat\n");
    }
  }
}

TEST(DependencyLock, LooksUpTheVersionLine) {
  // helios-extra stands before helios, so a lookup that matched only the start of a name would
  // return "9" for helios. The last entry ends inside its version string, without a closing quote.
  const std::string lock =
      "[[package]]\nname = \"helios-extra\"\nversion = \"9\"\n\n[[package]]\nname = "
      "\"helios\"\nversion = \"0.1.0\"\n\n[[package]]\nname = \"broken\"\nversion = \"1.0";
  EXPECT_EQ(hs::locked_dependency_version("helios", lock), "0.1.0");
  EXPECT_EQ(hs::locked_dependency_version("helios-extra", lock), "9");
  EXPECT_EQ(hs::locked_dependency_version("heli", lock), std::nullopt);
  // An unterminated version counts as not found, while the empty but complete one below is found
  // and returned as an empty string. Callers have to tell the two apart.
  EXPECT_EQ(hs::locked_dependency_version("broken", lock), std::nullopt);
  EXPECT_EQ(hs::locked_dependency_version("missing", lock), std::nullopt);
  EXPECT_EQ(hs::locked_dependency_version("empty", "name = \"empty\"\nversion = \"\""), "");
  EXPECT_EQ(hs::locked_dependency_version("helios"), hs::helios_version());
}

TEST_F(DashboardApi, SettingsReadAndBodyRefusals) {
  const std::string kIntervalRule =
      "Invalid following_check_interval_mins: expected a whole number of minutes from 0 to 10080";
  tarvion::config::AppConfig current;
  current.dns_setup_attempted = true;
  current.following_check_interval_mins = 7;
  // Changes only the config in memory. No file is written in this test, so the answer to the read
  // must come from the lock.
  run(api.config->replace(current));
  auto read = get("/api/config");
  EXPECT_EQ(read.status, 200u);
  EXPECT_EQ(read.content_type, "application/json");
  EXPECT_EQ(read.body, *tarvion::config::to_compact_json(current));

  // An empty content_type stands for a request without the header. answer_start is only a prefix,
  // so the parser's own wording after it is not fixed here.
  struct Case {
    std::string body;
    std::string content_type;
    std::optional<std::string> origin;
    unsigned status;
    std::string answer_start;
  };
  // The rows fix the order of the checks: content type (415), JSON syntax (400), field types and
  // values (422), and the origin last (403). So a bad body from a foreign origin gets the error
  // for its body, and only a valid one gets "Forbidden". 18446744073709551615 is the largest
  // unsigned 64-bit number and must be refused, not wrapped into range. Leaving out helios_enabled
  // counts as on, so an empty consensus list is refused there too. A repeated key is an error
  // here, unlike in the query strings.
  const Case cases[] = {
      {"{}", "text/plain", kUi, 415, "Expected request with `Content-Type: application/json`"},
      {"{}", "", kUi, 415, "Expected request with `Content-Type: application/json`"},
      {"{}", "application/jsonx", kUi, 415, "Expected"},
      {"{", "application/json", kUi, 400, "Failed to parse the request body as JSON: "},
      {"{", "application/json", "https://evil.com", 400, "Failed to parse the request body as JSON: "},
      {"{}", "text/html", "https://evil.com", 415, "Expected"},
      // The follow interval takes the settings field's bounds: whole minutes, 0 to 10080.
      {R"({"following_check_interval_mins":-1})", "application/json", kUi, 422, kIntervalRule},
      {R"({"following_check_interval_mins":-5})", "application/json", "https://evil.com", 422, kIntervalRule},
      {R"({"following_check_interval_mins":1.5})", "application/json", kUi, 422, kIntervalRule},
      {R"({"following_check_interval_mins":10081})", "application/json", kUi, 422, kIntervalRule},
      {R"({"following_check_interval_mins":99999})", "application/json", kUi, 422, kIntervalRule},
      {R"({"following_check_interval_mins":18446744073709551615})", "application/json", kUi, 422, kIntervalRule},
      {R"({"following_check_interval_mins":"30"})", "application/json", kUi, 422, kIntervalRule},
      {R"({"following_check_interval_mins":null})", "application/json", kUi, 422, kIntervalRule},
      // The daemon cannot run without an execution endpoint.
      {R"({"execution_rpcs":[]})", "application/json", kUi, 422,
       "Invalid execution_rpcs: at least one execution endpoint is required"},
      {R"({"helios_enabled":false,"consensus_rpcs":[],"execution_rpcs":[]})", "application/json", kUi, 422,
       "Invalid execution_rpcs: "},
      // Nor the light client without a consensus endpoint (off, it needs none).
      {R"({"helios_enabled":true,"consensus_rpcs":[],"execution_rpcs":["https://e.example"]})", "application/json", kUi,
       422, "Invalid consensus_rpcs: at least one consensus endpoint is required while helios_enabled is on"},
      {R"({"consensus_rpcs":[],"execution_rpcs":["https://e.example"]})", "application/json", kUi, 422,
       "Invalid consensus_rpcs: "},
      {R"({"helios_enabled":true,"helios_enabled":false})", "application/json", kUi, 422,
       "Failed to deserialize the JSON body into the target type: "},
      {R"({"consensus_rpcs":"x"})", "Application/Problem+JSON; charset=utf-8", kUi, 422,
       "Failed to deserialize the JSON body into the target type: consensus_rpcs"},
      {R"({})", "application/json", "https://shop.eth", 403, "Forbidden"},
      {R"({})", "application/json", std::nullopt, 403, "Forbidden"},
      // Endpoints the services could not call are refused by name, before the origin check.
      {R"({"execution_rpcs":["not a url"]})", "application/json", kUi, 422,
       "Invalid endpoint URL in execution_rpcs[0]: expected an absolute http or https URL"},
      {R"({"consensus_rpcs":["https://c.example","ws://c.example"]})", "application/json", kUi, 422,
       "Invalid endpoint URL in consensus_rpcs[1]: "},
      {R"({"execution_rpcs":["https://e.example"," https://e.example"]})", "application/json", kUi, 422,
       "Invalid endpoint URL in execution_rpcs[1]: "},
      {R"({"execution_rpcs":["http:e.example"]})", "application/json", kUi, 422, "Invalid endpoint URL in "},
      {R"({"execution_rpcs":["https://"]})", "application/json", kUi, 422, "Invalid endpoint URL in "},
      {R"({"execution_rpcs":["javascript://e.example/%0a"]})", "application/json", "https://evil.com", 422,
       "Invalid endpoint URL in execution_rpcs[0]: "},
  };
  for (const auto& c : cases) {
    // Uses send because save cannot leave the content type out.
    auto answer = send(http::verb::post, "/api/config", c.origin, c.body,
                       c.content_type.empty() ? std::nullopt : std::optional(c.content_type));
    EXPECT_EQ(answer.status, c.status) << c.body << " " << c.content_type;
    EXPECT_TRUE(answer.body.starts_with(c.answer_start)) << c.body << ": " << answer.body;
    EXPECT_FALSE(answer.has_content_type) << c.body;
  }
  // Over a real connection: the content type is checked before the body's size, so a
  // body over 2 MiB is 415 when it is not JSON and 413 when it is.
  auto handlers = hs::shipped_route_handlers();
  handlers.save_config_handler = hs::make_save_config_handler([this](bool on) { return autostart.sync(on); });
  hs::FrontEndState front_state;
  // The copy shares the config lock and the path with the in-process service, so the checks at the
  // end of the test cover the requests over this connection as well.
  front_state.dashboard = api;
  test::HttpsFrontEnd front(front_state, handlers);
  // 2 MiB is 2,097,152 bytes, so 3,000,000 is clearly over the limit. The other bodies are far
  // below it and must get the same answers as in-process.
  const std::string large(3'000'000, ' ');
  const std::string fitting = R"({"execution_rpcs":["not a url"]})";
  const std::string out_of_range = R"({"execution_rpcs":["https://e.example"],"following_check_interval_mins":10081})";
  const std::string no_execution = R"({"execution_rpcs":[],"following_check_interval_mins":30})";
  // The body is held by pointer, as curl takes it, so the strings must outlive the table.
  struct Sized {
    const std::string* body;
    const char* content_type;
    unsigned status;
    std::string answer;
  };
  const Sized sized[] = {
      {&large, "text/plain", 415, "Expected request with `Content-Type: application/json`"},
      {&large, "application/json", 413, "Failed to buffer the request body: length limit exceeded"},
      {&fitting, "application/json", 422,
       "Invalid endpoint URL in execution_rpcs[0]: expected an absolute http or https URL"},
      {&out_of_range, "application/json", 422, kIntervalRule},
      {&no_execution, "application/json", 422, "Invalid execution_rpcs: at least one execution endpoint is required"},
  };
  for (const auto& c : sized) {
    const auto answer =
        front.curl("POST", "tarvion.localhost", "/api/config",
                   {"-H", std::string("content-type: ") + c.content_type, "-H", std::string("origin: ") + kUi}, c.body);
    EXPECT_EQ(answer.status, c.status) << c.content_type << " " << answer.error;
    EXPECT_EQ(answer.body, c.answer);
  }

  // No refusal may leave a trace: no autostart call, no config file and an unchanged live config.
  EXPECT_TRUE(autostart.calls.empty());
  EXPECT_FALSE(std::filesystem::exists(api.config_path));
  EXPECT_EQ(read.body, get("/api/config").body);
}

TEST_F(DashboardApi, SettingsSave) {
  tarvion::config::AppConfig current;
  // The flags are set to the opposite of what the saves below post, so a handler that took the
  // posted values would be caught.
  current.dns_setup_attempted = true;
  current.dns_setup_installed = false;
  run(api.config->replace(current));

  // The dashboard's six keys; the DNS flags keep their live values, whatever is posted.
  // The interval's bounds are both saved: 0 (following paused) and 10080.
  auto saved = save(R"({"consensus_rpcs":[],"execution_rpcs":["https://e.example"],"following_check_interval_mins":0,)"
                    R"("show_tray_gas_price":false,"helios_enabled":false,"start_on_login":false,)"
                    R"("dns_setup_installed":true,"dns_setup_attempted":false})",
                    std::nullopt);
  // The body is valid and is accepted further down, so the missing origin alone causes this
  // refusal.
  EXPECT_EQ(saved.status, 403u);
  EXPECT_EQ(save(R"({"execution_rpcs":["https://e.example"],"following_check_interval_mins":10080})").status, 200u);
  EXPECT_EQ(live().following_check_interval_mins, 10080u);
  // The empty consensus list passes because the light client is switched off in the same body.
  saved = save(R"({"consensus_rpcs":[],"execution_rpcs":["https://e.example"],"following_check_interval_mins":0,)"
               R"("show_tray_gas_price":false,"helios_enabled":false,"start_on_login":false,)"
               R"("dns_setup_installed":true,"dns_setup_attempted":false})");
  EXPECT_EQ(saved.status, 200u);
  EXPECT_EQ(saved.body, R"({"success":true,"error":null})");
  EXPECT_EQ(saved.content_type, "application/json");
  auto now = live();
  EXPECT_TRUE(now.consensus_rpcs.empty());
  EXPECT_EQ(now.execution_rpcs, std::vector<std::string>{"https://e.example"});
  EXPECT_EQ(now.following_check_interval_mins, 0u);
  EXPECT_TRUE(now.dns_setup_attempted);
  EXPECT_FALSE(now.dns_setup_installed);
  // The tray reads this shared flag, so a save has to update it along with the config.
  EXPECT_FALSE(api.tray->show_tray_gas_price.load());
  // start_on_login was off already, and only a change of it reaches the autostart entry.
  EXPECT_TRUE(autostart.calls.empty());
  auto on_disk = tarvion::config::parse_config(test::read_text(api.config_path));
  // Fatal on purpose, because the parsed config is dereferenced next.
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(*tarvion::config::to_compact_json(*on_disk), *tarvion::config::to_compact_json(now));
  EXPECT_EQ(get("/api/config").body, *tarvion::config::to_compact_json(now));

  // {} saves the defaults, except the DNS flags.
  EXPECT_EQ(save("{}").status, 200u);
  tarvion::config::AppConfig defaults;
  defaults.dns_setup_attempted = true;
  EXPECT_EQ(*tarvion::config::to_compact_json(live()), *tarvion::config::to_compact_json(defaults));
  EXPECT_TRUE(api.tray->show_tray_gas_price.load());
}

TEST_F(DashboardApi, SettingsSaveFailures) {
  const auto before = *tarvion::config::to_compact_json(live());
  // The autostart update fails: nothing is saved.
  autostart.failing = {true};
  // A save that fails after passing the checks still answers 200; the success field carries the
  // result, so a client can't rely on the status.
  auto refused = save(R"({"start_on_login":true})");
  EXPECT_EQ(refused.status, 200u);
  EXPECT_EQ(refused.body, R"({"success":false,"error":"Failed to write autostart entry"})");
  EXPECT_EQ(autostart.calls, std::vector<bool>{true});
  // The autostart entry is updated before the file is written, so a failure there leaves nothing
  // to undo.
  EXPECT_FALSE(std::filesystem::exists(api.config_path));
  EXPECT_EQ(error_lines(log),
            "ERROR tarvion::http_server: Failed to update start-on-login setting: Failed to write autostart entry\n");

  // The file cannot be written (config.json is a directory): the autostart entry is put back.
  std::filesystem::create_directories(api.config_path);
  // Clearing the calls also restarts the index into failing for the next scenario.
  autostart.calls.clear();
  autostart.failing.clear();
  log.clear();
  auto unwritable = save(R"({"start_on_login":true,"following_check_interval_mins":5})");
  EXPECT_EQ(unwritable.body, R"({"success":false,"error":"Failed to write config file"})");
  // The first call switches the entry on, and the second restores the old value once the file
  // write has failed.
  EXPECT_EQ(autostart.calls, (std::vector<bool>{true, false}));
  EXPECT_EQ(error_lines(log), "ERROR tarvion::http_server: Failed to save config: Failed to write config file\n");
  // The live config is still the old one, so memory and disk do not drift apart when the write
  // fails.
  EXPECT_EQ(*tarvion::config::to_compact_json(live()), before);

  // ... and when putting it back fails too, both lines.
  autostart.calls.clear();
  // The first call, which switches the entry on, succeeds; the second, which puts it back, fails.
  autostart.failing = {false, true};
  log.clear();
  auto both = save(R"({"start_on_login":true})");
  // The client hears only about the file. The failed revert appears just in the log, ahead of the
  // save error.
  EXPECT_EQ(both.body, R"({"success":false,"error":"Failed to write config file"})");
  EXPECT_EQ(error_lines(log),
            "ERROR tarvion::http_server: Failed to revert start-on-login setting after config save failure: Failed to "
            "write autostart entry\nERROR tarvion::http_server: Failed to save config: Failed to write config file\n");

  // An unchanged start-on-login choice never touches the autostart entry.
  autostart.calls.clear();
  // config.json is still a directory, so the save fails again, but with no autostart change made
  // there is nothing to put back either.
  EXPECT_EQ(save(R"({"start_on_login":false})").body, R"({"success":false,"error":"Failed to write config file"})");
  EXPECT_TRUE(autostart.calls.empty());
  EXPECT_EQ(*tarvion::config::to_compact_json(live()), before);
}
