/*
 * Relays HTTP requests from a loopback listener to configured upstream endpoints, asking one after
 * another until one answers with a success status. Both handlers take a snapshot of their endpoint
 * list, prepare one upstream request and change only its URL between attempts; an empty or
 * exhausted list ends in a 502. The state they share lives inside the router, so
 * start_internal_proxy gives the detached serving task its own reference to the router as well as
 * to the listener. Header fields pass through group_fields in both directions on the consensus
 * path, while the execution path builds its few fields itself.
 */
#include "chain/rpc_proxy.hpp"

#include "light_client/beacon_json.hpp"
#include "platform/http_adapter.hpp"
#include "platform/http_client.hpp"
#include "platform/log.hpp"
#include "platform/task_group.hpp"
#include "platform/text.hpp"
#include "platform/url.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <array>

namespace tarvion::chain {

namespace {

constexpr std::string_view kRpcProxyLog = "tarvion::rpc_proxy";

namespace bhttp = boost::beast::http;

// The failure lines' arguments (redacted URLs, status texts) are built only when the
// line is written.
bool warn_wanted() { return log::wanted(log::Level::warn, kRpcProxyLog); }

// A code with a known phrase gives "503 Service Unavailable"; one whose phrase comes back empty
// gives the number followed by the unknown marker.
std::string status_for_log(unsigned status) {
  auto phrase = text::reason_phrase(status);
  return phrase.empty() ? fmt::format("{} <unknown status code>", status) : fmt::format("{} {}", status, phrase);
}

// Connection-level fields: they describe one hop, not the message, and are set by
// whoever frames the next hop.
bool is_hop_field(std::string_view name) {
  // content-length belongs here because the body sent on need not be the one received: an
  // over-limit consensus body goes out empty, and the old length would then misframe it.
  static constexpr std::array<std::string_view, 10> kHop = {
      "connection",        "keep-alive", "proxy-authenticate", "proxy-authorization", "te", "trailer",
      "transfer-encoding", "upgrade",    "proxy-connection",   "content-length"};
  return std::any_of(kHop.begin(), kHop.end(), [&](std::string_view hop) { return text::iequals_ascii(name, hop); });
}

// Groups header fields by name (order of first occurrence, every value of a name
// together) and drops the connection-level ones.
http::Headers group_fields(http::Headers fields, bool drop_host) {
  // Each kept field's group: the position of its name's first occurrence.
  std::vector<std::pair<std::size_t, std::size_t>> order;  // (group, index)
  // Trace for the fields A, B, a: the pairs become (0,0), (1,1), (0,2), the last one breaks the
  // order, and sorting by group gives A, a, B.
  order.reserve(fields.size());
  bool grouped = true;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const std::string& name = fields[i].first;
    if (is_hop_field(name) || (drop_host && text::iequals_ascii(name, "host"))) continue;
    std::size_t group = i;
    for (const auto& [first, index] : order) {
      // Only the entry that opened a group has first == index, so a name is compared once per
      // group and not with every repeated value.
      if (first == index && text::iequals_ascii(fields[first].first, name)) {
        group = first;
        break;
      }
    }
    // Groups that never step backwards are already contiguous, so the sort is needed only after a
    // name returns behind a later group.
    if (!order.empty() && group < order.back().first) grouped = false;
    order.emplace_back(group, i);
  }
  // The sort must be stable: values of one name have equal keys, and their relative order carries
  // meaning in HTTP.
  if (!grouped)
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  http::Headers out;
  out.reserve(order.size());
  // Each index was stored once at most, so no field is moved from twice.
  for (const auto& [group, index] : order) out.push_back(std::move(fields[index]));
  return out;
}

web::Response plain(bhttp::status status, std::string body) { return web::make_response(status, std::move(body)); }

std::string strip_trailing_slashes(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base);
}

// The text appended to every consensus base: the path below /consensus and the raw
// query ("?" kept even when the query is empty).
std::string consensus_path_and_query(std::string_view target) {
  // Example: "/consensus/eth/v1/node?x=1" becomes "/eth/v1/node?x=1", and a bare "/consensus"
  // becomes the empty string, which leaves the base URL as it is.
  const auto split = url::split_target(target);
  std::string_view path = split.path.value_or("/");
  if (path.empty()) path = "/";
  std::string_view tail = path;
  if (tail.substr(0, 10) == "/consensus") tail.remove_prefix(10);
  std::string out(tail);
  if (split.query) {
    out += '?';
    out += *split.query;
  }
  return out;
}

