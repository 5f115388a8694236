#include "chain/rpc_proxy.hpp"

#include "light_client/beacon_json.hpp"
#include "platform/http_client.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"
#include "support/raw_http.hpp"
#include "support/run.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <boost/asio/write.hpp>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <thread>

using namespace tarvion;
namespace bhttp = boost::beast::http;

namespace {

struct Seen {
  std::string method, target, body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// A loopback upstream that records what reaches it and answers as scripted.
class Upstream {
 public:
  struct Script {
    unsigned status = 200;
    std::string body = R"({"jsonrpc":"2.0","id":1,"result":"0x10"})";
    std::vector<std::pair<std::string, std::string>> headers = {};
  };

  Upstream(rt::Executor ex, Script script) : script_(std::move(script)) {
    auto log = log_;
    auto sc = script_;
    web::Service service = [log, sc](const web::RequestHeader&) {
      return web::Endpoint{{}, [log, sc](web::Request req) -> Task<web::Response> {
                             Seen seen{std::string(req.method_string()), std::string(req.target()), req.body(), {}};
                             for (const auto& f : req)
                               seen.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
                             {
                               std::lock_guard lock(log->mutex);
                               log->seen.push_back(std::move(seen));
                             }
                             web::Response res(static_cast<bhttp::status>(sc.status), 11);
                             for (const auto& [k, v] : sc.headers) res.insert(k, v);
                             res.body() = sc.body;
                             co_return res;
                           }};
    };
    listener_ = *web::Listener::bind(ex, {boost::asio::ip::make_address("127.0.0.1"), 0}, service);
    rt::spawn_detached(ex, [](std::shared_ptr<web::Listener> l) -> Task<void> { co_await l->serve(); }(listener_));
  }
  ~Upstream() { (void)listener_->stop(); }

  std::string url(std::string_view path = "") const {
    return fmt::format("http://127.0.0.1:{}{}", listener_->port(), path);
  }
  std::vector<Seen> seen() const {
    std::lock_guard lock(log_->mutex);
    return log_->seen;
  }

 private:
  struct Log {
    std::mutex mutex;
    std::vector<Seen> seen;
  };
  Script script_;
  std::shared_ptr<Log> log_ = std::make_shared<Log>();
  std::shared_ptr<web::Listener> listener_;
};

std::string closed_port_url() {
  // Bind and release a port so nothing listens there.
  boost::asio::io_context io;
  web::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  auto port = a.local_endpoint().port();
  return fmt::format("http://127.0.0.1:{}", port);
}

class RpcProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_.start();
    client_ = std::make_shared<http::Client>(runtime_.executor());
    config_ = std::make_shared<config::ConfigLock>();
    port_ = wait(chain::run_internal_proxy(config_, client_)).value();
  }

  template <class T>
  T wait(Task<T> task) {
    return tarvion::test::run(runtime_, std::move(task));
  }

  void set_endpoints(std::vector<std::string> consensus, std::vector<std::string> execution) {
    wait([&]() -> Task<int> {
      auto w = co_await config_->write();
      w->consensus_rpcs = std::move(consensus);
      w->execution_rpcs = std::move(execution);
      co_return 0;
    }());
  }

  http::Response send(std::string method, std::string path, std::string body = {}, http::Headers headers = {}) {
    http::Request req;
    req.method = std::move(method);
    req.url = fmt::format("http://127.0.0.1:{}{}", port_, path);
    req.body = std::move(body);
    req.headers = std::move(headers);
    return wait(client_->send(std::move(req))).value();
  }

  rt::Runtime runtime_{4};
  std::shared_ptr<http::Client> client_;
  std::shared_ptr<config::ConfigLock> config_;
  std::uint16_t port_ = 0;
};

}  // namespace

