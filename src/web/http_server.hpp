#pragma once
// The local HTTPS front end on port 443: listeners with the loopback filter, TLS with a
// certificate chosen per handshake from the SNI name, host dispatch into the four
// routers and their route tables, and the origin guards and CORS helpers the handlers
// share.
//
// Threads: everything here is built once at start and then immutable; connections,
// handshakes and requests run on any runtime thread at once.

#include "certs/certs.hpp"
#include "config/constants.hpp"
#include "names/ens.hpp"
#include "platform/report.hpp"
#include "platform/runtime.hpp"
#include "platform/server.hpp"
#include "web/dashboard_api.hpp"
#include "web/ens_site_proxy.hpp"
#include "web/request_guards.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

typedef struct ssl_st SSL;

namespace tarvion::http {
class Client;
class PooledClient;
}  // namespace tarvion::http

namespace tarvion::web {

inline constexpr std::uint16_t kHttpsPort = 443;

/// What `/rpc` reads: the chain-read URL and the clients it forwards through. Copies
/// share the clients.
struct RpcRouteState {
  /// The light client's local server, or the first execution endpoint.
  std::string rpc_url;
  std::shared_ptr<tarvion::http::Client> http_client;
  /// The kept-alive client for a plain-http chain-read URL (the provider's own), with
  /// http_client's options; when unset, /rpc forwards through http_client.
  std::shared_ptr<tarvion::http::PooledClient> rpc_http_client;
};

/// The CID of the node's own web UI, as the node's "/webui" redirect names it; empty
/// until learned. Only this content is served on the web-UI host.
struct IpfsWebUiPin {
  std::mutex mutex;
  std::string cid;
};

/// What the IPFS web-UI and gateway proxies read. Copies share the client and the pin.
struct IpfsProxyState {
  /// The node's RPC API base and its subdomain gateway's port.
  std::string api_url = std::string(kIpfsApiUrl);
  std::uint16_t gateway_port = 0;
  /// The proxies' one client (make_ipfs_proxy_client); a request without one is
  /// answered 500 "IPFS proxy client unavailable".
  std::shared_ptr<tarvion::http::PooledClient> client;
  std::shared_ptr<IpfsWebUiPin> web_ui = std::make_shared<IpfsWebUiPin>();
};

/// The state of the routers themselves and of a handler that reads none (the dashboard
/// files): build_routers binds every handler to the state of its group.

using AppRouter = web::Router<NoState>;

/// A route handler of one group, given that group's state.
template <class State>
using HandlerFor = std::function<Task<web::Response>(const State&, web::Request)>;

/// 501 "Not implemented" (no content-type).
web::Response not_implemented_response();

/// A handler that answers not_implemented_response(): the stand-in for a route whose
/// handler is not built yet.
template <class State>
HandlerFor<State> not_implemented() {
  return [](const State&, web::Request) -> Task<web::Response> { co_return not_implemented_response(); };
}

/// The handlers of the four route tables, one member per handler name, each typed by
/// the state of its group.
struct RouteHandlers {
  // dashboard host
  HandlerFor<RpcRouteState> proxy_rpc = not_implemented<RpcRouteState>();
  HandlerFor<RpcRouteState> proxy_rpc_preflight = not_implemented<RpcRouteState>();
  HandlerFor<DashboardApiState> healthcheck = not_implemented<DashboardApiState>();
  HandlerFor<DashboardApiState> get_about = not_implemented<DashboardApiState>();
  HandlerFor<DashboardApiState> get_cached_domains = not_implemented<DashboardApiState>();
  HandlerFor<DashboardApiState> get_total_storage = not_implemented<DashboardApiState>();
  HandlerFor<DashboardApiState> toggle_auto_seed = not_implemented<DashboardApiState>();
  HandlerFor<DashboardApiState> clear_cache = not_implemented<DashboardApiState>();
  HandlerFor<DashboardApiState> get_checkpoints = not_implemented<DashboardApiState>();
  HandlerFor<DashboardApiState> get_config = not_implemented<DashboardApiState>();
  HandlerFor<DashboardApiState> save_config_handler = not_implemented<DashboardApiState>();
  HandlerFor<names::ResolutionState> web3_lookup = not_implemented<names::ResolutionState>();
  HandlerFor<NoState> serve_ui = not_implemented<NoState>();
  // .eth and .wei sites
  HandlerFor<web::site_proxy::SiteProxyState> ens_lookup = not_implemented<web::site_proxy::SiteProxyState>();
  // the IPFS web-UI host and its one-label subdomains
  HandlerFor<IpfsProxyState> proxy_ipfs_api = not_implemented<IpfsProxyState>();
  HandlerFor<IpfsProxyState> proxy_ipfs_gateway = not_implemented<IpfsProxyState>();
};

/// What the front end's handlers read, one state per group. Start-up builds it once.
struct FrontEndState {
  DashboardApiState dashboard;
  RpcRouteState rpc;
  /// The web3 gateway under "/web3" of the dashboard host.
  names::ResolutionState web3;
  web::site_proxy::SiteProxyState site;
  IpfsProxyState ipfs;
};

/// The site router's handler: the site proxy, plus the browser-fetch CORS headers when
/// the Origin is the dashboard's https origin.
Task<web::Response> ens_lookup(const web::site_proxy::SiteProxyState& state, web::Request request);

/// POST "/rpc": the body (read whole, up to the default 2 MiB), screened by
/// eth::screen_request_body, goes to RpcRouteState::rpc_url with only Content-Type
/// "application/json"; the upstream status, Content-Type and body (with the answers given
/// here added) come back, with the RPC CORS headers for an allowed Origin. A body answered
/// here alone gets 200 "application/json" and nothing is sent.
/// A present Origin that is not allowed gets 403 "Forbidden" and nothing is sent.
/// Logs nothing; the chain-read URL never shows in an answer.
Task<web::Response> proxy_rpc(const RpcRouteState& state, web::Request request);
/// OPTIONS "/rpc": the CORS preflight; 403 "Forbidden" without an allowed Origin.
Task<web::Response> proxy_rpc_preflight(const RpcRouteState& state, web::Request request);
/// An answer with `status`, Content-Type when given and `body` (500 with an empty
/// body when those do not make a valid answer), plus the RPC CORS headers for `origin`.
web::Response build_rpc_response(unsigned status, std::string body, std::optional<std::string_view> content_type,
                                 std::optional<std::string_view> origin);

/// The handlers the program ships with.
RouteHandlers shipped_route_handlers();

/// The four routers, shared by every connection.
struct Routers {
  std::shared_ptr<const AppRouter> dashboard;
  std::shared_ptr<const AppRouter> site;
  std::shared_ptr<const AppRouter> ipfs_api;
  std::shared_ptr<const AppRouter> gateway;
};

/// Builds the routers in the order dashboard, site, IPFS API, gateway, with the complete
/// route tables; each handler keeps its own copy of its group's part of `state`.
Routers build_routers(const FrontEndState& state, const RouteHandlers& handlers);

enum class HostRoute { dashboard, site, ipfs_api, gateway, unknown };

/// The router for a `host` header value (nullopt: no header). Bytes outside 0x20..0x7E
/// and tab make it the empty text; then lower-cased and cut at the first ':'.
HostRoute route_for_host(std::optional<std::string_view> host_header);

/// The request service of every connection: the first `host` field picks the router
/// (route_for_host); an unknown host gets 404 "Unknown host" without a content-type.
web::Service dispatch_by_host(Routers routers);

// ---- IPFS gateway and web-UI proxies

/// What a proxied request needs to become an HTML site error page.
struct ProxySiteErrorContext {
  std::string host;  // the requested host name
  std::string path;  // the request path
  std::string_view title;
  std::string_view summary;
};

/// The IPFS proxies' client: pooled plain HTTP to the node, redirects never followed, no
/// time limit, its own connections, on `executor` (the runtime's, never a connection's).
std::shared_ptr<tarvion::http::PooledClient> make_ipfs_proxy_client(rt::Executor executor);

/// The error answer of the IPFS proxies: the site error page (HTML) when `prefer_html`
/// and a context are given, else plain text ("no-store") with `detail` as the body
/// when given (even empty), else `message`.
web::Response build_proxy_error_response(unsigned status, std::string_view message,
                                         const std::optional<ProxySiteErrorContext>& context, bool prefer_html,
                                         const std::optional<std::string>& detail);

/// The engine of both IPFS proxies: forwards the request (hop-by-hop headers dropped,
/// repeated headers kept in order, the body buffered or streamed as it came) to
/// `target_url` through `client` and streams the answer back, or, with a context and a
/// browser preferring HTML, answers an upstream 4xx/5xx with a site error page. Never
/// fails: every failure becomes an answer (no client: 500 "IPFS proxy client unavailable").
Task<web::Response> proxy_ipfs_request(std::shared_ptr<tarvion::http::PooledClient> client, web::Request request,
                                       std::string target_url, std::optional<ProxySiteErrorContext> context,
                                       std::string_view request_failure, std::string_view response_failure);

/// `<label>.ipfs.localhost`: the node's subdomain gateway, with the browser-fetch CORS
/// headers on every answer when the Origin is the dashboard's https origin.
Task<web::Response> proxy_ipfs_gateway(const IpfsProxyState& state, web::Request request);
/// `ipfs.localhost`: the node's web UI and the RPC API it calls. Only "/webui", the
/// content of the node's own web UI CID and "/api/v0/" reach the node; any other
/// "/ipfs/" or "/ipns/" path is redirected to its own subdomain origin, every other
/// path is 404. Every answer forbids framing.
Task<web::Response> proxy_ipfs_api(const IpfsProxyState& state, web::Request request);

// ---- TLS

/// Where the certificate chain for a TLS server name comes from (the certificate
/// authority's lookup in the program; a fixed chain in tests).
using ChainSource = std::function<Result<certs::CertChain>(std::string_view host)>;

/// The chain source of the shared certificate manager.
ChainSource chain_source_of(std::shared_ptr<const certs::CertManager> certs);

/// Chooses the certificate of every handshake from its SNI name. Keeps nothing between
/// handshakes: the chain source is asked every time.
class CertResolver {
 public:
  explicit CertResolver(ChainSource certs);
  /// The body of the context's certificate callback: installs the chain and key for
  /// the handshake's server name and returns 1; returns 0 (the handshake fails) when
  /// there is no server name, the lookup fails or the chain or key does not decode.
  /// The chain is looked up on every handshake; the OpenSSL objects decoded from it are
  /// kept per name and used again while the lookup gives the same bytes. Logs nothing.
  int resolve(SSL* ssl) const;

