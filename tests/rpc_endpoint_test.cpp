// The dashboard's /rpc endpoint through the HTTPS front end with curl: anvil as the
// chain-read URL (light client off), the light client's own server on the fixture
// peers (light client on), and the scripted HTTP upstream where the exact forwarded
// request or a failing answer matters.
#include "web/http_server.hpp"

#include "light_client/client.hpp"
#include "light_client/rpc_server.hpp"
#include "platform/http_client.hpp"
#include "platform/http_pool.hpp"
#include "platform/process.hpp"
#include "support/anvil.hpp"
#include "support/chain_fixture_peers.hpp"
#include "support/https_front_end.hpp"
#include "support/log_capture.hpp"
#include "support/paths.hpp"
#include "support/peer_process.hpp"
#include "support/rpc_call.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>

using namespace tarvion;

namespace {

const std::vector<std::string> kJson = {"-H", "Content-Type: application/json"};

std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Each test runs twice: forwarding through the shared client alone, and through the
// kept-alive client the daemon gives a plain-http chain-read URL.
class RpcEndpointTest : public ::testing::TestWithParam<bool> {
 protected:
  // A peer that cannot start fails every test (a throw here would only skip them).
  static void SetUpTestSuite() {
    try {
      anvil_ = test::Anvil::start().release();
      upstream_ = new test::PeerProcess({"python3", test::peers_dir() + "/http_upstream.py"});
    } catch (const std::exception& e) {
      setup_error_ = e.what();
    }
    runtime_ = new rt::Runtime(2);
    runtime_->start();
    shared_client_ = new std::shared_ptr<http::Client>(std::make_shared<http::Client>(runtime_->executor()));
  }
  static void TearDownTestSuite() {
    delete shared_client_;
    delete runtime_;
    delete upstream_;
    delete anvil_;
  }

  void SetUp() override { ASSERT_TRUE(anvil_ && upstream_) << setup_error_; }

  /// A front end whose chain-read URL is `rpc_url`.
  std::unique_ptr<test::HttpsFrontEnd> front(const std::string& rpc_url) const {
    web::FrontEndState state;
    state.rpc.http_client = *shared_client_;
    if (GetParam()) state.rpc.rpc_http_client = http::make_plain_http_client(**shared_client_, runtime_->executor());
    state.rpc.rpc_url = rpc_url;
    return std::make_unique<test::HttpsFrontEnd>(state);
  }
  static test::CurlAnswer post(const test::HttpsFrontEnd& f, const std::string& body,
                               const std::vector<std::string>& extra = kJson) {
    return f.curl("POST", "tarvion.localhost", "/rpc", extra, &body);
  }
  /// The paths the upstream has been asked for so far.
  static std::vector<std::string> seen() {
    auto out = process::run(process::Command{"curl", {"-sS", upstream_->url("/seen")}, {}, {}, {}});
    return nlohmann::json::parse(out->stdout_text).get<std::vector<std::string>>();
  }
  /// How often the upstream has been asked for `path` so far.
  static std::size_t asked(const std::string& path) {
    const auto paths = seen();
    return static_cast<std::size_t>(std::count(paths.begin(), paths.end(), path));
  }

  static test::Anvil* anvil_;
  static test::PeerProcess* upstream_;
  static rt::Runtime* runtime_;
  static std::shared_ptr<http::Client>* shared_client_;
  static std::string setup_error_;
};
std::string RpcEndpointTest::setup_error_;
test::Anvil* RpcEndpointTest::anvil_ = nullptr;
test::PeerProcess* RpcEndpointTest::upstream_ = nullptr;
rt::Runtime* RpcEndpointTest::runtime_ = nullptr;
std::shared_ptr<http::Client>* RpcEndpointTest::shared_client_ = nullptr;

}  // namespace