TEST_F(RpcProxyTest, ExecutionFailsOverInListOrder) {
  Upstream unavailable(runtime_.executor(), {503, "busy"});
  Upstream rpc_error(runtime_.executor(), {200, R"({"jsonrpc":"2.0","id":1,"error":{"code":-1}})"});
  Upstream accepted(runtime_.executor(), {202, "plain text", {{"Content-Type", "text/plain"}, {"X-Up", "1"}}});
  const std::string refused = closed_port_url();

  struct Case {
    std::vector<std::string> endpoints;
    unsigned status;
    std::string body;
    bool json;
    std::vector<std::string> warns;
  };
  const std::string up503 = unavailable.url(), uperr = rpc_error.url(), up202 = accepted.url();
  const Case cases[] = {
      {{}, 502, "No execution RPCs configured", false, {}},
      {{refused, uperr},
       200,
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-1}})",
       true,
       {fmt::format("Execution proxy: request to {} failed: error sending request for url ({})", refused, refused)}},
      {{up503 + "/secret-key?k=1", up202},
       202,
       "plain text",
       true,
       {fmt::format("Execution proxy: {} returned status 503 Service Unavailable", up503)}},
      {{up503, refused, "not a url"},
       502,
       "All configured execution RPCs failed",
       false,
       {fmt::format("Execution proxy: {} returned status 503 Service Unavailable", up503),
        fmt::format("Execution proxy: request to {} failed: error sending request for url ({})", refused, refused),
        "Execution proxy: request to not a url failed: error sending request for url (not a url)"}},
  };
  for (const auto& c : cases) {
    set_endpoints({}, c.endpoints);
    log::Capture capture;
    auto res = send("POST", "/execution/anything?x=1", R"({"method":"eth_blockNumber"})");
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
    EXPECT_EQ(res.header("content-type").has_value(), c.json);
    if (c.json) {
      EXPECT_EQ(*res.header("content-type"), "application/json");
    }
    EXPECT_FALSE(res.header("x-up").has_value());
    EXPECT_EQ(capture.messages(log::Level::warn, "tarvion::rpc_proxy"), c.warns);
  }
  // The body went out unchanged, to the URL as configured, with JSON as its only type.
  auto seen = accepted.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/");
  EXPECT_EQ(seen[0].body, R"({"method":"eth_blockNumber"})");
  EXPECT_EQ(unavailable.seen().at(0).target, "/secret-key?k=1");
}

TEST_F(RpcProxyTest, ExecutionRoutesAndLimits) {
  Upstream up(runtime_.executor(), {});
  set_endpoints({}, {up.url()});
  EXPECT_EQ(send("GET", "/execution").status, 405u);
  EXPECT_EQ(send("GET", "/execution").header("allow"), "POST");
  EXPECT_EQ(send("POST", "/elsewhere").status, 404u);
  auto big = send("POST", "/execution", std::string(2'097'153, 'x'));
  EXPECT_EQ(big.status, 413u);
  EXPECT_EQ(send("POST", "/execution", std::string(2'097'152, 'x')).status, 200u);
  EXPECT_EQ(up.seen().size(), 1u);
}

// The proxy serves local programs alone: a foreign Host or none, or any Origin but a
// browser extension's, gets 403 and no endpoint is asked; the light client's own requests (libcurl,
// Host 127.0.0.1:port) and other local names are served.
TEST_F(RpcProxyTest, OnlyLocalProgramsAreServed) {
  Upstream execution(runtime_.executor(), {});
  Upstream beacon(runtime_.executor(), {200, "{}"});
  set_endpoints({beacon.url()}, {execution.url()});
  struct Case {
    std::string request_line;
    std::string fields;
    bool served;
  };
  const Case cases[] = {
      {"POST /execution", "Host: rebound.example:" + std::to_string(port_), false},
      {"GET /consensus/eth/v1/beacon/genesis", "Host: rebound.example", false},
      {"POST /execution", "", false},
      {"POST /execution", "Host: localhost\r\nOrigin: https://evil.example", false},
      {"GET /consensus/eth/v1/beacon/genesis", "Host: 127.0.0.1\r\nOrigin: null", false},
      {"POST /execution", "Host: localhost\r\nOrigin: ipfs://bafkqaddumfzhm2lpnyww433emu", false},
      {"POST /execution", "Host: localhost\r\nOrigin: web3://evil.eth", false},
      {"GET /consensus/eth/v1/beacon/genesis", "Host: localhost\r\nOrigin: isolated-app://abc", false},
      {"POST /execution", "Host: localhost\r\nOrigin: moz-extension://0f1e2d3c-4b5a", true},
      {"POST /execution", "Host: localhost:" + std::to_string(port_), true},
      {"GET /consensus/eth/v1/beacon/genesis", "Host: [::1]", true},
  };
  for (const auto& c : cases) {
    const auto before = execution.seen().size() + beacon.seen().size();
    const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"eth_blockNumber"})";
    const std::string answer = test::raw_exchange(
        port_, fmt::format("{} HTTP/1.1\r\n{}{}Connection: close\r\nContent-Length: {}\r\n\r\n{}", c.request_line,
                           c.fields, c.fields.empty() ? "" : "\r\n", body.size(), body));
    const auto after = execution.seen().size() + beacon.seen().size();
    if (c.served) {
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << c.fields << answer;
      EXPECT_EQ(after, before + 1) << c.fields;
    } else {
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 403 ")) << c.fields << answer;
      EXPECT_TRUE(answer.ends_with("\r\n\r\nForbidden")) << c.fields << answer;
      EXPECT_EQ(after, before) << c.fields;
    }
  }
  EXPECT_EQ(send("POST", "/execution", "{}").status, 200u);
}

