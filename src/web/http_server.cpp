/*
 * Answers browsers on this machine over HTTPS: each accepted loopback connection gets a
 * certificate chosen by server name, and each request goes by its Host header to one of four
 * routers. The server entry point builds those routers from a handler table, binds the sockets,
 * prepares TLS, then spawns one accept loop per listener and waits on a channel for the loops to
 * end. An accept loop shares one service among its connections and spawns a detached task for
 * each, which does the handshake and then serves requests. Those tasks hold shared pointers to the
 * TLS settings and the service, because the certificate callback and the bound handlers refer to
 * objects inside them.
 */
#include "web/http_server.hpp"

#include "config/constants.hpp"
#include "crypto/hashes.hpp"
#include "eth/json_rpc.hpp"
#include "platform/http_client.hpp"
#include "platform/http_message.hpp"
#include "platform/http_pool.hpp"
#include "platform/impl/server.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"
#include "web/dashboard_api.hpp"
#include "web/dashboard_files.hpp"
#include "web/ens_site_proxy.hpp"
#include "web/web3.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/string.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <mutex>
#include <unordered_map>

namespace tarvion::web {

namespace asio = boost::asio;
namespace bhttp = web::beast_http;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kHttpServerLog = "tarvion::http_server";

/// "[::]:443", "127.0.0.1:443".
std::string socket_address_text(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  // The brackets keep the colons of an IPv6 address apart from the one before the port.
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
  return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

Report os_report(const error_code& error) { return Report::from_error_code(error); }

}  // namespace

web::Response not_implemented_response() {
  return web::make_response(bhttp::status::not_implemented, "Not implemented");
}

Task<web::Response> ens_lookup(const web::site_proxy::SiteProxyState& state, web::Request request) {
  // Copied, not viewed: the request that owns the header text is moved into the proxy before the
  // value is needed again.
  std::optional<std::string> origin;
  if (auto it = request.find(bhttp::field::origin); it != request.end()) {
    const std::string_view value(it->value().data(), it->value().size());
    // A foreign or missing Origin does not block the request; its answer merely gets no CORS
    // headers here.
    if (url_header_matches_host(value, is_tarvion_ui_host)) origin = std::string(value);
  }
  web::Response response = co_await web::site_proxy::proxy_request(state, std::move(request));
  if (origin) add_browser_fetch_cors_headers(response, *origin);
  co_return response;
}

Task<web::Response> web3_lookup(const names::ResolutionState& state, web::Request request) {
  co_return co_await web::web3::proxy_request(state, std::move(request));
}

namespace {

web::Response forbidden() { return web::make_response(bhttp::status::forbidden, "Forbidden"); }

/// The request's first Origin value: nullopt when there is none.
std::optional<std::string_view> first_origin(const web::Request& request) {
  auto it = request.find(bhttp::field::origin);
  if (it == request.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

}  // namespace

web::Response build_rpc_response(unsigned status, std::string body, std::optional<std::string_view> content_type,
                                 std::optional<std::string_view> origin) {
  web::Response response;
  // Beast throws for a status above 999, and a bad content type must not reach the header block.
  // Either one turns the answer into a 500 with an empty body: status 99, for example, drops the
  // upstream body.
  if (status >= 100 && status <= 999 && (!content_type || tarvion::http::is_field_value(*content_type))) {
    response.result(status);
    if (content_type) response.set(bhttp::field::content_type, *content_type);
    response.body() = std::move(body);
  } else {
    response.result(bhttp::status::internal_server_error);
  }
  // Added on both branches, so that an allowed page can read the failure as well as the success.
  if (origin) add_rpc_cors_headers(response, *origin);
  return response;
}

// A request without an Origin passes and gets no CORS headers; one with an Origin outside the
// allowed hosts gets 403 before its body is screened. Every later answer, errors included, goes
// through build_rpc_response with the same origin.
Task<web::Response> proxy_rpc(const RpcRouteState& state, web::Request request) {
  std::optional<std::string> origin;
  if (auto value = first_origin(request)) {
    if (!url_header_matches_host(*value, is_allowed_rpc_origin_host)) co_return forbidden();
    origin = std::string(*value);
  }
  // Methods that manage, debug or sign on the node are answered here, never passed on.
  const eth::ScreenedBody screened = eth::screen_request_body(request.body());
  // With nothing left to forward, the screening result alone makes the answer, and the node is not
  // contacted.
  if (!screened.forward) co_return build_rpc_response(200, eth::answer_body(screened), "application/json", origin);
  if (!state.http_client) co_return build_rpc_response(502, "Failed to reach local Helios RPC", std::nullopt, origin);
  tarvion::http::Request upstream;
  upstream.method = "POST";
  upstream.url = state.rpc_url;
  upstream.headers = {{"Content-Type", "application/json"}};
  upstream.body = *screened.forward;
  upstream.max_body_bytes = tarvion::http::kMaxJsonReplyBytes;
  auto answer =
      co_await tarvion::http::send_plain_or_shared(state.rpc_http_client.get(), *state.http_client, upstream, true);
  if (!answer) {
    // An error without transport detail counts as "failed to reach"; only a reply that had already
    // begun is reported as a read failure.
    const auto* transport = answer.error().find<tarvion::http::TransportErrorDetail>();
    const bool started = transport && transport->response_started;
    co_return build_rpc_response(
        502, started ? "Failed to read local Helios RPC response" : "Failed to reach local Helios RPC", std::nullopt,
        origin);
  }
  const auto content_type = answer->header("content-type");
  // build_rpc_response would reject this value too, but with an empty body; testing it here gives
  // the 500 a message.
  if (content_type && !tarvion::http::is_field_value(*content_type)) {
    co_return build_rpc_response(500, "Failed to build RPC response", std::nullopt, origin);
  }
  // The upstream status is kept, so a 429 from the node stays a 429. The screening result goes in
  // beside the reply, since the answer depends on both.
  co_return build_rpc_response(answer->status, eth::answer_body(screened, std::move(answer->body)), content_type,
                               origin);
}

Task<web::Response> proxy_rpc_preflight(const RpcRouteState&, web::Request request) {
  const auto origin = first_origin(request);
  // Unlike the POST route, a preflight must carry an Origin: without one there is nothing to
  // grant, and the answer is 403.
  if (!origin || !url_header_matches_host(*origin, is_allowed_rpc_origin_host)) co_return forbidden();
  web::Response response(bhttp::status::no_content, 11);
  add_rpc_cors_headers(response, *origin);
  response.insert(bhttp::field::access_control_allow_methods, "POST, OPTIONS");
  if (auto asked = request.find(bhttp::field::access_control_request_headers); asked != request.end()) {
    // Echoes the header names the browser asked for, so the permission covers exactly that
    // request.
    response.insert(bhttp::field::access_control_allow_headers, asked->value());
    // The answer now depends on this request header, so caches must keep the variants apart. Using
    // insert adds a field and leaves a Vary that is already set in place.
    response.insert(bhttp::field::vary, "Access-Control-Request-Headers");
  } else {
    response.insert(bhttp::field::access_control_allow_headers, "content-type");
  }
  co_return response;
}

// Keeps the choice of handlers apart from the paths: build_routers only reads this table, so a
// caller can replace one entry without touching the routes.
RouteHandlers shipped_route_handlers() {
  RouteHandlers handlers;
  handlers.proxy_rpc = proxy_rpc;
  handlers.proxy_rpc_preflight = proxy_rpc_preflight;
  handlers.healthcheck = healthcheck;
  handlers.get_about = get_about;
  handlers.get_cached_domains = get_cached_domains;
  handlers.get_total_storage = get_total_storage;
  handlers.toggle_auto_seed = toggle_auto_seed;
  handlers.clear_cache = clear_cache;
  handlers.get_checkpoints = get_checkpoints;
  handlers.get_config = get_config;
  handlers.save_config_handler = save_config_handler;
  handlers.web3_lookup = web3_lookup;
  // serve_ui takes only the request; the lambda gives it the state parameter that each table entry
  // has.
  handlers.serve_ui = [](const NoState&, web::Request request) { return serve_ui(std::move(request)); };
  handlers.ens_lookup = ens_lookup;
  handlers.proxy_ipfs_api = proxy_ipfs_api;
  handlers.proxy_ipfs_gateway = proxy_ipfs_gateway;
  return handlers;
}

namespace {

/// `handler` with its group's state bound: the router keeps both for its whole life.
template <class State>
AppRouter::Handler with_state(HandlerFor<State> handler, State state) {
  // The handler receives a reference to the state stored in this closure. A coroutine handler may
  // still use it after suspending, so the router has to outlive its running requests.
  return [handler = std::move(handler), state = std::move(state)](const NoState&, web::Request request) {
    return handler(state, std::move(request));
  };
}

}  // namespace

Routers build_routers(const FrontEndState& state, const RouteHandlers& h) {
  // Handlers that never read the request body keep running when one is too large.
  const web::BodyPolicy body_unread{web::kDefaultBodyLimit, web::BodyPolicy::OverLimit::empty_body};
  // The settings save checks the content type before it looks at the body's size.
  const web::BodyPolicy body_checked_by_handler{web::kDefaultBodyLimit, web::BodyPolicy::OverLimit::mark};

  const auto& api = state.dashboard;
  const auto& rpc = state.rpc;
  auto dashboard = std::make_shared<AppRouter>();
  dashboard->post("/rpc", with_state(h.proxy_rpc, rpc))
      .options("/rpc", with_state(h.proxy_rpc_preflight, rpc))
      .get("/health", with_state(h.healthcheck, api))
      .get("/api/about", with_state(h.get_about, api))
      .get("/api/cached-domains", with_state(h.get_cached_domains, api))
      .get("/api/total-storage", with_state(h.get_total_storage, api))
      .post("/api/toggle-auto-seed", with_state(h.toggle_auto_seed, api), body_unread)
      .post("/api/clear-cache", with_state(h.clear_cache, api), body_unread)
      .get("/api/helios/checkpoints", with_state(h.get_checkpoints, api))
      .get("/api/config", with_state(h.get_config, api))
      .post("/api/config", with_state(h.save_config_handler, api), body_checked_by_handler)
      .any("/web3", with_state(h.web3_lookup, state.web3), web::BodyPolicy::ignored())
      .any("/web3/", with_state(h.web3_lookup, state.web3), web::BodyPolicy::ignored())
      .any("/web3/*path", with_state(h.web3_lookup, state.web3), web::BodyPolicy::ignored())
      .get("/", with_state(h.serve_ui, NoState{}))
      .get("/*path", with_state(h.serve_ui, NoState{}));

  // For hosts where one handler owns the whole path space: both routes accept any method and share
  // one body policy.
  const auto two_routes = [](const AppRouter::Handler& handler, web::BodyPolicy body = {}) {
    auto router = std::make_shared<AppRouter>();
    router->any("/", handler, body).any("/*path", handler, body);
    return router;
  };
  // Proxied bodies: a larger or broken one reaches the handler marked invalid.
  const web::BodyPolicy body_marked{web::kDefaultBodyLimit, web::BodyPolicy::OverLimit::mark};
  Routers routers;
  routers.dashboard = std::move(dashboard);
  routers.site = two_routes(with_state(h.ens_lookup, state.site), body_marked);
  // The web UI imports files: its bodies pass through as they arrive, without a cap.
  const web::BodyPolicy body_streamed{web::kDefaultBodyLimit, web::BodyPolicy::OverLimit::mark, true};
  routers.ipfs_api = two_routes(with_state(h.proxy_ipfs_api, state.ipfs), body_streamed);
  routers.gateway = two_routes(with_state(h.proxy_ipfs_gateway, state.ipfs), body_marked);
  return routers;
}

// Lowercases the host, cuts the port, then tests exact names before suffixes. "Site.ETH:443"
// becomes "site.eth" and goes to the site router; "[::1]:443" is cut at its first colon to "[" and
// ends as unknown.
HostRoute route_for_host(std::optional<std::string_view> host_header) {
  std::string_view raw = host_header.value_or(std::string_view{});
  // A missing header and one with other bytes are treated alike: the empty host fails each suffix
  // test below.
  if (!visible_ascii_or_tab(raw)) raw = {};
  std::string host = text::ascii_lower(raw);
  if (const auto colon = host.find(':'); colon != std::string::npos) host.resize(colon);

  // Exact names come first so that they win over the suffix rules.
  if (host == kIpfsHost) return HostRoute::ipfs_api;
  if (host == kDashboardHost) return HostRoute::dashboard;
  const std::string gateway_suffix = fmt::format(".{}", kIpfsHost);
  if (host.ends_with(gateway_suffix)) {
    const std::string_view label(host.data(), host.size() - gateway_suffix.size());
    // Exactly one label may stand before the IPFS host. "a" plus the suffix is a gateway host;
    // "a.b" plus the suffix, or an empty label, falls through to the tests below.
    if (!label.empty() && label.find('.') == std::string_view::npos) return HostRoute::gateway;
  }
  if (host.ends_with(".eth.localhost") || host.ends_with(".wei.localhost")) return HostRoute::site;
  if (host.ends_with(".eth") || host.ends_with(".wei")) return HostRoute::site;
  return HostRoute::unknown;
}

web::Service dispatch_by_host(Routers routers) {
  // The choice needs only the header, so a route is picked before any body is looked at. The
  // closure owns the routers through their shared pointers, and an unknown host gets a 404.
  return [routers = std::move(routers)](const web::RequestHeader& header) -> web::Endpoint {
    std::optional<std::string_view> host;
    if (auto it = header.find(bhttp::field::host); it != header.end()) {
      host = std::string_view(it->value().data(), it->value().size());
    }
    switch (route_for_host(host)) {
      case HostRoute::dashboard: return routers.dashboard->resolve(header);
      case HostRoute::site: return routers.site->resolve(header);
      case HostRoute::ipfs_api: return routers.ipfs_api->resolve(header);
      case HostRoute::gateway: return routers.gateway->resolve(header);
      case HostRoute::unknown: break;
    }
    return web::answer_with(web::make_response(bhttp::status::not_found, "Unknown host"));
  };
}

// ---- TLS

namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct ChainFree {
  // Frees the certificates along with the stack, so anything pushed onto it must hand over its
  // ownership.
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};

std::unique_ptr<X509, X509Free> decode_certificate(const std::vector<std::uint8_t>& der) {
  const unsigned char* p = der.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  // d2i_X509 moves `p` past what it parsed. If a 900-byte certificate sits in a 901-byte buffer,
  // `p` stops one byte short of the end and the input is rejected.
  if (cert && p != der.data() + der.size()) {
    X509_free(cert);
    cert = nullptr;
  }
  return std::unique_ptr<X509, X509Free>(cert);
}

// Expects an unencrypted PKCS#8 structure. The resulting key is independent of `info`, which is
// therefore freed whether or not the conversion worked; null means failure.
std::unique_ptr<EVP_PKEY, KeyFree> decode_private_key(const std::vector<std::uint8_t>& der) {
  const unsigned char* p = der.data();
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
  if (!info) return nullptr;
  EVP_PKEY* key = EVP_PKCS82PKEY(info);
  PKCS8_PRIV_KEY_INFO_free(info);
  return std::unique_ptr<EVP_PKEY, KeyFree>(key);
}

// OpenSSL calls this during the handshake with the resolver pointer registered in
// build_tls_config. Returning 1 continues the handshake and 0 ends it with an alert.
extern "C" int certificate_callback(SSL* ssl, void* arg) { return static_cast<const CertResolver*>(arg)->resolve(ssl); }

}  // namespace

// A name's chain as last decoded, with the bytes it came from (the key only by its
// digest, so no second copy of it stays in memory).
struct CertResolver::Decoded {
  // The source bytes, compared on each handshake to tell whether the decoded objects below are
  // still current. The first one is the leaf; `rest` holds the others in the same order.
  std::vector<std::vector<std::uint8_t>> certificates;
  crypto::Hash32 key_digest{};
  std::unique_ptr<X509, X509Free> leaf;
  std::unique_ptr<STACK_OF(X509), ChainFree> rest;
  std::unique_ptr<EVP_PKEY, KeyFree> key;
};

struct CertResolver::Cache {
  // Decoding is most of a handshake's cost under OpenSSL 3 (each decode sets up its
  // decoders under a process-wide lock), while the files rarely change.
  static constexpr std::size_t kNames = 256;
  // Guards `by_name` only. The entries are const and shared, so a handshake can go on using one
  // after the lock is released, even if the map has since replaced or dropped it.
  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<const Decoded>> by_name;
};

// The cache sits behind a shared pointer because a mutex cannot be moved, while the resolver is
// moved into TlsConfig. It also lets the const resolve() update the map.
CertResolver::CertResolver(ChainSource certs) : certs_(std::move(certs)), cache_(std::make_shared<Cache>()) {}

int CertResolver::resolve(SSL* ssl) const {
  // The lambda gathers all the early exits into one result, so that the error queue is cleared
  // below whichever step failed.
  const int result = [&] {
    const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    // A client that connects by IP address normally sends no server name, and its handshake ends
    // here.
    if (name == nullptr || !certs_) return 0;
    // The source is asked on every handshake, so a replaced certificate takes effect without a
    // restart; the cache saves only the decoding.
    auto chain = certs_(name);
    if (!chain || chain->certificates.empty()) return 0;
    const crypto::Hash32 key_digest = crypto::sha256(chain->private_key);
    std::shared_ptr<const Decoded> decoded;
    {
      std::lock_guard lock(cache_->mutex);
      // Only the pointer is copied under the lock; decoding happens outside it. Two handshakes may
      // therefore decode the same name at once, and the later store wins.
      if (auto it = cache_->by_name.find(name); it != cache_->by_name.end()) decoded = it->second;
    }
    // Both the chain and the key digest must match, since a key can be replaced together with its
    // certificates or a chain reissued for the same key.
    if (!decoded || decoded->certificates != chain->certificates || decoded->key_digest != key_digest) {
      auto fresh = std::make_shared<Decoded>();
      fresh->leaf = decode_certificate(chain->certificates.front());
      if (!fresh->leaf) return 0;
      fresh->rest.reset(sk_X509_new_null());
      if (!fresh->rest) return 0;
      for (std::size_t i = 1; i < chain->certificates.size(); ++i) {
        auto cert = decode_certificate(chain->certificates[i]);
        // A push takes over the pointer without adding a reference. The unique_ptr gives it up
        // only after a successful push; on failure it still frees the certificate.
        if (!cert || sk_X509_push(fresh->rest.get(), cert.get()) == 0) return 0;
        (void)cert.release();
      }
      fresh->key = decode_private_key(chain->private_key);
      if (!fresh->key) return 0;
      // Moved only now, because the decoding above still reads these bytes.
      fresh->certificates = std::move(chain->certificates);
      fresh->key_digest = key_digest;
      decoded = std::move(fresh);
      std::lock_guard lock(cache_->mutex);
      // A plain bound instead of an eviction order: with 256 names stored, the next decode empties
      // the map and leaves one entry. The others are decoded again when next used.
      if (cache_->by_name.size() >= Cache::kNames) cache_->by_name.clear();
      cache_->by_name[name] = decoded;
    }
    // The handshake takes its own references to the certificates and the key.
    return SSL_use_cert_and_key(ssl, decoded->leaf.get(), decoded->key.get(), decoded->rest.get(), 1) == 1 ? 1 : 0;
  }();
  // OpenSSL keeps its error queue per thread. An entry left behind could be taken for the failure
  // of another connection's next operation on this thread.
  if (result == 0) ERR_clear_error();
  return result;
}

Result<std::shared_ptr<TlsConfig>> build_tls_config(ChainSource certs) {
  // Allocated before the callback is registered, so that the resolver has its final address; the
  // context and the resolver live and die together.
  auto config = std::make_shared<TlsConfig>(
      TlsConfig{asio::ssl::context(asio::ssl::context::tls_server), CertResolver(std::move(certs))});
  SSL_CTX* ctx = config->context.native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // A peer that closes TCP without a TLS close notice is treated as having ended normally, not as
  // a protocol error.
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF);
  // Stops OpenSSL from completing the chain out of its trust store: the client gets just the
  // certificates the resolver supplied.
  SSL_CTX_set_mode(ctx, SSL_MODE_NO_AUTO_CHAIN);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  // A raw pointer into `config`: whoever uses the context must keep the whole TlsConfig alive,
  // which each connection does with its shared pointer.
  SSL_CTX_set_cert_cb(ctx, certificate_callback, &config->resolver);
  return config;
}

// ---- Listeners and the server

bool is_loopback_peer(const asio::ip::address& address) {
  if (address.is_v4()) return address.to_v4().to_bytes()[0] == 127;
  const auto v6 = address.to_v6();
  if (v6.is_loopback()) return true;
  if (v6.is_v4_mapped()) return v6.to_bytes()[12] == 127;
  return false;
}

Result<std::vector<tcp::acceptor>> bind_https_sockets(rt::Executor executor, std::uint16_t port) {
  const std::array<tcp::endpoint, 2> bind_list{tcp::endpoint(asio::ip::address_v6::any(), port),
                                               tcp::endpoint(asio::ip::address_v4::any(), port)};
  std::vector<tcp::acceptor> listeners;
  for (const auto& endpoint : bind_list) {
    // The strand serializes work on this acceptor, which lets run_https_server post a close while
    // an accept is pending.
    tcp::acceptor acceptor(asio::make_strand(executor));
    error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    // Each step runs only if the ones before it succeeded, so `ec` keeps the first failure for the
    // check and the log below.
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) {
      listeners.push_back(std::move(acceptor));
      continue;
    }
    // Where the IPv6 wildcard socket also takes IPv4, the second bind finds the port in use by the
    // first. That is expected, so it is skipped without a warning.
    if (!listeners.empty() && ec == asio::error::address_in_use) continue;
    log::warn(kHttpServerLog, "Failed to bind HTTPS listener on {}: {}", socket_address_text(endpoint), os_report(ec));
  }
  // One listener is enough to start; only when both binds fail does the server give up.
  if (listeners.empty()) {
    return fail(
        fmt::format("Failed to bind any HTTPS listener on port {0}. Tarvion requires port {0} for local "
                    "HTTPS. Make sure no other service is already using the port.",
                    port));
  }
  return listeners;
}

