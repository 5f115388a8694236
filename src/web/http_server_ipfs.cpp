// The IPFS gateway and web-UI proxies of the front end: reverse proxies to the local
// node's subdomain gateway and to its web UI and RPC API, answers streamed through.
#include "web/http_server.hpp"

#include "ipfs/ipfs.hpp"
#include "platform/cid.hpp"
#include "platform/http_adapter.hpp"
#include "platform/http_client.hpp"
#include "platform/http_message.hpp"
#include "platform/http_pool.hpp"
#include "platform/text.hpp"
#include "platform/url.hpp"
#include "web/proxy_headers.hpp"
#include "web/site_error.hpp"

#include <fmt/format.h>

namespace tarvion::web {

namespace asio = boost::asio;
namespace bhttp = web::beast_http;

namespace {

/// A gateway error body a page is made from is read up to this size.
constexpr std::size_t kErrorBodyLimit = 1024 * 1024;

// Each of these texts serves twice: as the plain message of an error answer and as the prefix of
// its detail, "<text>: <error>". They are passed on as string views into coroutines, which holds
// because literals outlive every suspension.
constexpr std::string_view kGatewayRequestFailed = "IPFS gateway request failed";
constexpr std::string_view kGatewayResponseFailed = "IPFS gateway response failed";
constexpr std::string_view kApiRequestFailed = "IPFS request failed";
constexpr std::string_view kApiResponseFailed = "IPFS response failed";
constexpr std::string_view kClientUnavailable = "IPFS proxy client unavailable";

using http::is_field_text;
using web::is_not_forwarded;
using web::is_not_passed_back;

// Given in two cases: the request arrived already marked body_invalid, or its streamed body failed
// while it was being forwarded.
web::Response invalid_body_answer() { return web::make_response(bhttp::status::bad_request, "Invalid request body"); }

/// The path of the request ("/" when empty) and its query, when it has one.
std::pair<std::string, std::optional<std::string>> path_and_query(const web::Request& request) {
  const std::string_view target(request.target().data(), request.target().size());
  const auto split = url::split_target(target);
  // Both parts are copied out of the request, so they stay valid after a caller moves the request
  // into the proxy call.
  std::string path(split.path.value_or(std::string_view{}));
  if (path.empty()) path = "/";
  std::optional<std::string> query;
  if (split.query) query = std::string(*split.query);
  return {std::move(path), std::move(query)};
}

// A query that is present but empty still adds the "?"; only nullopt leaves the URL as it was.
std::string with_query(std::string url, const std::optional<std::string>& query) {
  if (query) {
    url += '?';
    url += *query;
  }
  return url;
}

/// The streamed request body as the client reads it, remembering whether it broke off.
class WatchedBody final : public web::BodySource {
 public:
  explicit WatchedBody(std::shared_ptr<web::BodySource> inner) : inner_(std::move(inner)) {}
  Task<Result<std::size_t>> read_some(asio::mutable_buffer into) override {
    auto got = co_await inner_->read_some(into);
    // Set on the first failed read and never cleared. proxy_ipfs_request asks for it after a
    // failed open, to tell a fault of the browser's upload (400) from a fault of the node (502).
    if (!got) broken_ = true;
    co_return got;
  }
  std::optional<std::size_t> read_ready(asio::mutable_buffer into) override { return inner_->read_ready(into); }
  bool broken() const { return broken_; }