 private:
  struct Decoded;
  struct Cache;
  ChainSource certs_;
  std::shared_ptr<Cache> cache_;
};

/// The one server TLS configuration: TLS 1.2 minimum, no renegotiation, an EOF without
/// close_notify taken as a normal close, no automatic chain building, no client
/// verification, no ALPN, OpenSSL's default ciphers, groups and session tickets.
struct TlsConfig {
  boost::asio::ssl::context context;
  CertResolver resolver;
};

Result<std::shared_ptr<TlsConfig>> build_tls_config(ChainSource certs);

// ---- Listeners and the server

/// Loopback peers: IPv4 127/8, ::1, and IPv4-mapped ::ffff:127.x.y.z. Nothing else
/// (not ::127.0.0.1, not link-local).
bool is_loopback_peer(const boost::asio::ip::address& address);

/// Binds [::]:port, then 0.0.0.0:port (SO_REUSEADDR, dual-stack as the system sets
/// it). An "address in use" after a successful bind is skipped silently; every other
/// failure is logged at WARN. Fails when nothing could be bound.
Result<std::vector<boost::asio::ip::tcp::acceptor>> bind_https_sockets(rt::Executor executor, std::uint16_t port);

/// The accept loop of one listener: refuses non-loopback peers before any TLS byte and
/// starts one detached connection task per accepted peer (TLS handshake, then HTTP/1.1
/// through dispatch_by_host). Transient accept failures are retried after 100 ms; any
/// other ends the loop with "Failed to accept connection". `timeouts.head` also bounds
/// the handshake; a connection it ends is logged as such.
Task<Status> run_https_listener(std::shared_ptr<boost::asio::ip::tcp::acceptor> listener,
                                std::shared_ptr<TlsConfig> tls, Routers routers, web::ConnectionTimeouts timeouts = {});

/// Runs the server on `port` until it cannot start or its last listener has ended;
/// returns only with an error.
Task<Status> run_https_server(FrontEndState state, ChainSource certs, std::uint16_t port, RouteHandlers handlers);

/// The program's server: port 443, the shipped handlers, the certificate manager's chains.
Task<Status> run_https_server(FrontEndState state, std::shared_ptr<const certs::CertManager> certs);

}  // namespace tarvion::web