// Whatever anvil answers to a body, sent straight to it, comes back through /rpc.
TEST_P(RpcEndpointTest, AnswersPassThroughUnchanged) {
  auto f = front(anvil_->url());
  const std::vector<std::string> bodies = {
      R"({"jsonrpc":"2.0","id":7,"method":"eth_chainId","params":[]})",
      R"([{"jsonrpc":"2.0","id":1,"method":"eth_chainId"},{"jsonrpc":"2.0","id":2,"method":"net_version"}])",
      R"({"jsonrpc":"2.0","id":3,"method":"eth_getBalance","params":["0x01"]})",
  };
  for (const auto& body : bodies) {
    auto direct = process::run(process::Command{"curl",
                                                {"-sS", "-H", "Content-Type: application/json", "--data-binary", body,
                                                 "-w", "\n%{http_code} %{content_type}", anvil_->url()},
                                                {},
                                                {},
                                                {}});
    auto ours = post(*f, body);
    EXPECT_EQ(ours.body + "\n" + std::to_string(ours.status) + " " + ours["content-type"], direct->stdout_text)
        << body << ours.error;
    EXPECT_FALSE(ours.has("access-control-allow-origin")) << body;
    EXPECT_FALSE(ours.has("cache-control")) << body;
  }
  auto cors = post(*f, bodies[0], with(kJson, {"-H", "Origin: https://app.eth"}));
  EXPECT_EQ(cors.status, 200u);
  EXPECT_EQ(nlohmann::json::parse(cors.body)["result"], "0x7a69");
  EXPECT_EQ(cors["access-control-allow-origin"], "https://app.eth");
  EXPECT_EQ(cors.all("vary"), std::vector<std::string>{"Origin"});

  auto get = f->curl("GET", "tarvion.localhost", "/rpc");
  EXPECT_EQ(get.status, 405u);
}

// Only the body and Content-Type "application/json" go upstream; the upstream's status,
// Content-Type and body come back, errors included.
TEST_P(RpcEndpointTest, ForwardsTheBodyAloneAndReturnsTheUpstreamAnswer) {
  auto echo = front(upstream_->url("/echo"));
  const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"eth_getBalance","params":["0x01","latest"]})";
  auto answer =
      post(*echo, body,
           {"-H", "Content-Type: text/plain", "-H", "Authorization: Bearer t", "-H", "Cookie: c=1", "-H", "X-Custom: 1",
            "-H", "Origin: https://tarvion.localhost", "-H", "Referer: https://tarvion.localhost/"});
  ASSERT_EQ(answer.status, 200u) << answer.error;
  const auto forwarded = nlohmann::json::parse(answer.body);
  EXPECT_EQ(forwarded["method"], "POST");
  EXPECT_EQ(forwarded["path"], "/echo");
  EXPECT_EQ(forwarded["body"].get<std::string>(), body);
  std::vector<std::string> content_types;
  for (const auto& field : forwarded["headers"]) {
    const auto name = field[0].get<std::string>();
    for (const char* never : {"Authorization", "Cookie", "X-Custom", "Origin", "Referer"}) {
      EXPECT_NE(name, never);
    }
    if (name == "Content-Type") content_types.push_back(field[1]);
  }
  EXPECT_EQ(content_types, std::vector<std::string>{"application/json"});

  struct Case {
    std::string path;
    unsigned status;
    std::string content_type;  // "" : none
    std::string body;
  };
  const Case cases[] = {
      {"/reply?status=500&type=application/json&body=%7B%22error%22%3A1%7D", 500, "application/json", R"({"error":1})"},
      {"/reply?status=200&type=text/html&body=%3Cp%3E", 200, "text/html", "<p>"},
      {"/reply?status=404&body=gone", 404, "", "gone"},
      {"/reply?status=299", 299, "", ""},
  };
  for (const auto& c : cases) {
    auto f = front(upstream_->url(c.path));
    auto reply = post(*f, "{}", with(kJson, {"-H", "Origin: https://site.wei"}));
    EXPECT_EQ(reply.status, c.status) << c.path;
    EXPECT_EQ(reply["content-type"], c.content_type) << c.path;
    EXPECT_EQ(reply.has("content-type"), !c.content_type.empty()) << c.path;
    EXPECT_EQ(reply.body, c.body) << c.path;
    EXPECT_EQ(reply["access-control-allow-origin"], "https://site.wei") << c.path;
  }
  // Of the upstream's fields only Content-Type crosses: no cookies, Server or others.
  auto fields = front(upstream_->url("/headers"));
  auto reply = post(*fields, "{}");
  ASSERT_EQ(reply.status, 200u) << reply.error;
  std::vector<std::string> names;
  for (const auto& [name, value] : reply.headers) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"content-length", "date"}));
}