namespace {

// Runs detached, so it takes its socket and shared pointers by value: the frame keeps the TLS
// settings and routers alive until the connection ends.
Task<void> serve_https_connection(tcp::socket socket, std::shared_ptr<TlsConfig> tls,
                                  std::shared_ptr<const web::Service> service, web::ConnectionTimeouts timeouts) {
  constexpr auto kToken = asio::as_tuple(asio::use_awaitable);
  asio::ssl::stream<tcp::socket> stream(std::move(socket), tls->context);
  std::optional<web::detail::ReadDeadline> deadline;  // the handshake counts against the head's time
  deadline.emplace(stream.lowest_layer(), timeouts.head);
  auto [handshake_ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kToken);
  // Read before the reset destroys the deadline, so that a timeout is logged as such and not by
  // the socket error that came with it.
  const bool timed_out = handshake_ec && deadline->expired();
  // Ends the handshake's limit here, or it would go on running while requests are served;
  // serve_connection gets the timeouts itself.
  deadline.reset();
  if (handshake_ec) {
    log::warn(kHttpServerLog, "TLS accept error: {}",
              timed_out ? std::string("the TLS handshake did not finish in time") : handshake_ec.message());
    co_return;
  }
  auto status = co_await web::serve_connection(stream, *service, nullptr, timeouts);
  if (!status) {
    log::warn(kHttpServerLog, "HTTPS connection error: {}", status.error());
  } else {
    log::debug(kHttpServerLog, "HTTPS connection closed");
  }
}

}  // namespace

