#pragma once
// The origin guards, CORS headers and plain answers that the front end's handlers share
// (http_server's routers, the dashboard API and the dashboard files). Pure.

#include "platform/server.hpp"

#include <functional>
#include <optional>
#include <string_view>

namespace tarvion::web {

/// 404 "Not found", no content-type.
web::Response not_found();

/// Whether every byte is in 0x20..0x7E or a tab: the header values the guards and the
/// host table read.
bool visible_ascii_or_tab(std::string_view value);

/// The dashboard host, ASCII case-insensitively; nothing around it.
bool is_tarvion_ui_host(std::string_view host);
/// The dashboard host (case-insensitively), or a name ending in ".eth.localhost",
/// ".wei.localhost", ".eth" or ".wei" (bytewise).
bool is_allowed_rpc_origin_host(std::string_view host);
/// Whether the header value is an https URL whose host satisfies `predicate`. Values
/// with bytes outside 0x20..0x7E (tab allowed) and values that do not parse are false.
bool url_header_matches_host(std::string_view value, const std::function<bool(std::string_view)>& predicate);
/// The guard of state-changing dashboard requests: nullopt when the `origin` header
/// (or, only when there is none, the `referer`) is an https URL on the dashboard host;
/// otherwise the 403 "Forbidden" answer (no content-type).
std::optional<web::Response> require_tarvion_ui_request(const web::beast_http::fields& headers);
/// Sets access-control-allow-origin to `origin` and appends `vary: Origin`.
void add_rpc_cors_headers(web::beast_http::fields& headers, std::string_view origin);
/// As add_rpc_cors_headers, and sets access-control-expose-headers.
void add_browser_fetch_cors_headers(web::beast_http::fields& headers, std::string_view origin);

}  // namespace tarvion::web