TEST_P(RpcEndpointTest, OriginsOutsideTheSitesAreRefusedBeforeForwarding) {
  auto f = front(upstream_->url("/echo/refused"));
  const std::size_t before = asked("/echo/refused");
  for (const std::string origin :
       {"null", "http://app.eth", "https://evil.example", "https://app.eth.evil.example", "https://eth",
        "https://app.eth:443@evil.example", "ftp://app.eth", "chrome-extension://app.eth"}) {
    for (const std::string method : {"POST", "OPTIONS"}) {
      const std::string body = "{}";
      auto answer =
          f->curl(method, "tarvion.localhost", "/rpc", {"-H", "Origin: " + origin}, method == "POST" ? &body : nullptr);
      EXPECT_EQ(answer.status, 403u) << method << " " << origin;
      EXPECT_EQ(answer.body, "Forbidden") << method << " " << origin;
      EXPECT_FALSE(answer.has("content-type")) << method << " " << origin;
      EXPECT_FALSE(answer.has("access-control-allow-origin")) << method << " " << origin;
    }
  }
  for (const std::string origin : {"https://TARVION.localhost", "https://a.b.eth", "https://x.eth.localhost:8443",
                                   "https://x.wei.localhost", "https://name.wei"}) {
    const std::string body = "{}";
    auto answer = f->curl("POST", "tarvion.localhost", "/rpc", {"-H", "Origin: " + origin}, &body);
    EXPECT_EQ(answer.status, 200u) << origin;
    EXPECT_EQ(answer["access-control-allow-origin"], origin);
  }
  EXPECT_EQ(asked("/echo/refused") - before, 5u);  // the allowed ones alone

  // A preflight needs an Origin, unlike a POST.
  auto bare = f->curl("OPTIONS", "tarvion.localhost", "/rpc");
  EXPECT_EQ(bare.status, 403u);
  EXPECT_EQ(bare.body, "Forbidden");
}