// A request body that stops short is not waited for past the body deadline.
TEST_F(RpcProxyTest, StalledBodiesAreNotWaitedFor) {
  Upstream execution(runtime_.executor(), {});
  set_endpoints({}, {execution.url()});
  web::ListenerOptions options;
  options.timeouts.body = std::chrono::milliseconds(300);
  const auto port = wait(chain::run_internal_proxy(config_, client_, std::move(options))).value();
  test::RawConnection stalled(port);
  ASSERT_TRUE(stalled.send("POST /execution HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000\r\n\r\n{\"id\":1,"));
  EXPECT_EQ(stalled.read_until_close(), std::optional<std::string>(""));
  EXPECT_TRUE(execution.seen().empty());
}

TEST_F(RpcProxyTest, ConsensusForwardsPathQueryHeadersAndAnswer) {
  Upstream beacon(runtime_.executor(),
                  {206, "partial", {{"X-Multi", "a"}, {"Content-Type", "application/octet-stream"}, {"X-Multi", "b"}}});
  set_endpoints({beacon.url("/api//")}, {});
  auto res = send("GET", "/consensus/eth/v1/beacon/genesis?a=1", "",
                  {{"X-Rep", "1"}, {"Accept", "application/json"}, {"X-Rep", "2"}});
  EXPECT_EQ(res.status, 206u);
  EXPECT_EQ(res.body, "partial");
  EXPECT_EQ(res.header("content-type"), "application/octet-stream");
  std::vector<std::string> multi;
  for (const auto& [k, v] : res.headers)
    if (k == "X-Multi" || k == "x-multi") multi.push_back(v);
  EXPECT_EQ(multi, (std::vector<std::string>{"a", "b"}));
  // Every value of a name comes together, at the name's first place, both ways.
  const auto names_among = [](const auto& fields, std::vector<std::string> wanted) {
    std::vector<std::string> out;
    for (const auto& [k, v] : fields) {
      std::string lower = tarvion::text::ascii_lower(k);
      if (std::find(wanted.begin(), wanted.end(), lower) != wanted.end()) out.push_back(lower);
    }
    return out;
  };
  EXPECT_EQ(names_among(res.headers, {"x-multi", "content-type"}),
            (std::vector<std::string>{"x-multi", "x-multi", "content-type"}));

  send("GET", "/consensus");
  send("GET", "/consensus?");
  send("POST", "/consensus/eth/v1/x", "payload");
  auto seen = beacon.seen();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].target, "/api/eth/v1/beacon/genesis?a=1");
  std::vector<std::string> reps;
  for (const auto& [k, v] : seen[0].headers)
    if (k == "X-Rep") reps.push_back(v);
  EXPECT_EQ(reps, (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(names_among(seen[0].headers, {"x-rep", "accept"}), (std::vector<std::string>{"x-rep", "x-rep", "accept"}));
  EXPECT_EQ(seen[1].target, "/api");
  EXPECT_EQ(seen[2].target, "/api?");
  EXPECT_EQ(seen[3].method, "POST");
  EXPECT_EQ(seen[3].body, "payload");
}

TEST_F(RpcProxyTest, ConsensusEmptyListFailuresAndConfigSwap) {
  set_endpoints({}, {});
  auto empty = send("GET", "/consensus/eth/v1/node/version");
  EXPECT_EQ(empty.status, 502u);
  EXPECT_EQ(empty.body, "No consensus RPCs configured");
  EXPECT_FALSE(empty.header("content-type").has_value());

  Upstream down(runtime_.executor(), {500, "no"});
  Upstream first(runtime_.executor(), {200, "first"});
  Upstream second(runtime_.executor(), {200, "second"});
  set_endpoints({down.url()}, {});
  {
    log::Capture capture;
    auto res = send("GET", "/consensus/x");
    EXPECT_EQ(res.status, 502u);
    EXPECT_EQ(res.body, "All configured consensus RPCs failed");
    EXPECT_EQ(capture.messages(log::Level::warn, "tarvion::rpc_proxy"),
              std::vector<std::string>{
                  fmt::format("Consensus proxy: {} returned status 500 Internal Server Error", down.url())});
  }
  set_endpoints({first.url()}, {});
  EXPECT_EQ(send("GET", "/consensus/x").body, "first");
  set_endpoints({second.url(), first.url()}, {});
  EXPECT_EQ(send("GET", "/consensus/x").body, "second");

  // An oversized consensus body is forwarded empty rather than refused.
  auto big = send("POST", "/consensus/x", std::string(chain::kConsensusBodyLimit + 1, 'x'));
  EXPECT_EQ(big.status, 200u);
  EXPECT_EQ(second.seen().back().body, "");
}

TEST_F(RpcProxyTest, UpstreamTransferEndsWithTheDownstreamRequest) {
  // An upstream that accepts and never answers; it records when its peer closes.
  boost::asio::io_context io;
  web::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  set_endpoints({}, {fmt::format("http://127.0.0.1:{}", silent.local_endpoint().port())});
  std::promise<bool> upstream_closed;
  std::thread upstream([&] {
    web::tcp::socket peer(io);
    silent.accept(peer);
    pollfd p{peer.native_handle(), POLLIN, 0};
    char scratch[4096];
    while (::poll(&p, 1, 5000) == 1) {
      if (::recv(peer.native_handle(), scratch, sizeof scratch, 0) <= 0) {
        upstream_closed.set_value(true);
        return;
      }
    }
    upstream_closed.set_value(false);
  });

  {
    web::tcp::socket downstream(io);
    downstream.connect({boost::asio::ip::make_address("127.0.0.1"), port_});
    const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"eth_gasPrice"})";
    const std::string raw = fmt::format(
        "POST /execution HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "Content-Length: {}\r\n\r\n{}",
        body.size(), body);
    boost::asio::write(downstream, boost::asio::buffer(raw));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }  // the browser gives up
  auto closed = upstream_closed.get_future();
  EXPECT_TRUE(closed.get()) << "the upstream transfer outlived the request";
  upstream.join();
}

