/*
 * Decides whether a request comes from an accepted page and builds the small answers and CORS
 * headers that go with that decision. Header values pass a byte check, then URL parsing, then a
 * host predicate, and a failure at any stage means no match.
 */
#include "web/request_guards.hpp"

#include "config/constants.hpp"
#include "platform/text.hpp"
#include "platform/url.hpp"

namespace tarvion::web {

namespace bhttp = web::beast_http;

web::Response not_found() { return web::make_response(bhttp::status::not_found, "Not found"); }

bool visible_ascii_or_tab(std::string_view value) {
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

bool is_tarvion_ui_host(std::string_view host) { return text::iequals_ascii(host, kDashboardHost); }

bool is_allowed_rpc_origin_host(std::string_view host) {
  // The shortest accepted suffixes, .eth and .wei, are four bytes long.
  if (host.size() < 4) return false;
  return is_tarvion_ui_host(host) || host.ends_with(".eth.localhost") || host.ends_with(".wei.localhost") ||
         host.ends_with(".eth") || host.ends_with(".wei");
}

bool url_header_matches_host(std::string_view value, const std::function<bool(std::string_view)>& predicate) {
  if (!visible_ascii_or_tab(value)) return false;
  auto parsed = url::parse(value);
  if (!parsed || parsed->scheme != "https" || parsed->host.empty()) return false;
  return predicate(parsed->host);
}

std::optional<web::Response> require_tarvion_ui_request(const web::beast_http::fields& headers) {
  std::optional<std::string_view> value;
  // An origin that is present but fails the check is final: the referer is read only in the else
  // branch, so an origin of "null" ends in 403 whatever the referer says.
  if (auto origin = headers.find(bhttp::field::origin); origin != headers.end()) {
    value = std::string_view(origin->value().data(), origin->value().size());
  } else if (auto referer = headers.find(bhttp::field::referer); referer != headers.end()) {
    value = std::string_view(referer->value().data(), referer->value().size());
  }
  if (value && url_header_matches_host(*value, is_tarvion_ui_host)) return std::nullopt;
  return web::make_response(bhttp::status::forbidden, "Forbidden");
}

void add_rpc_cors_headers(web::beast_http::fields& headers, std::string_view origin) {
  headers.set(bhttp::field::access_control_allow_origin, origin);
  // Uses insert, not set, so a vary field already in the answer stays beside this one.
  headers.insert(bhttp::field::vary, "Origin");
}

void add_browser_fetch_cors_headers(web::beast_http::fields& headers, std::string_view origin) {
  add_rpc_cors_headers(headers, origin);
  headers.set(bhttp::field::access_control_expose_headers, "ETag, X-Ipfs-Path, X-Ipfs-Roots");
}

}  // namespace tarvion::web