// Only the standard reads and raw transactions go on: every other method (managing,
// debugging or signing on the node, anvil's own unsigned sends) is answered here (-32601
// naming it; eth_accounts with no accounts) and never reaches it, alone or in a batch,
// while the rest of a batch goes on: anvil, whose accounts are unlocked, is left as it was.
TEST_P(RpcEndpointTest, NodeManagementAndSigningMethodsNeverReachTheNode) {
  auto f = front(anvil_->url());
  const auto rpc = [&](const std::string& body) {
    auto answer = post(*f, body, with(kJson, {"-H", "Origin: https://app.eth"}));
    EXPECT_EQ(answer.status, 200u) << body << answer.error;
    EXPECT_EQ(answer["content-type"], "application/json") << body;
    EXPECT_EQ(answer["access-control-allow-origin"], "https://app.eth") << body;
    return nlohmann::json::parse(answer.body, nullptr, false);
  };
  const auto direct = [&](const std::string& method, nlohmann::json params) {
    return test::call_rpc(*runtime_, anvil_->url(), method, std::move(params))["result"];
  };
  const auto accounts = direct("eth_accounts", nlohmann::json::array());
  ASSERT_FALSE(accounts.empty());
  const std::string sender = accounts[0];
  const std::string stranger = "0x00000000000000000000000000000000000000aa";
  const auto nonce = direct("eth_getTransactionCount", {sender, "latest"});
  const auto block = direct("eth_blockNumber", nlohmann::json::array());

  const nlohmann::json transfer = {{"from", sender}, {"to", stranger}, {"value", "0x1"}};
  const std::pair<std::string, nlohmann::json> refused[] = {
      {"eth_sendTransaction", {transfer}},
      {"eth_sendUnsignedTransaction", {transfer}},
      {"eth_sendTransactionSync", {transfer}},
      {"eth_signTransaction", {transfer}},
      {"eth_sign", {sender, "0x00"}},
      {"eth_signTypedData_v4", {sender, "{}"}},
      {"personal_sign", {"0x00", sender}},
      {"anvil_setBalance", {stranger, "0x1000"}},
      {"hardhat_setBalance", {stranger, "0x1000"}},
      {"evm_mine", nlohmann::json::array()},
      {"anvil_mine", nlohmann::json::array()},
      {"debug_traceTransaction", {"0x00"}},
      {"admin_nodeInfo", nlohmann::json::array()},
      {"txpool_content", nlohmann::json::array()},
      {"no_such_method", nlohmann::json::array()},
      {"ETH_CHAINID", nlohmann::json::array()},
  };
  for (const auto& [method, params] : refused) {
    const nlohmann::json request = {{"jsonrpc", "2.0"}, {"id", 9}, {"method", method}, {"params", params}};
    const auto reply = rpc(request.dump());
    EXPECT_EQ(reply["id"], 9) << method;
    EXPECT_EQ(reply["error"]["code"], -32601) << method << reply.dump();
    EXPECT_EQ(reply["error"]["message"], "the method " + method + " does not exist/is not available");
  }
  EXPECT_EQ(rpc(R"({"jsonrpc":"2.0","id":1,"method":"eth_accounts"})")["result"], nlohmann::json::array());

  // A batch is screened entry by entry; refused notifications get no answer.
  const nlohmann::json batch = {
      {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "eth_sendTransaction"}, {"params", {transfer}}},
      {{"jsonrpc", "2.0"}, {"id", 2}, {"method", "eth_chainId"}},
      {{"jsonrpc", "2.0"}, {"id", 3}, {"method", "eth_accounts"}},
      {{"jsonrpc", "2.0"}, {"method", "anvil_setBalance"}, {"params", {stranger, "0x1000"}}},
      {{"jsonrpc", "2.0"}, {"id", 5}, {"method", "eth_getBalance"}, {"params", {stranger, "latest"}}},
  };
  std::map<int, nlohmann::json> by_id;
  const auto answers = rpc(batch.dump());
  ASSERT_TRUE(answers.is_array()) << answers.dump();
  for (const auto& answer : answers) by_id[answer["id"].get<int>()] = answer;
  ASSERT_EQ(by_id.size(), 4u) << answers.dump();
  EXPECT_EQ(by_id[1]["error"]["code"], -32601);
  EXPECT_EQ(by_id[2]["result"], "0x7a69");
  EXPECT_EQ(by_id[3]["result"], nlohmann::json::array());
  EXPECT_EQ(by_id[5]["result"], "0x0");

  // A member the node might read as the method (Go's decoder matches names in any case)
  // does not go on: only the request's own members do.
  auto echo = front(upstream_->url("/echo"));
  const auto smuggled = post(*echo, R"({"Method":"eth_sendTransaction","jsonrpc":"2.0","id":6,"method":"eth_chainId",)"
                                    R"("METHOD":"eth_sign","params":[],"id":6})");
  ASSERT_EQ(smuggled.status, 200u) << smuggled.error;
  EXPECT_EQ(nlohmann::json::parse(smuggled.body)["body"],
            R"({"jsonrpc":"2.0","id":6,"method":"eth_chainId","params":[]})");

  EXPECT_EQ(direct("eth_getTransactionCount", {sender, "latest"}), nonce);
  EXPECT_EQ(direct("eth_getBalance", {stranger, "latest"}), "0x0");
  EXPECT_EQ(direct("eth_blockNumber", nlohmann::json::array()), block);
  // Raw transactions still go on: anvil's own answer to a malformed one comes back.
  const auto raw = rpc(R"({"jsonrpc":"2.0","id":7,"method":"eth_sendRawTransaction","params":["0x00"]})");
  ASSERT_TRUE(raw.contains("error")) << raw.dump();
  EXPECT_NE(raw["error"]["code"], -32601);
}

