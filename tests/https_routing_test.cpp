/*
 * Sends requests straight into the routing layer, with no socket or TLS, and checks which handler
 * or error answers. One table covers the choice made from the Host header alone; the fixture then
 * runs whole requests through the service that joins host choice and path tables, with handlers
 * that name themselves in the body. The remaining tests call the origin checks, the CORS helpers
 * and the loopback check as plain functions on hand-built values.
 */
#include "web/http_server.hpp"

#include "support/run.hpp"

#include <gtest/gtest.h>

#include <string>

namespace hs = tarvion::web;
namespace web = tarvion::web;
namespace http = boost::beast::http;
using tarvion::Task;

namespace {

/// Every member answers 200 with its own name as the body.
hs::RouteHandlers recording_handlers() {
  hs::RouteHandlers h;
  // One lambda for every group's handler type.
  const auto named = [](std::string name) {
    // The name is captured by copy because the argument of `named` is gone by the time a request
    // arrives. The coroutine reads it from the lambda object, so the stored handler has to outlive
    // each call.
    return [name](const auto&, web::Request) -> Task<web::Response> {
      co_return web::make_response(http::status::ok, name);
    };
  };
  h.proxy_rpc = named("proxy_rpc");
  h.proxy_rpc_preflight = named("proxy_rpc_preflight");
  h.healthcheck = named("healthcheck");
  h.get_about = named("get_about");
  h.get_cached_domains = named("get_cached_domains");
  h.get_total_storage = named("get_total_storage");
  h.toggle_auto_seed = named("toggle_auto_seed");
  h.clear_cache = named("clear_cache");
  h.get_checkpoints = named("get_checkpoints");
  h.get_config = named("get_config");
  h.save_config_handler = named("save_config_handler");
  h.web3_lookup = named("web3_lookup");
  h.serve_ui = named("serve_ui");
  h.ens_lookup = named("ens_lookup");
  h.proxy_ipfs_api = named("proxy_ipfs_api");
  h.proxy_ipfs_gateway = named("proxy_ipfs_gateway");
  return h;
}

struct Answer {
  unsigned status;
  std::string body;
  std::string allow;
  bool has_content_type;
};

class Dispatch : public ::testing::Test {
 protected:
  // Calling `service_` yields an endpoint, and `run` then drives its `handle` to the end on the
  // runtime. A `host` of nullopt leaves the header out, which differs from sending an empty one.
  Answer send(http::verb method, std::string_view method_text, std::optional<std::string> host, std::string target) {
    web::Request request{method, target, 11};
    // `verb::unknown` carries no text, so the method name must be given separately; for the other
    // verbs `method_text` is ignored.
    if (method == http::verb::unknown) request.method_string(method_text);
    if (host) request.set(http::field::host, *host);
    auto endpoint = service_(request);
    auto response = tarvion::test::run(runtime_, endpoint.handle(std::move(request)));
    return Answer{response.result_int(), response.body(), std::string(response[http::field::allow]),
                  response.find(http::field::content_type) != response.end()};
  }
  Answer get(std::optional<std::string> host, std::string target) {
    return send(http::verb::get, "", std::move(host), std::move(target));
  }

  tarvion::rt::Runtime runtime_{2};
  // Built anew for each test, as the framework makes a fresh fixture object per test, so one test
  // can replace the service without touching the next.
  web::Service service_ = hs::dispatch_by_host(hs::build_routers({}, recording_handlers()));

 public:
  void SetUp() override { runtime_.start(); }
};

}  // namespace