// Accepts until an error that is not transient, so a normal return is always a failure.
Task<Status> run_https_listener(std::shared_ptr<tcp::acceptor> listener, std::shared_ptr<TlsConfig> tls,
                                Routers routers, web::ConnectionTimeouts timeouts) {
  using namespace std::chrono_literals;
  constexpr auto kToken = asio::as_tuple(asio::use_awaitable);
  // Built once per listener; the connections share it and only copy the pointer.
  const auto service = std::make_shared<const web::Service>(dispatch_by_host(std::move(routers)));
  auto executor = co_await asio::this_coro::executor;
  while (true) {
    auto [ec, socket] = co_await listener->async_accept(rt::connection_executor(executor), kToken);
    if (ec) {
      if (web::is_transient_accept_error(ec)) {
        log::warn(kHttpServerLog, "Failed to accept connection: {}; retrying", os_report(ec));
        // A lasting error, such as running out of descriptors, would otherwise make the loop spin;
        // the pause holds it to about ten tries a second.
        co_await rt::sleep_for(100ms);
        continue;
      }
      co_return fail(os_report(ec).context("Failed to accept connection"));
    }
    error_code peer_ec;
    const auto peer = socket.remote_endpoint(peer_ec);
    // The sockets are bound to the wildcard addresses, so this test is what keeps other machines
    // out, and it runs before any TLS work. A peer whose address can no longer be read is closed
    // without a log line.
    if (peer_ec || !is_loopback_peer(peer.address())) {
      if (!peer_ec)
        log::warn(kHttpServerLog, "Rejected non-loopback HTTPS connection from {}", socket_address_text(peer));
      error_code ignored;
      socket.close(ignored);
      continue;
    }
    // Answers go out as several TLS records; without this the last of them waits for the
    // browser's delayed acknowledgement (some 40 ms) whenever a response spans segments.
    error_code nodelay_ignored;
    socket.set_option(tcp::no_delay(true), nodelay_ignored);
    // Fetched first because the next call moves the socket, and the order in which arguments are
    // evaluated is not fixed.
    auto connection_executor = socket.get_executor();
    asio::co_spawn(connection_executor, serve_https_connection(std::move(socket), tls, service, timeouts),
                   asio::detached);
  }
}