// What is not JSON, and batches of more than 1,000 entries, are answered here as the
// light client's server answers them, and nothing is sent.
TEST_P(RpcEndpointTest, MalformedBodiesAndLargeBatchesAreAnsweredHere) {
  auto f = front(upstream_->url("/echo/screened"));
  const auto batch_of = [](std::size_t n) {
    nlohmann::json requests = nlohmann::json::array();
    for (std::size_t i = 0; i < n; ++i) requests.push_back({{"jsonrpc", "2.0"}, {"id", i}, {"method", "eth_chainId"}});
    return requests.dump();
  };
  const std::string nested = std::string(200, '[') + std::string(200, ']');
  const std::pair<std::string, std::string> cases[] = {
      {"this is not JSON", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})"},
      {"", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})"},
      {"{\"id\":1,\"method\":\"eth_chainId\",\"x\":\"\xFF\"}",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})"},
      {nested,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error: nested deeper than 128 levels"}})"},
      {batch_of(1001),
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"batch too large: more than 1000 entries"}})"},
  };
  const std::size_t before = asked("/echo/screened");
  for (const auto& [body, expected] : cases) {
    auto answer = post(*f, body, with(kJson, {"-H", "Origin: https://site.wei"}));
    EXPECT_EQ(answer.status, 200u) << body.substr(0, 40);
    EXPECT_EQ(answer["content-type"], "application/json");
    EXPECT_EQ(answer["access-control-allow-origin"], "https://site.wei");
    EXPECT_EQ(answer.body, expected) << body.substr(0, 40);
  }
  EXPECT_EQ(asked("/echo/screened"), before);
  // A batch at the cap goes on whole.
  auto full = post(*f, batch_of(1000));
  ASSERT_EQ(full.status, 200u) << full.error;
  EXPECT_EQ(nlohmann::json::parse(nlohmann::json::parse(full.body)["body"].get<std::string>()).size(), 1000u);
  EXPECT_EQ(asked("/echo/screened"), before + 1);
}

TEST_P(RpcEndpointTest, PreflightHeadersInOrder) {
  auto f = front(upstream_->url("/echo"));
  // The CORS fields in order; the toolkit writes fields of one name together, so the
  // two Vary lines are compared on their own.
  const auto ours = [](const test::CurlAnswer& a) {
    std::vector<std::string> out;
    for (const auto& [name, value] : a.headers) {
      if (name.starts_with("access-control-")) out.push_back(name + ": " + value);
    }
    for (const auto& value : a.all("vary")) out.push_back("vary: " + value);
    return out;
  };
  auto asked = f->curl("OPTIONS", "tarvion.localhost", "/rpc",
                       {"-H", "Origin: https://app.eth", "-H", "Access-Control-Request-Method: POST", "-H",
                        "Access-Control-Request-Headers: content-type, x-custom"});
  EXPECT_EQ(asked.status, 204u);
  EXPECT_TRUE(asked.body.empty());
  const std::vector<std::string> expected = {
      "access-control-allow-origin: https://app.eth", "access-control-allow-methods: POST, OPTIONS",
      "access-control-allow-headers: content-type, x-custom", "vary: Origin", "vary: Access-Control-Request-Headers"};
  EXPECT_EQ(ours(asked), expected);
  auto plain = f->curl("OPTIONS", "tarvion.localhost", "/rpc", {"-H", "Origin: https://app.eth"});
  EXPECT_EQ(plain.status, 204u);
  const std::vector<std::string> expected_plain = {"access-control-allow-origin: https://app.eth",
                                                   "access-control-allow-methods: POST, OPTIONS",
                                                   "access-control-allow-headers: content-type", "vary: Origin"};
  EXPECT_EQ(ours(plain), expected_plain);
  EXPECT_FALSE(plain.has("access-control-max-age"));
  EXPECT_FALSE(plain.has("access-control-allow-credentials"));
}