TEST(HostRoute, ChoosesByTheCutLowerCasedHost) {
  using R = hs::HostRoute;
  // Port and letter case are dropped first: `BAFYabc.IPFS.localhost:8443` becomes
  // `bafyabc.ipfs.localhost`, one non-empty label before the suffix, so it is a gateway host. Two
  // labels (`a.b`) or an empty one give unknown. A site needs a dot before `eth` or `wei`, with
  // `.localhost` allowed after it, which is why `.eth` passes and bare `eth` does not.
  const std::pair<std::optional<std::string>, R> cases[] = {
      {"tarvion.localhost", R::dashboard},
      {"TARVION.localhost:443", R::dashboard},
      {"ipfs.localhost", R::ipfs_api},
      {"bafyabc.ipfs.localhost", R::gateway},
      {"BAFYabc.IPFS.localhost:8443", R::gateway},
      {"a.b.ipfs.localhost", R::unknown},
      {".ipfs.localhost", R::unknown},
      {"shop.eth", R::site},
      {"SHOP.ETH:443", R::site},
      {"x.wei", R::site},
      {".eth", R::site},
      {"x.eth.localhost", R::site},
      {".wei.localhost", R::site},
      {"eth", R::unknown},
      {"eth.localhost", R::unknown},
      {"example.com", R::unknown},
      {"[::1]:443", R::unknown},
      {"", R::unknown},
      {std::nullopt, R::unknown},
      {"shop.eth\x80", R::unknown},
      {"shop.eth\x01", R::unknown},
      {"a\tb.eth", R::site},
  };
  for (const auto& [host, route] : cases) {
    EXPECT_EQ(hs::route_for_host(host), route) << host.value_or("<none>");
  }
}

TEST_F(Dispatch, RouteTablesReachTheirHandlers) {
  const std::string dash = "tarvion.localhost";
  struct Case {
    http::verb method;
    std::string host;
    std::string target;
    unsigned status;
    std::string body;
    std::string allow;
  };
  // Allow lists the methods of the matched path, with HEAD added wherever GET is routed. Paths
  // match exactly and by case, so `/API/ABOUT` and `/api/about/` fall through to the UI, as does
  // `/web3x`, which is not below `/web3/`. The query takes no part in the match. HEAD on `/health`
  // still returns the handler's body at this level.
  const Case cases[] = {
      {http::verb::post, dash, "/rpc", 200, "proxy_rpc", ""},
      {http::verb::options, dash, "/rpc", 200, "proxy_rpc_preflight", ""},
      {http::verb::get, dash, "/rpc", 405, "", "POST,OPTIONS"},
      {http::verb::get, dash, "/health", 200, "healthcheck", ""},
      {http::verb::head, dash, "/health", 200, "healthcheck", ""},
      {http::verb::get, dash, "/api/about", 200, "get_about", ""},
      {http::verb::get, dash, "/api/cached-domains", 200, "get_cached_domains", ""},
      {http::verb::get, dash, "/api/total-storage", 200, "get_total_storage", ""},
      {http::verb::post, dash, "/api/toggle-auto-seed?domain=a", 200, "toggle_auto_seed", ""},
      {http::verb::post, dash, "/api/clear-cache", 200, "clear_cache", ""},
      {http::verb::get, dash, "/api/clear-cache", 405, "", "POST"},
      {http::verb::get, dash, "/api/helios/checkpoints", 200, "get_checkpoints", ""},
      {http::verb::get, dash, "/api/config", 200, "get_config", ""},
      {http::verb::post, dash, "/api/config", 200, "save_config_handler", ""},
      {http::verb::options, dash, "/api/config", 405, "", "GET,HEAD,POST"},
      {http::verb::delete_, dash, "/web3", 200, "web3_lookup", ""},
      {http::verb::put, dash, "/web3/", 200, "web3_lookup", ""},
      {http::verb::get, dash, "/web3/shop.eth/x", 200, "web3_lookup", ""},
      {http::verb::get, dash, "/", 200, "serve_ui", ""},
      {http::verb::post, dash, "/", 405, "", "GET,HEAD"},
      {http::verb::post, dash, "/settings", 405, "", "GET,HEAD"},
      {http::verb::get, dash, "/api/nothing", 200, "serve_ui", ""},
      {http::verb::get, dash, "/web3x", 200, "serve_ui", ""},
      {http::verb::get, dash, "/API/ABOUT", 200, "serve_ui", ""},
      {http::verb::get, dash, "/api/about/", 200, "serve_ui", ""},
      {http::verb::delete_, "shop.eth", "/", 200, "ens_lookup", ""},
      {http::verb::patch, "shop.eth", "/a/b?c", 200, "ens_lookup", ""},
      {http::verb::delete_, "ipfs.localhost", "/webui", 200, "proxy_ipfs_api", ""},
      {http::verb::post, "bafy.ipfs.localhost", "/", 200, "proxy_ipfs_gateway", ""},
      {http::verb::get, "eth.localhost", "/", 404, "Unknown host", ""},
  };
  for (const auto& c : cases) {
    auto answer = send(c.method, "", c.host, c.target);
    const std::string what = std::string(http::to_string(c.method)) + " " + c.host + c.target;
    EXPECT_EQ(answer.status, c.status) << what;
    EXPECT_EQ(answer.body, c.body) << what;
    EXPECT_EQ(answer.allow, c.allow) << what;
    EXPECT_FALSE(answer.has_content_type) << what;
  }
  // A method outside the standard set reaches the `any` routes only.
  EXPECT_EQ(send(http::verb::unknown, "BREW", "shop.eth", "/pot").body, "ens_lookup");
  EXPECT_EQ(send(http::verb::unknown, "BREW", dash, "/web3/x").body, "web3_lookup");
  EXPECT_EQ(send(http::verb::unknown, "BREW", dash, "/").status, 405u);
  EXPECT_EQ(get(std::nullopt, "/").body, "Unknown host");
}

