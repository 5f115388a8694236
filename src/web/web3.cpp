#include "web/web3.hpp"

#include "config/constants.hpp"
#include "eth/abi.hpp"
#include "eth_client/provider.hpp"
#include "names/ens.hpp"
#include "names/lookup_errors.hpp"
#include "platform/http_message.hpp"
#include "platform/text.hpp"
#include "platform/url.hpp"
#include "web/site_error.hpp"

#include <fmt/format.h>

namespace tarvion::web::web3 {
namespace {

constexpr std::string_view kPrefix = "/web3/";

GatewayPath redirect_from_handler_url(const std::string& decoded) {
  auto url = url::parse_non_special(decoded);
  if (!url) return Invalid{"Protocol handler target is not valid web3 URL"};
  if (url->host.empty()) return Invalid{"web3 URL is missing authority"};
  std::string location(kPrefix);
  location += url->host;
  if (url->port) location += fmt::format(":{}", *url->port);
  location += url->path.empty() ? std::string("/") : url->path;
  if (url->query) location += "?" + *url->query;
  if (url->fragment) location += "#" + *url->fragment;
  return Redirect{std::move(location)};
}

bool is_dropped_header(std::string_view lowered) {
  static constexpr std::string_view kDropped[] = {
      "te", "host", "trailer", "upgrade", "connection", "keep-alive", "set-cookie", "set-cookie2", "content-length",
      "transfer-encoding", "proxy-authenticate", "proxy-authorization",
      // A contract's page must not widen its own reach nor wipe the dashboard's data.
      "service-worker-allowed", "clear-site-data"};
  for (auto name : kDropped) {
    if (lowered == name) return true;
  }
  return false;
}

}  // namespace

bool location_stays_on_gateway(std::string_view location) {
  // Browsers read a backslash as a slash and drop tabs and line breaks inside a URL: any
  // such byte, space or control makes the target unclear.
  const bool plain = !location.empty() && std::all_of(location.begin(), location.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte > 0x20 && byte != 0x7F && c != '\\';
  });
  if (!plain) return false;
  if (location.starts_with("//")) return false;  // another host, this scheme
  const auto end_of_scheme = location.find_first_of(":/?#");
  if (end_of_scheme == std::string_view::npos || location[end_of_scheme] != ':') return true;  // relative
  const std::string gateway = fmt::format("https://{}/web3/", kDashboardHost);
  return location.size() > gateway.size() && text::iequals_ascii(location.substr(0, gateway.size()), gateway);
}

web::Response build_contract_response(unsigned status, bool head, std::string body,
                                      const std::vector<KeyValue>& headers,
                                      std::optional<std::string_view> default_content_type,
                                      std::optional<std::string_view> default_cache_control) {
  web::Response response;
  response.result(status);
  bool has_content_type = false;
  bool has_cache_control = false;
  for (const auto& header : headers) {
    const auto key = text::trim(header.key);
    const auto value = text::trim(header.value);
    if (!http::is_token(key)) continue;
    const std::string name = text::ascii_lower(key);
    if (is_dropped_header(name) || !http::is_field_value(value)) continue;
    response.insert(name, value);
    has_content_type = has_content_type || name == "content-type";
    has_cache_control = has_cache_control || name == "cache-control";
  }
  if (default_content_type && !has_content_type) response.insert("content-type", *default_content_type);
  if (default_cache_control && !has_cache_control) response.insert("cache-control", *default_cache_control);
  response.insert("content-security-policy", kContractContentSecurityPolicy);
  // 204 and 304 have no body by HTTP's framing; sending one would corrupt the connection.
  if (status == 204 || status == 304) return response;
  if (head) {
    response.content_length(body.size());  // the length a GET would get; the body stays empty
  } else {
    response.body() = std::move(body);
  }
  return response;
}

web::Response text_or_site_error(unsigned status, bool prefer_html, std::string_view title, std::string_view summary,
                                 const std::optional<std::string>& detail, std::string_view host, std::string_view path,
                                 std::optional<std::pair<std::string_view, std::string_view>> extra_header) {
  if (prefer_html) {
    auto response = web::build_site_error_response(status, true, title, summary, detail, host, path);
    if (extra_header) response.set(extra_header->first, extra_header->second);
    return response;
  }
  web::Response response;
  response.result(status);
  response.set("content-type", "text/plain; charset=utf-8");
  response.set("cache-control", "no-store");
  if (extra_header) response.set(extra_header->first, extra_header->second);
  response.body() = detail ? *detail : std::string(summary);
  return response;
}