TEST_P(RpcEndpointTest, BodyLimit) {
  auto f = front(upstream_->url("/echo"));
  const std::string frame = R"({"jsonrpc":"2.0","id":1,"method":"eth_chainId","params":[""]})";
  std::string limit = frame;
  limit.insert(limit.size() - 3, std::string(2'097'152 - frame.size(), 'x'));
  auto at_limit = post(*f, limit);
  ASSERT_EQ(at_limit.status, 200u) << at_limit.error;
  EXPECT_EQ(nlohmann::json::parse(at_limit.body)["body"].get<std::string>().size(), limit.size());
  const auto before = seen().size();
  auto over = post(*f, limit + "x", with(kJson, {"-H", "Origin: https://app.eth"}));
  EXPECT_EQ(over.status, 413u);
  EXPECT_TRUE(over.body.starts_with("Failed to buffer the request body: ")) << over.body;
  EXPECT_EQ(over["content-type"], "text/plain; charset=utf-8");
  EXPECT_FALSE(over.has("access-control-allow-origin"));
  EXPECT_EQ(seen().size(), before + 1);  // only the listing itself
}

// Failures name the light client's server, never the chain-read URL (it may hold an
// API key), and nothing is logged.
TEST_P(RpcEndpointTest, UpstreamFailuresHideTheUrl) {
  test::LogCapture log;
  struct Case {
    std::string url;
    std::string body;
  };
  const Case cases[] = {
      {"http://127.0.0.1:1/v3/SECRETKEY", "Failed to reach local Helios RPC"},
      {upstream_->url("/hangup?key=SECRETKEY"), "Failed to reach local Helios RPC"},
      {upstream_->url("/truncated?key=SECRETKEY"), "Failed to read local Helios RPC response"},
  };
  for (const auto& c : cases) {
    auto f = front(c.url);
    auto plain = post(*f, "{}");
    EXPECT_EQ(plain.status, 502u) << c.url;
    EXPECT_EQ(plain.body, c.body) << c.url;
    EXPECT_FALSE(plain.has("content-type")) << c.url;
    EXPECT_FALSE(plain.has("access-control-allow-origin")) << c.url;
    auto cors = post(*f, "{}", with(kJson, {"-H", "Origin: https://tarvion.localhost"}));
    EXPECT_EQ(cors.status, 502u) << c.url;
    EXPECT_EQ(cors["access-control-allow-origin"], "https://tarvion.localhost") << c.url;
    for (const auto& [name, value] : cors.headers) EXPECT_EQ(value.find("SECRETKEY"), std::string::npos) << name;
  }
  EXPECT_EQ(log.count("SECRETKEY"), 0u);
  // Connection ends show at DEBUG only.
  for (const char* level : {"INFO", "WARN", "ERROR"}) {
    EXPECT_EQ(log.count(fmt::format("{} tarvion::http_server", level)), 0u) << level;
  }
}