TEST_F(RpcProxyTest, PlainHttpRedirectIsFollowedAndBodyCapsHold) {
  Upstream target(runtime_.executor(), {200, "moved here"});
  Upstream mover(runtime_.executor(), {307, "", {{"Location", target.url("/new")}}});
  set_endpoints({}, {mover.url()});
  auto res = send("POST", "/execution", "{}");
  EXPECT_EQ(res.status, 200u);
  EXPECT_EQ(res.body, "moved here");
  ASSERT_EQ(target.seen().size(), 1u);
  EXPECT_EQ(target.seen()[0].target, "/new");

  // An answer over the JSON reply cap fails over like an unreachable endpoint.
  Upstream huge(runtime_.executor(), {200, std::string(http::kMaxJsonReplyBytes + 1, 'x')});
  Upstream fine(runtime_.executor(), {200, "small"});
  set_endpoints({}, {huge.url(), fine.url()});
  log::Capture capture;
  EXPECT_EQ(send("POST", "/execution", "{}").body, "small");
  EXPECT_EQ(capture.messages(log::Level::warn, "tarvion::rpc_proxy").size(), 1u);

  // Consensus answers are capped at what the light client reads: one at the cap passes,
  // one byte more fails over, and a list of such endpoints answers 502.
  const std::size_t cap = light_client::beacon_json::kMaxReplyBytes;
  Upstream at_cap(runtime_.executor(), {200, std::string(cap, 'a')});
  Upstream over_cap(runtime_.executor(), {200, std::string(cap + 1, 'o')});
  set_endpoints({at_cap.url()}, {});
  EXPECT_EQ(send("GET", "/consensus/x").body.size(), cap);
  set_endpoints({over_cap.url(), fine.url()}, {});
  EXPECT_EQ(send("GET", "/consensus/x").body, "small");
  set_endpoints({over_cap.url()}, {});
  auto refused = send("GET", "/consensus/x");
  EXPECT_EQ(refused.status, 502u);
  EXPECT_EQ(refused.body, "All configured consensus RPCs failed");
}