std::variant<ParsedAuthority, Invalid> parse_authority(std::string_view authority) {
  if (authority.empty()) return Invalid{"web3 URL authority is empty"};
  ParsedAuthority parsed;
  std::string_view name = authority;
  const auto colon = authority.rfind(':');
  if (colon != std::string_view::npos && colon != 0) {
    name = authority.substr(0, colon);
    parsed.chain_id = text::parse_u64(authority.substr(colon + 1));
    if (!parsed.chain_id) return Invalid{"web3 URL chain id must be numeric"};
  }
  const std::string lowered = text::ascii_lower(name);
  if (lowered.size() >= 4 && (lowered.ends_with(".eth") || lowered.ends_with(".wei"))) {
    parsed.target = lowered;
  } else if (eth::parse_address(name, eth::HexPrefix::optional)) {
    parsed.target = std::string(name);
  } else {
    return Invalid{"web3 URL authority must be 0x contract address, .eth name, or .wei name"};
  }
  return parsed;
}

GatewayPath parse_gateway_path(std::string_view path, const std::optional<std::string>& query) {
  if (path.substr(0, kPrefix.size()) != kPrefix) return Invalid{"Path must begin with `/web3/`"};
  const std::string_view remainder = path.substr(kPrefix.size());

  // Decoded once for every form: a handler target arrives wholly percent-encoded.
  const std::string decoded = url::percent_decode(remainder);
  if (!text::is_utf8(decoded)) return Invalid{"Protocol handler target is not valid UTF-8"};
  if (decoded.starts_with("web3://") || decoded.starts_with("web+web3://")) {
    return redirect_from_handler_url(decoded);
  }

  const auto slash = remainder.find('/');
  if (slash == std::string_view::npos) {
    std::string location = std::string(kPrefix) + std::string(remainder) + "/";
    if (query && !query->empty()) location += "?" + *query;
    return Redirect{std::move(location)};
  }
  auto authority = parse_authority(remainder.substr(0, slash));
  if (auto* invalid = std::get_if<Invalid>(&authority)) return std::move(*invalid);

  ParsedRequest request;
  request.authority = std::get<ParsedAuthority>(std::move(authority));
  const std::string_view resource = remainder.substr(slash + 1);
  request.path = "/" + std::string(resource);
  std::string_view rest = resource;
  while (true) {
    const auto sep = rest.find('/');
    const auto piece = rest.substr(0, sep);
    if (!piece.empty()) {
      std::string segment = url::percent_decode(piece);
      if (!text::is_utf8(segment)) return Invalid{"web3 URL path contains invalid UTF-8 segment"};
      request.segments.push_back(std::move(segment));
    }
    if (sep == std::string_view::npos) break;
    rest.remove_prefix(sep + 1);
  }
  request.query = query;
  return request;
}

std::vector<KeyValue> decode_query_params(const std::optional<std::string>& query) {
  std::vector<KeyValue> params;
  if (!query) return params;
  for (auto& [key, value] : url::parse_form_urlencoded(*query)) params.push_back({std::move(key), std::move(value)});
  return params;
}