// With the light client on, /rpc fronts the light client's own server (synced on the
// fixture beacon peer, the fixture execution peer behind it): what that server answers
// to a batch, a body that is not JSON and a failing call comes back as it gave it, and
// of its header fields only Content-Type crosses.
TEST_P(RpcEndpointTest, LightClientServerAnswersPassThroughUnchanged) {
  namespace lc = tarvion::light_client;
  test::BeaconFixturePeer beacon(runtime_->executor());
  test::ExecutionFixturePeer execution(runtime_->executor());
  test::TempDir dir;
  lc::Options options;
  options.consensus_url = beacon.url() + "/";
  options.execution_url = execution.url();
  options.data_dir = dir.path();
  options.network = lc::NetworkConfig::mainnet();
  options.checkpoint = test::BeaconFixturePeer::bootstrap_root();
  options.now_unix = [] { return test::BeaconFixturePeer::fixture_now(); };
  auto client = lc::build(runtime_->executor(), std::move(options));
  ASSERT_TRUE(client) << client.error().alternate();
  const auto synced = test::run(*runtime_, rt::with_timeout((*client)->wait_synced(), std::chrono::seconds(60)));
  ASSERT_TRUE(synced && *synced) << "the light client did not sync";
  auto server = test::run(*runtime_, lc::start_rpc_server(*client, {boost::asio::ip::make_address("127.0.0.1"), 0}));
  ASSERT_TRUE(server) << server.error().alternate();
  const auto server_url = fmt::format("http://127.0.0.1:{}", (*server)->local_endpoint().port());
  auto f = front(server_url);

  const std::string head = fmt::format("0x{:x}", test::BeaconFixturePeer::kHeadBlockNumber);
  const std::vector<std::string> bodies = {
      R"([{"jsonrpc":"2.0","id":1,"method":"eth_blockNumber"},{"jsonrpc":"2.0","id":"b","method":"eth_chainId"},)"
      R"({"jsonrpc":"2.0","id":3,"method":"eth_getBalance","params":["0x1234","latest"]},)"
      R"({"jsonrpc":"2.0","method":"eth_blockNumber"},17])",
      "this is not JSON",
      R"({"jsonrpc":"2.0","id":4,"method":"eth_getTransactionReceipt","params":["0x2dac1b27ab58b493f902dda8b63979a112398d747f1761c0891777c0983e591f"]})",
      R"({"jsonrpc":"2.0","id":5,"method":"eth_getBalance","params":["0x00000000219ab540356cbb839cbe05303d7705fa","earliest"]})",
      R"({"jsonrpc":"2.0","method":"eth_blockNumber"})",
  };
  for (const auto& body : bodies) {
    auto direct =
        process::run(process::Command{"curl",
                                      {"-sS", "-D", "/dev/stderr", "-H", "Content-Type: application/json",
                                       "--data-binary", body, "-w", "\n%{http_code} %{content_type}", server_url},
                                      {},
                                      {},
                                      {}});
    ASSERT_TRUE(direct && direct->status.success()) << body;
    auto ours = post(*f, body, with(kJson, {"-H", "Origin: https://app.eth"}));
    EXPECT_EQ(ours.body + "\n" + std::to_string(ours.status) + " " + ours["content-type"], direct->stdout_text)
        << body << ours.error;
    // The server's own Date aside (the front end writes its own), nothing but CORS is added.
    std::vector<std::string> names;
    for (const auto& [name, value] : ours.headers) {
      if (!name.starts_with("access-control-") && name != "vary") names.push_back(name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"content-type", "content-length", "date"})) << body << "\n"
                                                                                           << direct->stderr_text;
    EXPECT_EQ(ours["access-control-allow-origin"], "https://app.eth");
  }
  const auto batch = nlohmann::json::parse(post(*f, bodies[0]).body);
  ASSERT_TRUE(batch.is_array()) << batch.dump();
  ASSERT_EQ(batch.size(), 4u);
  EXPECT_EQ(batch[0]["result"], head);
  EXPECT_EQ(batch[1]["result"], "0x1");
  EXPECT_EQ(batch[2]["error"]["code"], -32602);
  EXPECT_EQ(batch[3]["error"]["code"], -32600);
  EXPECT_EQ(nlohmann::json::parse(post(*f, bodies[1]).body)["error"]["code"], -32700);
  EXPECT_EQ(nlohmann::json::parse(post(*f, bodies[2]).body)["error"]["code"], -32601);

  test::run(*runtime_, (*client)->shutdown());
  ASSERT_TRUE((*server)->stop());
  test::run(*runtime_, (*server)->stopped());
}

INSTANTIATE_TEST_SUITE_P(Clients, RpcEndpointTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& client) {
                           return client.param ? "Pooled" : "Shared";
                         });