using UrlList = std::vector<std::string> config::AppConfig::*;

// One of the configured endpoint lists as the config holds it now. Each thread keeps the
// copy it took last and takes a new one under the read lock only after a write, or
// while a writer holds or waits for the lock (the read then waits for the write, as
// every read does).
Task<std::shared_ptr<const std::vector<std::string>>> configured(config::ConfigLock& config, UrlList list) {
  struct Copy {
    const config::ConfigLock* config = nullptr;
    UrlList list = nullptr;
    std::uint64_t version = 0;
    std::shared_ptr<const std::vector<std::string>> urls;
  };
  thread_local std::array<Copy, 2> copies;  // the execution and the consensus list
  // One slot per list, so that alternating execution and consensus requests do not evict each
  // other's copy.
  Copy& copy = copies[list == &config::AppConfig::execution_rpcs ? 0 : 1];
  const auto version = config.quiet_version();
  // The lock's address and the list are compared along with the version, because another
  // ConfigLock may have the same version number.
  if (version && copy.config == &config && copy.list == list && copy.version == *version) co_return copy.urls;
  auto guard = co_await config.read();
  auto urls = std::make_shared<const std::vector<std::string>>((*guard).*list);
  // The version is read while the guard is still held, so it belongs to the list just copied.
  copy = {&config, list, config.version(), urls};
  // The caller shares ownership of the list, so a request under way keeps its endpoints even when
  // the configuration changes or the slot is refilled.
  co_return urls;
}

}  // namespace

// Only the body of the incoming request is used; its path tail and headers are not passed on. The
// reply likewise keeps just the upstream's status and body, with the content type set to JSON.
Task<web::Response> execution_proxy_handler(const RpcProxyState& state, web::Request request) {
  const auto configured_urls = co_await configured(*state.config, &config::AppConfig::execution_rpcs);
  const std::vector<std::string>& urls = *configured_urls;
  if (urls.empty()) co_return plain(bhttp::status::bad_gateway, "No execution RPCs configured");

  http::Request upstream;
  upstream.method = "POST";
  upstream.headers = {{"Content-Type", "application/json"}};
  // The body is moved in once, before the loop; every attempt then sends this same request object.
  upstream.body = std::move(request.body());
  upstream.max_body_bytes = http::kMaxJsonReplyBytes;
  for (std::size_t i = 0; i < urls.size(); ++i) {
    const std::string& url = urls[i];
    upstream.url = url;
    // The last argument tells the send whether another attempt with the same request can follow:
    // with three endpoints it is true only for i = 2.
    auto answer = co_await http::send_plain_or_shared(state.plain_http_client.get(), *state.http_client, upstream,
                                                      i + 1 == urls.size());
    if (!answer) {
      if (warn_wanted()) {
        log::warn(kRpcProxyLog, "Execution proxy: request to {} failed: {}", http::redact_url(url), answer.error());
      }
      continue;
    }
    // Only the HTTP status decides. A JSON-RPC error inside a 2xx reply counts as an answer and
    // goes back to the client without asking the next endpoint.
    if (text::is_success_status(answer->status)) {
      // 11 is Beast's notation for HTTP/1.1.
      web::Response out(static_cast<bhttp::status>(answer->status), 11);
      out.set(bhttp::field::content_type, "application/json");
      out.body() = std::move(answer->body);
      co_return out;
    }
    if (warn_wanted()) {
      log::warn(kRpcProxyLog, "Execution proxy: {} returned status {}", http::redact_url(url),
                status_for_log(answer->status));
    }
  }
  co_return plain(bhttp::status::bad_gateway, "All configured execution RPCs failed");
}