namespace {

namespace abi = eth::abi;

constexpr std::string_view kHtmlContentType = "text/html; charset=utf-8";
constexpr std::string_view kHtmlCacheControl = "public, max-age=31536000, immutable";
// Our bound on a contract's header list (the server's header map is bounded too).
constexpr std::size_t kMaxContractHeaders = 64;
constexpr std::size_t kMaxContractHeaderBytes = 32 * 1024;

// The contract functions a page calls, hashed once.
const eth::Selector kRequestSelector = abi::selector("request(string[],(string,string)[])");
const eth::Selector kResolveModeSelector = abi::selector("resolveMode()");
const eth::Selector kHtmlSelector = abi::selector("html()");

abi::Type key_value_list_type() {
  return abi::Type::array(abi::Type::tuple({abi::Type::string(), abi::Type::string()}));
}

Task<Result<web::Response>> serve_5219(const eth::Provider& provider, eth::Address contract,
                                       const ParsedRequest& request, bool head) {
  abi::Value::List resource;
  for (const auto& segment : request.segments) resource.emplace_back(segment);
  abi::Value::List params;
  for (auto& kv : decode_query_params(request.query))
    params.emplace_back(abi::Value::List{abi::Value(kv.key), abi::Value(kv.value)});
  std::vector<abi::Type> types;
  types.push_back(abi::Type::array(abi::Type::string()));
  types.push_back(key_value_list_type());
  std::vector<abi::Value> args;
  args.emplace_back(std::move(resource));
  args.emplace_back(std::move(params));
  auto data = abi::encode_call(kRequestSelector, types, args);
  if (!data) co_return fail(std::move(data.error()).context("ERC-5219 request() call failed"));
  // The status word is read as uint256: only its last two bytes count.
  eth::CallRequest call;
  call.to = contract;
  call.data = std::move(*data);
  std::vector<abi::Type> outputs;
  outputs.push_back(abi::Type::uint());
  outputs.push_back(abi::Type::string());
  outputs.push_back(key_value_list_type());
  auto answer = co_await provider.call_decoded(std::move(call), std::move(outputs));
  if (!answer) co_return fail(std::move(answer.error()).context("ERC-5219 request() call failed"));
  const auto& word = (*answer)[0].as_uint();
  const auto status = static_cast<unsigned>(word & 0xFFFF);
  // 1xx answers are interim: the browser would wait for a final one that never comes.
  if (status < 200 || status > 999) co_return fail(std::string("ERC-5219 request() returned invalid status code"));
  const auto& list = (*answer)[2].as_list();
  if (list.size() > kMaxContractHeaders) co_return fail(std::string("ERC-5219 request() returned too many headers"));
  std::vector<KeyValue> headers;
  std::size_t total = 0;
  for (const auto& pair : list) {
    const auto& members = pair.as_list();
    total += members[0].as_string().size() + members[1].as_string().size();
    if (total > kMaxContractHeaderBytes) co_return fail(std::string("ERC-5219 request() returned too many headers"));
    headers.push_back(
        KeyValue{text::to_utf8_lossy(members[0].as_string()), text::to_utf8_lossy(members[1].as_string())});
    // A redirect leaves the gateway's pages only for the gateway's own: never an open one.
    if (text::ascii_lower(text::trim(headers.back().key)) == "location" &&
        !location_stays_on_gateway(text::trim(headers.back().value))) {
      co_return fail(std::string("ERC-5219 request() returned a Location off this gateway"));
    }
  }
  // The body goes out as the contract's bytes (binary content stays intact).
  co_return build_contract_response(status, head, (*answer)[1].as_string(), headers, std::nullopt, std::nullopt);
}

}  // namespace

Task<Result<std::optional<eth::Address>>> resolve_contract_address(const names::ResolutionState& state,
                                                                   std::string target) {
  if (auto address = eth::parse_address(target, eth::HexPrefix::optional)) {
    co_return std::optional<eth::Address>(*address);
  }
  co_return co_await names::resolve_address(state, std::move(target));
}

Task<Result<web::Response>> render_web3_content(const names::ResolutionState& state, eth::Address contract,
                                                const ParsedRequest& request, bool head) {
  CO_TRY(const auto* provider, names::chain_provider(state));
  bool mode_5219 = false;
  if (auto data = abi::encode_call(kResolveModeSelector, {}, {})) {
    eth::CallRequest call;
    call.to = contract;
    call.data = std::move(*data);
    auto mode = co_await provider->call(std::move(call));
    if (mode && mode->size() >= 32) {
      eth::Bytes expected(32, 0);
      expected[0] = '5', expected[1] = '2', expected[2] = '1', expected[3] = '9';
      mode_5219 = std::equal(expected.begin(), expected.end(), mode->begin());
    }
  }
  if (mode_5219) co_return co_await serve_5219(*provider, contract, request, head);
  if (!request.segments.empty()) {
    co_return fail(
        fmt::format("Contract does not expose ERC-5219 request() mode for resource path `{}`", request.path));
  }
  auto data = abi::encode_call(kHtmlSelector, {}, {});
  if (!data) co_return fail(std::move(data.error()).context("html() call failed"));
  eth::CallRequest call;
  call.to = contract;
  call.data = std::move(*data);
  std::vector<abi::Type> outputs;
  outputs.push_back(abi::Type::string());
  auto answer = co_await provider->call_decoded(std::move(call), std::move(outputs));
  if (!answer) co_return fail(std::move(answer.error()).context("html() call failed"));
  co_return build_contract_response(200, head, (*answer)[0].as_string(), {}, kHtmlContentType, kHtmlCacheControl);
}