 private:
  std::shared_ptr<web::BodySource> inner_;
  bool broken_ = false;
};

/// The body length the browser announced; none for a chunked body.
std::optional<std::uint64_t> announced_length(const web::Request& request) {
  // Transfer-Encoding is tested first, so a request that carries both headers counts as chunked
  // and its Content-Length is ignored.
  if (request.find(bhttp::field::transfer_encoding) != request.end()) return std::nullopt;
  if (auto it = request.find(bhttp::field::content_length); it != request.end()) {
    std::uint64_t value = 0;
    const std::string_view text(it->value().data(), it->value().size());
    if (text.empty()) return std::nullopt;
    // Digits only: "120" builds up as 1, 12, 120, while a sign, a space or a list such as "5, 5"
    // makes the length unknown.
    for (char c : text) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
  }
  return std::nullopt;
}

/// The error page for an upstream error status, from the first 1 MiB of its body.
Task<web::Response> upstream_status_page(tarvion::http::StreamedResponse& upstream,
                                         const std::optional<std::string>& content_type,
                                         const ProxySiteErrorContext& context, std::string_view response_failure) {
  auto body = co_await upstream.body->read_all(kErrorBodyLimit);
  // Without a readable body the upstream status is given up for a 502. HTML is passed as true
  // because the one caller comes here only for a browser that prefers it.
  if (!body) {
    co_return build_proxy_error_response(502, response_failure, context, true,
                                         fmt::format("{}: {:#}", response_failure, body.error()));
  }
  auto detail = web::summarize_error_detail(content_type, *body);
  // With nothing useful in the body the status line stands in, for example "404 Not Found"; a
  // status with no known phrase gets the placeholder text after its number.
  if (!detail) {
    const auto phrase = text::reason_phrase(upstream.status);
    detail = fmt::format("{} {}", upstream.status, phrase.empty() ? std::string_view("<unknown status code>") : phrase);
  }
  // The copy keeps the host and path of the request; only title and summary are replaced below.
  // Both are string views, so they must be given text that outlives the page, as these literals
  // do.
  ProxySiteErrorContext page = context;
  if (upstream.status == 404) {
    page.title = "Page not found";
    page.summary = "Requested IPFS path was not found in content served through local Kubo gateway.";
  } else if (upstream.status >= 500) {
    page.title = "Kubo gateway error";
    page.summary = "Local Kubo gateway failed before requested IPFS content could load.";
  } else {
    // What is left here is a 4xx other than 404, since the caller passes only statuses from 400 to
    // 599.
    page.title = "Content load failed";
    page.summary = "Requested IPFS content could not be loaded from local Kubo gateway.";
  }
  co_return build_proxy_error_response(upstream.status, response_failure, page, true, detail);
}

constexpr std::string_view kContentSecurityPolicy = "Content-Security-Policy";
// Tells browsers to refuse showing the answer inside a frame of any page, including one of the
// same origin.
constexpr std::string_view kNoFraming = "frame-ancestors 'none'";
constexpr std::string_view kInvalidContentPath = "Invalid IPFS path";

/// "/ipfs/<root><rest>" or "/ipns/<root><rest>" split up; rest is empty or starts with "/".
struct ContentPath {
  bool ipns = false;
  // Both views point into the path given to content_path, so that string must outlive this value
  // and stay unchanged.
  std::string_view root;
  std::string_view rest;
};

// "/ipfs/abc/x/y" gives root "abc" and rest "/x/y"; "/ipns/abc" gives root "abc" and an empty
// rest. The root may be empty, as for "/ipfs/", and is not checked here: callers must do that.
std::optional<ContentPath> content_path(std::string_view path) {
  ContentPath out;
  if (path.starts_with("/ipns/")) {
    out.ipns = true;
  } else if (!path.starts_with("/ipfs/")) {
    return std::nullopt;
  }
  // Both prefixes are six characters long, so one cut fits either.
  path.remove_prefix(6);
  const auto slash = path.find('/');
  out.root = path.substr(0, slash);
  out.rest = slash == std::string_view::npos ? std::string_view{} : path.substr(slash);
  return out;
}

/// The CID a "/ipfs/<cid>[/...]" Location names, when it names one.
std::optional<std::string> cid_of_location(std::string_view location) {
  const auto reference = url::split_reference(location);
  // A Location with a scheme or a host could point away from the node, so only a bare path may
  // name the CID.
  if (reference.scheme || reference.authority) return std::nullopt;
  auto parsed = content_path(reference.path);
  if (!parsed || parsed->ipns || parsed->root.empty()) return std::nullopt;
  return std::string(parsed->root);
}

// A later redirect overwrites the earlier CID, so the pin follows a node whose web UI changes
// while the program runs. The lock is needed because requests run on several threads and share the
// one pin.
void remember_web_ui(const IpfsProxyState& state, std::string cid) {
  std::lock_guard lock(state.web_ui->mutex);
  state.web_ui->cid = std::move(cid);
}

/// The node's own web UI CID: learned from its "/webui" redirect, asked for when not yet
/// known.
Task<std::optional<std::string>> web_ui_cid(const IpfsProxyState& state, std::string_view api_base) {
  {
    // The lock ends with this block, before the request to the node: a std::mutex must not be held
    // across co_await, where the coroutine may resume on another thread. Two early requests may
    // therefore both ask the node.
    std::lock_guard lock(state.web_ui->mutex);
    if (!state.web_ui->cid.empty()) co_return state.web_ui->cid;
  }
  // Every nullopt from here on makes the caller treat the content as not pinned and redirect it.
  // Nothing is remembered on failure, so the next request asks again.
  if (!state.client) co_return std::nullopt;
  tarvion::http::Request ask;
  ask.url = fmt::format("{}/webui", api_base);
  ask.max_body_bytes = kErrorBodyLimit;
  auto reply = co_await state.client->send(ask);
  // The redirect itself is the answer wanted, so this relies on the client not following it.
  if (!reply || reply->status < 300 || reply->status > 399) co_return std::nullopt;
  auto location = reply->header("location");
  if (!location) co_return std::nullopt;
  auto cid = cid_of_location(*location);
  if (cid) remember_web_ui(state, *cid);
  co_return cid;
}

/// Whether a path segment is "." or "..", written plainly or percent-encoded.
bool has_dot_segment(std::string_view path) {
  while (!path.empty()) {
    if (path.front() == '/') {
      path.remove_prefix(1);
      continue;
    }
    const auto end = path.find('/');
    std::string segment = text::ascii_lower(path.substr(0, end));
    // The segment is already lower-cased, so "%2E" is found too, and ".%2e" becomes "..". Only
    // dots are decoded, as nothing else can turn a segment into a dot segment.
    for (auto at = segment.find("%2e"); at != std::string::npos; at = segment.find("%2e")) segment.replace(at, 3, ".");
    // The whole segment must match: "a..b" and "..." are ordinary names and pass.
    if (segment == "." || segment == "..") return true;
    if (end == std::string_view::npos) break;
    path.remove_prefix(end);
  }
  return false;
}

/// An IPNS name as one host label, the way the node's subdomain gateway writes it: a
/// key as a base36 libp2p-key CID, a DNS name with each "-" doubled and each "." as "-".
std::optional<std::string> ipns_subdomain_label(std::string_view name) {
  // Only a name without a dot can be a key. One that does not parse as a key falls through to the
  // DNS rules below.
  if (name.find('.') == std::string_view::npos) {
    auto key = cid::parse(name);
    if (!key) {
      // A peer ID in base58btc is a bare multihash.
      if (auto multihash = cid::decode_base58btc(name)) {
        // A version byte of 1 and the codec byte in front of the multihash make the binary form of
        // a CIDv1, which from_bytes can then read.
        Bytes binary = {0x01, static_cast<std::uint8_t>(cid::codec::kLibp2pKey)};
        binary.insert(binary.end(), multihash->begin(), multihash->end());
        key = cid::from_bytes(binary);
      }
    }
    if (key) {
      // Only the hash of the parsed key is kept; the codec is always set to libp2p-key, so
      // different spellings of one key share a single origin. Base36 has no letter-case
      // distinction to lose in a host name. A DNS label holds at most 63 characters, and a longer
      // key is refused rather than tried as a DNS name.
      std::string label = cid::Cid::v1(cid::codec::kLibp2pKey, key->hash).to_base36_string();
      if (label.size() <= 63) return label;
      return std::nullopt;
    }
  }
  // "my-site.example" becomes "my--site-example". Doubling the original hyphens keeps them apart
  // from the ones that stand for dots.
  std::string label;
  for (char c : text::ascii_lower(name)) {
    if (c == '-') {
      label += "--";
    } else if (c == '.') {
      label += '-';
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      label += c;
    } else {
      return std::nullopt;
    }
  }
  // The length is checked after the doubling, so a name of fewer than 63 characters can still be
  // too long.
  if (label.empty() || label.size() > 63) return std::nullopt;
  return label;
}

/// ":<port>" when the request's Host names a port, else empty.
std::string host_port_suffix(const web::Request& request) {
  auto it = request.find(bhttp::field::host);
  if (it == request.end()) return {};
  const std::string_view host(it->value().data(), it->value().size());
  const auto colon = host.rfind(':');
  // A Host ending in a bare colon counts as having no port.
  if (colon == std::string_view::npos || colon + 1 == host.size()) return {};
  const auto port = host.substr(colon + 1);
  // The port goes into a Location header, so text that does not parse as a 16-bit number is
  // dropped.
  if (!text::parse_u16(port)) return {};
  return fmt::format(":{}", port);
}

/// 301 to the content's own origin, as the node's subdomain gateway answers a path request.
web::Response subdomain_redirect(const web::Request& request, const ContentPath& content,
                                 const std::optional<std::string>& query) {
  std::optional<std::string> label;
  std::string_view suffix;
  if (content.ipns) {
    label = ipns_subdomain_label(content.root);
    suffix = "ipns.localhost";
  } else {
    label = web::site_proxy::gateway_subdomain_label(content.root);
    suffix = kIpfsHost;
  }
  if (!label) return web::make_response(bhttp::status::bad_request, std::string(kInvalidContentPath));
  std::string location = fmt::format("https://{}.{}{}{}", *label, suffix, host_port_suffix(request),
                                     content.rest.empty() ? std::string_view("/") : content.rest);
  location = with_query(std::move(location), query);
  web::Response moved = web::make_response(bhttp::status::moved_permanently);
  moved.set(bhttp::field::location, location);
  return moved;
}

// Decides what may reach the node, in this order: the "/webui" redirect is answered here, content
// paths are compared with the pinned CID, and anything outside the allowed prefixes is 404. Only
// then is the request forwarded.
Task<web::Response> web_ui_answer(const IpfsProxyState& state, web::Request request) {
  auto [path, query] = path_and_query(request);
  if (path == "/webui") {
    web::Response moved = web::make_response(bhttp::status::temporary_redirect);
    moved.set(bhttp::field::location, "/webui/");
    co_return moved;
  }
  // Trailing slashes are cut because every path appended below brings its own leading slash.
  std::string_view base = state.api_url;
  while (base.ends_with('/')) base.remove_suffix(1);
  const bool web_ui_entry = path.starts_with("/webui/");
  bool pass = web_ui_entry || path.starts_with("/api/v0/");
  // The parsed content holds views into `path`, which must therefore stay untouched until this
  // block is done.
  if (auto content = content_path(path)) {
    std::optional<std::string> pinned;
    // An IPNS path never gets a pin, so it is always redirected, as is any content when the web
    // UI's CID cannot be learned.
    if (!content->ipns) pinned = co_await web_ui_cid(state, base);
    if (!pinned || content->root != *pinned) co_return subdomain_redirect(request, *content, query);
    // A dot segment could climb out of the pinned root once the path is resolved, for example
    // "/ipfs/<pinned>/../<other>", and so get other content served on this origin.
    if (has_dot_segment(content->rest)) {
      co_return web::make_response(bhttp::status::bad_request, std::string(kInvalidContentPath));
    }
    pass = true;
  }
  if (!pass) co_return web::make_response(bhttp::status::not_found, "Not found");
  // Built before the request is moved away. No error context is passed, so failures are plain text
  // and the node's own error answers go back unchanged to the web UI's API calls.
  std::string url = with_query(fmt::format("{}{}", base, path), query);
  auto response = co_await proxy_ipfs_request(state.client, std::move(request), std::move(url), std::nullopt,
                                              kApiRequestFailed, kApiResponseFailed);
  // The node answers the entry path with a redirect to its web UI content. Learning the CID from
  // it here means the browser's next request already matches the pin, with no extra question to
  // the node.
  if (web_ui_entry && response.result_int() >= 300 && response.result_int() <= 399) {
    const auto field = response[bhttp::field::location];
    if (auto cid = cid_of_location(std::string_view(field.data(), field.size())); cid)
      remember_web_ui(state, std::move(*cid));
  }
  co_return response;
}

}  // namespace

web::Response build_proxy_error_response(unsigned status, std::string_view message,
                                         const std::optional<ProxySiteErrorContext>& context, bool prefer_html,
                                         const std::optional<std::string>& detail) {
  // The page needs the context for its title, summary, host and path; `message` does not appear in
  // it, only `detail` does.
  if (prefer_html && context) {
    return web::build_site_error_response(status, true, context->title, context->summary, detail, context->host,
                                          context->path);
  }
  web::Response response{static_cast<bhttp::status>(status), 11};
  response.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  // Keeps a passing failure, such as a node that is still starting, from being cached and shown
  // again later.
  response.set(bhttp::field::cache_control, "no-store");
  response.body() = detail ? *detail : std::string(message);
  return response;
}

std::shared_ptr<tarvion::http::PooledClient> make_ipfs_proxy_client(rt::Executor executor) {
  return std::make_shared<tarvion::http::PooledClient>(std::move(executor));
}

Task<web::Response> proxy_ipfs_request(std::shared_ptr<tarvion::http::PooledClient> client, web::Request request,
                                       std::string target_url, std::optional<ProxySiteErrorContext> context,
                                       std::string_view request_failure, std::string_view response_failure) {
  // Worked out before the request's parts are moved out. It can be true only when a context
  // exists, which is what makes the later dereference of the context valid.
  const bool prefer_html = context && web::prefers_html_error_page(request);
  if (request.body_invalid) co_return invalid_body_answer();

  if (!client) {
    co_return build_proxy_error_response(500, kClientUnavailable, context, prefer_html,
                                         std::string(kClientUnavailable));
  }

  // A streamed body is not in request.body(), which is then empty.
  tarvion::http::Request upstream_request =
      web::forwarded_request(request, std::move(request.body()), std::move(target_url), is_not_forwarded);
  // Declared outside the branch so that the broken flag can still be read after the open has
  // failed.
  std::shared_ptr<WatchedBody> streamed_body;
  // A placeholder only: both branches below assign the real result.
  Result<tarvion::http::StreamedResponse> upstream = fail("not sent");
  if (request.body_source) {
    streamed_body = std::make_shared<WatchedBody>(std::move(request.body_source));
    upstream = co_await client->open(std::move(upstream_request), streamed_body, announced_length(request));
  } else {
    upstream = co_await client->open(std::move(upstream_request));
  }
  if (!upstream) {
    // The browser's body broke off: the transfer is abandoned, the fault is the request's.
    if (streamed_body && streamed_body->broken()) co_return invalid_body_answer();
    co_return build_proxy_error_response(502, request_failure, context, prefer_html,
                                         fmt::format("{}: {:#}", request_failure, upstream.error()));
  }

  std::optional<std::string> content_type;
  // Used only to summarise an error body for the page; a value that is not valid field text is
  // treated as missing.
  if (auto ct = upstream->header("content-type"); ct && is_field_text(*ct)) content_type = std::move(*ct);
  if (prefer_html && upstream->status >= 400 && upstream->status <= 599) {
    co_return co_await upstream_status_page(*upstream, content_type, *context, response_failure);
  }

  // Everything else goes back with its own status, redirects included, and error statuses too when
  // no HTML page is wanted.
  co_return web::given_back(std::move(*upstream), is_not_passed_back);
}

Task<web::Response> proxy_ipfs_gateway(const IpfsProxyState& state, web::Request request) {
  // Copied now because the request is moved away before the CORS headers are added. An Origin
  // other than the dashboard's leaves this unset, and the answer gets no such headers.
  std::optional<std::string> origin;
  if (auto it = request.find(bhttp::field::origin); it != request.end()) {
    const std::string_view value(it->value().data(), it->value().size());
    if (url_header_matches_host(value, is_tarvion_ui_host)) origin = std::string(value);
  }
  std::string host;
  if (auto it = request.find(bhttp::field::host); it != request.end()) {
    const std::string_view value(it->value().data(), it->value().size());
    if (is_field_text(value)) host = text::ascii_lower(value);
  }
  // The port is cut off: "ABC.ipfs.localhost:443" arrives here lower-cased and leaves as
  // "abc.ipfs.localhost". A Host that is missing or not valid field text stays empty.
  if (auto colon = host.find(':'); colon != std::string::npos) host.resize(colon);
  auto [path, query] = path_and_query(request);

  // The context takes copies of host and path, since both are still needed to build the target
  // URL.
  ProxySiteErrorContext context{host, path, "Content load failed",
                                "Tarvion could not load content from local Kubo gateway."};
  web::Response response;
  if (!ipfs::is_url_name_text(host)) {
    // Only the host component of the target may come from the request.
    const bool prefer_html = web::prefers_html_error_page(request);
    response = build_proxy_error_response(502, kGatewayRequestFailed, context, prefer_html,
                                          fmt::format("{}: invalid gateway host", kGatewayRequestFailed));
  } else {
    std::string url = ipfs::gateway_url(host, state.gateway_port, with_query(path, query));
    response = co_await proxy_ipfs_request(state.client, std::move(request), std::move(url), std::move(context),
                                           kGatewayRequestFailed, kGatewayResponseFailed);
  }
  // Runs after both branches, so the dashboard's scripts can read error answers as well as
  // content.
  if (origin) add_browser_fetch_cors_headers(response, *origin);
  co_return response;
}

Task<web::Response> proxy_ipfs_api(const IpfsProxyState& state, web::Request request) {
  // The framing header is added here, around web_ui_answer, so that its redirects, 400s and 404s
  // get it too. It is inserted, not set: a policy sent by the node stays beside it, and browsers
  // enforce both.
  web::Response response = co_await web_ui_answer(state, std::move(request));
  // The node's API trusts this origin: nothing else may frame it.
  response.insert(kContentSecurityPolicy, kNoFraming);
  co_return response;
}

}  // namespace tarvion::web