TEST_F(Dispatch, UnbuiltHandlersAnswer501) {
  // Default-constructed handlers are empty. The site route still matches, so the 501 shows that an
  // empty handler is caught at dispatch instead of being called.
  service_ = hs::dispatch_by_host(hs::build_routers({}, hs::RouteHandlers{}));
  auto answer = get("shop.eth", "/");
  EXPECT_EQ(answer.status, 501u);
  EXPECT_EQ(answer.body, "Not implemented");
  EXPECT_FALSE(answer.has_content_type);
}

TEST(OriginGuards, HostPredicates) {
  EXPECT_TRUE(hs::is_tarvion_ui_host("tarvion.localhost"));
  EXPECT_TRUE(hs::is_tarvion_ui_host("TARVION.LocalHost"));
  for (auto host : {"tarvion.localhost:443", "tarvion.localhost.", " tarvion.localhost", "x.tarvion.localhost", ""}) {
    EXPECT_FALSE(hs::is_tarvion_ui_host(host)) << host;
  }
  for (auto host :
       {"tarvion.localhost", "TARVION.localhost", "shop.eth", "x.wei", ".eth", "a.eth.localhost", "a.wei.localhost"}) {
    EXPECT_TRUE(hs::is_allowed_rpc_origin_host(host)) << host;
  }
  for (auto host : {"eth", "SHOP.ETH", "shop.com", "eth.localhost", "wei", ".et", ""}) {
    EXPECT_FALSE(hs::is_allowed_rpc_origin_host(host)) << host;
  }
}

TEST(OriginGuards, UrlHeaderMatchesHost) {
  const auto rpc = hs::is_allowed_rpc_origin_host;
  const auto ui = hs::is_tarvion_ui_host;
  struct Case {
    std::string value;
    bool for_ui;
    bool for_rpc;
  };
  const Case cases[] = {
      {"https://tarvion.localhost", true, true},
      {"https://tarvion.localhost:8443", true, true},
      {"HTTPS://TARVION.LOCALHOST", true, true},
      {"https://user:pw@tarvion.localhost/x?y#z", true, true},
      {"https://%74arvion.localhost", true, true},
      {"http://tarvion.localhost", false, false},
      {"wss://tarvion.localhost", false, false},
      {"https://shop.eth", false, true},
      {"https://SHOP.ETH", false, true},
      {"https://shop.eth.localhost", false, true},
      {"https://shop.com", false, false},
      {"https://tarvion.localhost@evil.com", false, false},
      {"https://tarvion.localhost.evil.com", false, false},
      {"null", false, false},
      {"", false, false},
      {"/settings", false, false},
      {"https://tarvion.localhost\x7f", false, false},
      {"https://tarvion.localhost/\xc3\xa9", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hs::url_header_matches_host(c.value, ui), c.for_ui) << c.value;
    EXPECT_EQ(hs::url_header_matches_host(c.value, rpc), c.for_rpc) << c.value;
  }
}