Task<web::Response> proxy_request(const names::ResolutionState& state, web::Request request) {
  const bool prefer_html = web::prefers_html_error_page(request);
  std::string host(kDashboardHost);
  if (auto it = request.find(web::beast_http::field::host); it != request.end()) {
    const auto value = it->value();
    const bool visible =
        std::all_of(value.begin(), value.end(), [](char c) { return (c >= 0x20 && c < 0x7F) || c == '\t'; });
    if (visible) host = std::string(value.data(), value.size());
  }
  const std::string_view target(request.target().data(), request.target().size());
  const auto split = url::split_target(target);
  const std::string path(split.path.value_or("/"));
  std::optional<std::string> query;
  if (split.query) {
    // The query ends at a '#' here (a fragment that a client sent along).
    query = std::string(split.query->substr(0, split.query->find('#')));
  }
  const auto method = request.method();
  if (method != web::beast_http::verb::get && method != web::beast_http::verb::head) {
    co_return text_or_site_error(
        405, prefer_html, "Method not allowed", "Tarvion web3 gateway supports only GET and HEAD requests.",
        "Allowed methods: GET, HEAD", host, path, std::pair{std::string_view("allow"), std::string_view("GET, HEAD")});
  }
  if (path == "/web3" || path == "/web3/") {
    web::Response response;
    response.result(307);
    response.set(web::beast_http::field::location, "/");
    co_return response;
  }
  auto outcome = parse_gateway_path(path, query);
  if (auto* redirect = std::get_if<Redirect>(&outcome)) {
    web::Response response;
    response.result(307);
    response.set(web::beast_http::field::location, redirect->location);
    co_return response;
  }
  if (auto* invalid = std::get_if<Invalid>(&outcome)) {
    co_return text_or_site_error(400, prefer_html, "Invalid web3 URL", "Tarvion could not parse this web3 request.",
                                 invalid->message, host, path);
  }
  const auto& parsed = std::get<ParsedRequest>(outcome);
  if (parsed.authority.chain_id && *parsed.authority.chain_id != 1) {
    co_return text_or_site_error(
        400, prefer_html, "Unsupported chain", "Tarvion can load only mainnet web3 content right now.",
        fmt::format("Unsupported chain id {}. Tarvion currently supports only Ethereum mainnet (chain id 1).",
                    *parsed.authority.chain_id),
        host, path);
  }
  auto address = co_await resolve_contract_address(state, parsed.authority.target);
  if (!address) {
    co_return text_or_site_error(502, prefer_html, "Address resolution failed",
                                 "Tarvion could not resolve this web3 target on Ethereum mainnet.",
                                 fmt::format("{:#}", address.error()), host, path);
  }
  if (!*address) {
    co_return text_or_site_error(
        404, prefer_html, "No contract address",
        "This web3 target does not resolve to contract address on Ethereum mainnet.",
        fmt::format("Tarvion could not resolve `{}` to mainnet contract address.", parsed.authority.target), host,
        path);
  }
  auto content = co_await render_web3_content(state, **address, parsed, method == web::beast_http::verb::head);
  if (!content) {
    names::maybe_schedule_helios_restart_for_error(state, parsed.authority.target, names::kLookupKindWeb3Content,
                                                   content.error());
    co_return text_or_site_error(502, prefer_html, "Web3 content load failed",
                                 "Tarvion resolved this web3 target but could not load contract response.",
                                 fmt::format("{:#}", content.error()), host, path);
  }
  co_return std::move(*content);
}

}  // namespace tarvion::web::web3