namespace {

/// How one listener task ended: its accept loop's result, or the exception that ended it.
struct ListenerEnd {
  // Empty when the task ended by an exception, whose text is then in `failure`.
  std::optional<Status> result;
  std::string failure;
};

}  // namespace

// Returns only with an error: a bind, TLS or address failure at the start, or the end of the last
// listener. Cancellation leaves as an exception.
Task<Status> run_https_server(FrontEndState state, ChainSource certs, std::uint16_t port, RouteHandlers handlers) {
  log::info(kHttpServerLog, "Starting local-only HTTPS server for {}, {}, {}, and *.{}", kEthHost, kDashboardHost,
            kIpfsHost, kIpfsHost);
  Routers routers = build_routers(state, handlers);
  auto executor = co_await asio::this_coro::executor;
  CO_TRY(auto listeners, bind_https_sockets(executor, port));
  CO_TRY(auto tls, build_tls_config(std::move(certs)));

  // One slot per listener, since each task reports its end exactly once.
  auto [ends_tx, ends_rx] = rt::make_channel<ListenerEnd>(listeners.size());
  std::vector<std::shared_ptr<tcp::acceptor>> started;
  std::size_t running = 0;
  {
    // Moved into this scope so that the original sender is gone once the tasks are spawned. Only
    // they then hold senders, and the receive loop can notice that nobody is left to report.
    auto sender = std::move(ends_tx);
    for (auto& listener : listeners) {
      error_code ec;
      const auto local = listener.local_endpoint(ec);
      if (ec) {
        // The listeners started earlier run detached and would keep accepting after this return.
        // Each close is posted to its acceptor's strand, because an accept may be pending there.
        for (auto& acceptor : started) {
          asio::post(acceptor->get_executor(), [acceptor] {
            error_code ignored;
            acceptor->close(ignored);
          });
        }
        co_return fail(os_report(ec).context("Failed to inspect HTTPS listener address"));
      }
      log::info(kHttpServerLog, "HTTPS server listening on {}", socket_address_text(local));
      // Shared between the accept task and `started`, so that it can still be closed from here.
      auto acceptor = std::make_shared<tcp::acceptor>(std::move(listener));
      started.push_back(acceptor);
      ++running;
      // The lambda captures nothing and passes all it needs as parameters: those are copied into
      // the coroutine frame, whereas captures would die with the temporary lambda at the first
      // suspension.
      asio::co_spawn(
          acceptor->get_executor(),
          [](std::shared_ptr<tcp::acceptor> own, std::shared_ptr<TlsConfig> config, Routers table,
             rt::Sender<ListenerEnd> report) -> Task<void> {
            ListenerEnd end;
            try {
              end.result = co_await run_https_listener(std::move(own), std::move(config), std::move(table));
            } catch (const std::exception& e) {
              end.failure = e.what();
            }
            // Sent after the try block, since co_await is not allowed inside a catch handler. Both
            // outcomes are reported, so the count of running listeners stays right.
            co_await report.send(std::move(end));
          }(acceptor, tls, routers, sender),
          asio::detached);
    }
  }

  // One listener's end is only logged; the server goes on while another still accepts.
  while (running > 0) {
    std::optional<ListenerEnd> end;
    try {
      end = co_await ends_rx.receive();
    } catch (const boost::system::system_error&) {
      // Cancelled (shutdown): the listeners stop accepting; connections in flight end
      // on their own deadlines.
      for (auto& acceptor : started) {
        asio::post(acceptor->get_executor(), [acceptor] {
          error_code ignored;
          acceptor->close(ignored);
        });
      }
      // Rethrown so that the caller sees the cancellation and does not take it for a server
      // failure.
      throw;
    }
    if (!end) break;
    --running;
    if (!end->result) {
      log::warn(kHttpServerLog, "HTTPS listener task failed: {}", end->failure);
    } else if (!*end->result) {
      log::warn(kHttpServerLog, "HTTPS listener error: {}", end->result->error());
    } else {
      log::warn(kHttpServerLog, "HTTPS listener exited unexpectedly");
    }
  }
  co_return fail("All HTTPS listeners exited");
}

}  // namespace tarvion::web