TEST(OriginGuards, RequireTarvionUiRequest) {
  struct Case {
    std::optional<std::string> origin;
    std::optional<std::string> referer;
    bool passes;
  };
  // Origin decides whenever the header is present, even as `null` or empty; a good Referer does
  // not rescue it. Referer counts only when Origin is absent, and a request with neither is
  // refused.
  const Case cases[] = {
      {"https://tarvion.localhost:8443", std::nullopt, true},
      {"HTTPS://TARVION.LOCALHOST", std::nullopt, true},
      {"http://tarvion.localhost", std::nullopt, false},
      {"null", "https://tarvion.localhost/settings", false},
      {"", "https://tarvion.localhost/settings", false},
      {std::nullopt, "https://tarvion.localhost/settings", true},
      {std::nullopt, "https://shop.eth/", false},
      {"https://shop.eth", std::nullopt, false},
      {"https://shop.eth.localhost", std::nullopt, false},
      {std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    web::Request request{http::verb::post, "/api/config", 11};
    if (c.origin) request.set(http::field::origin, *c.origin);
    if (c.referer) request.set(http::field::referer, *c.referer);
    auto refusal = hs::require_tarvion_ui_request(request);
    const std::string what = c.origin.value_or("<none>") + " / " + c.referer.value_or("<none>");
    EXPECT_EQ(!refusal, c.passes) << what;
    if (refusal) {
      EXPECT_EQ(refusal->result_int(), 403u) << what;
      EXPECT_EQ(refusal->body(), "Forbidden") << what;
      EXPECT_EQ(refusal->find(http::field::content_type), refusal->end()) << what;
    }
  }
}

TEST(CorsHeaders, ReplaceTheOriginAndAddOneVary) {
  web::Response response{http::status::ok, 11};
  response.insert(http::field::vary, "Accept-Encoding");
  response.set(http::field::access_control_allow_origin, "https://old.eth");
  // The origin is replaced, since a browser accepts one value only, while `Origin` is appended to
  // Vary so that `Accept-Encoding` survives for caches.
  hs::add_rpc_cors_headers(response, "https://shop.eth");
  EXPECT_EQ(response[http::field::access_control_allow_origin], "https://shop.eth");
  std::vector<std::string> vary;
  // Indexing a Beast message returns just the first field of a name, so the range is walked to see
  // both Vary lines.
  for (auto [it, end] = response.equal_range(http::field::vary); it != end; ++it) vary.emplace_back(it->value());
  EXPECT_EQ(vary, (std::vector<std::string>{"Accept-Encoding", "Origin"}));
  EXPECT_EQ(response.find(http::field::access_control_expose_headers), response.end());

  web::Response fetch{http::status::ok, 11};
  fetch.set(http::field::access_control_expose_headers, "X-Old");
  hs::add_browser_fetch_cors_headers(fetch, "https://tarvion.localhost");
  EXPECT_EQ(fetch[http::field::access_control_allow_origin], "https://tarvion.localhost");
  EXPECT_EQ(fetch[http::field::vary], "Origin");
  EXPECT_EQ(fetch[http::field::access_control_expose_headers], "ETag, X-Ipfs-Path, X-Ipfs-Roots");
  EXPECT_EQ(fetch.count(http::field::access_control_allow_credentials), 0u);
}

TEST(LoopbackFilter, AdmitsOnlyLoopbackPeers) {
  namespace ip = boost::asio::ip;
  for (auto address : {"127.0.0.1", "127.5.6.7", "::1", "::ffff:127.0.0.1", "::ffff:127.9.9.9"}) {
    EXPECT_TRUE(hs::is_loopback_peer(ip::make_address(address))) << address;
  }
  for (auto address :
       {"192.168.1.2", "::ffff:192.168.1.2", "::127.0.0.1", "fe80::1", "0.0.0.0", "::", "128.0.0.1", "::2"}) {
    EXPECT_FALSE(hs::is_loopback_peer(ip::make_address(address))) << address;
  }
}