Task<web::Response> consensus_proxy_handler(const RpcProxyState& state, web::Request request) {
  const auto configured_bases = co_await configured(*state.config, &config::AppConfig::consensus_rpcs);
  const std::vector<std::string>& bases = *configured_bases;
  if (bases.empty()) co_return plain(bhttp::status::bad_gateway, "No consensus RPCs configured");

  const std::string path_and_query = consensus_path_and_query(request.target());
  http::Request upstream = web::forwarded_request(request, std::move(request.body()), {});
  // Host is dropped because it names this proxy, not the endpoint the request is going to.
  upstream.headers = group_fields(std::move(upstream.headers), true);
  // The light client reads no reply larger than this; a larger one is refused here, before
  // it is buffered, and the next endpoint is asked.
  upstream.max_body_bytes = light_client::beacon_json::kMaxReplyBytes;

  for (std::size_t i = 0; i < bases.size(); ++i) {
    const std::string& base = bases[i];
    upstream.url = strip_trailing_slashes(base);
    upstream.url += path_and_query;
    auto answer = co_await http::send_plain_or_shared(state.plain_http_client.get(), *state.http_client, upstream,
                                                      i + 1 == bases.size());
    if (!answer) {
      if (warn_wanted()) {
        log::warn(kRpcProxyLog, "Consensus proxy: request to {} failed: {}", http::redact_url(base), answer.error());
      }
      continue;
    }
    if (text::is_success_status(answer->status)) {
      // The upstream's framing fields described its own connection and must not reach the client
      // with a body that is framed again here.
      answer->headers = group_fields(std::move(answer->headers), false);
      web::Response out;
      try {
        out = web::given_back(std::move(*answer));
      } catch (const std::exception&) {
        // An answer that cannot be turned into a response ends the request with an empty 500; the
        // remaining endpoints are not tried.
        co_return plain(bhttp::status::internal_server_error, "");
      }
      co_return out;
    }
    if (warn_wanted()) {
      log::warn(kRpcProxyLog, "Consensus proxy: {} returned status {}", http::redact_url(base),
                status_for_log(answer->status));
    }
  }
  co_return plain(bhttp::status::bad_gateway, "All configured consensus RPCs failed");
}

std::shared_ptr<const web::Router<RpcProxyState>> make_router(RpcProxyState state) {
  auto router = std::make_shared<web::Router<RpcProxyState>>(std::move(state));
  // The limit equals 10 * 1024 * 1024 bytes. It applies to the consensus routes only; the
  // execution routes are registered without a policy of their own.
  const web::BodyPolicy consensus_body{kConsensusBodyLimit, web::BodyPolicy::OverLimit::empty_body};
  router->post("/execution", execution_proxy_handler)
      .post("/execution/*path", execution_proxy_handler)
      .any("/consensus", consensus_proxy_handler, consensus_body)
      .any("/consensus/*path", consensus_proxy_handler, consensus_body);
  return router;
}

Task<Result<InternalProxy>> start_internal_proxy(std::shared_ptr<config::ConfigLock> config,
                                                 std::shared_ptr<http::Client> http_client,
                                                 web::ListenerOptions options) {
  auto executor = co_await boost::asio::this_coro::executor;
  // Must come before the next line, which moves http_client away.
  auto plain = http::make_plain_http_client(*http_client, executor);
  auto router = make_router(RpcProxyState{std::move(config), std::move(http_client), std::move(plain)});
  // Port 0 lets the system choose a free port, so the real number is known only after the bind and
  // is read back from the listener.
  const web::tcp::endpoint loopback(boost::asio::ip::address_v4::loopback(), 0);
  auto listener =
      web::Listener::bind(executor, loopback, web::local_programs_only(web::make_service(router)), std::move(options));
  if (!listener) co_return tl::unexpected(std::move(listener).error());
  const std::uint16_t port = (*listener)->port();
  log::info(kRpcProxyLog, "Starting internal RPC proxy on 127.0.0.1:{}", port);
  // The listener and router are passed as parameters, not captures: parameters are kept in the
  // coroutine frame, while captures would die with the temporary lambda at its first suspension.
  rt::spawn_detached(
      executor,
      [](std::shared_ptr<web::Listener> l, std::shared_ptr<const web::Router<RpcProxyState>> keep) -> Task<void> {
        (void)keep;
        auto served = co_await l->serve();
        if (!served) log::warn(kRpcProxyLog, "Internal RPC proxy failed: {}", served.error());
      }(*listener, router));
  co_return InternalProxy{port, std::move(*listener)};
}

// Taking the proxy by value keeps the listener alive through the wait, so there is still something
// to stop when cancellation arrives.
Task<void> stop_internal_proxy_when_cancelled(InternalProxy proxy) {
  co_await rt::until_cancelled();
  (void)proxy.listener->stop();
}

// The listener handle is dropped on return, yet serving goes on because the detached task holds
// its own reference. The caller therefore has no means of stopping this proxy.
Task<Result<std::uint16_t>> run_internal_proxy(std::shared_ptr<config::ConfigLock> config,
                                               std::shared_ptr<http::Client> http_client,
                                               web::ListenerOptions options) {
  auto proxy = co_await start_internal_proxy(std::move(config), std::move(http_client), std::move(options));
  if (!proxy) co_return tl::unexpected(std::move(proxy).error());
  co_return proxy->port;
}

}  // namespace tarvion::chain
