#pragma once
// The web3 URL gateway under "/web3/" of the dashboard host: turning a request path into
// a contract and resource (pure parsing), and serving what the contract returns.

#include "eth/bytes.hpp"
#include "platform/report.hpp"
#include "platform/server.hpp"
#include "platform/task.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarvion::names {
struct ResolutionState;
}

namespace tarvion::web::web3 {

struct ParsedAuthority {
  std::optional<std::uint64_t> chain_id;
  std::string target;  // lower-cased .eth/.wei name, or the address as written
  bool operator==(const ParsedAuthority&) const = default;
};

struct ParsedRequest {
  ParsedAuthority authority;
  std::string path;                   // "/" + raw resource text, for messages
  std::vector<std::string> segments;  // non-empty pieces, percent-decoded
  std::optional<std::string> query;   // without '?', unchanged
  bool operator==(const ParsedRequest&) const = default;
};

struct KeyValue {
  std::string key;
  std::string value;
  bool operator==(const KeyValue&) const = default;
};

struct Redirect {
  std::string location;
  bool operator==(const Redirect&) const = default;
};
struct Invalid {
  std::string message;
  bool operator==(const Invalid&) const = default;
};

using GatewayPath = std::variant<Redirect, ParsedRequest, Invalid>;

/// The request path (percent-encoded as received) and query under the gateway prefix.
/// The two exact paths "/web3" and "/web3/" are answered before this is called.
GatewayPath parse_gateway_path(std::string_view path, const std::optional<std::string>& query);

/// "name[:chain]" or "address[:chain]", not percent-decoded.
std::variant<ParsedAuthority, Invalid> parse_authority(std::string_view authority);

/// The query as form-urlencoded pairs, in order; undecodable bytes become U+FFFD.
std::vector<KeyValue> decode_query_params(const std::optional<std::string>& query);

/// Every contract answer carries this policy after its own headers, so its pages run in
/// an opaque origin (their requests send "Origin: null").
inline constexpr std::string_view kContractContentSecurityPolicy = "sandbox allow-scripts allow-forms allow-popups";

/// Whether a contract's Location keeps the browser on this gateway: a relative reference
/// (no scheme, not "//..."), or an https URL of the dashboard host under /web3/. No
/// spaces, controls or backslashes.
bool location_stays_on_gateway(std::string_view location);

/// The HTTP answer for a contract's status, body and headers: header names and values
/// trimmed, invalid names, control bytes in values and the connection-level,
/// cookie and site-wide-effect headers dropped; the defaults added when the contract
/// sent none of that name. No body for HEAD, 204 and 304.
web::Response build_contract_response(unsigned status, bool head, std::string body,
                                      const std::vector<KeyValue>& headers,
                                      std::optional<std::string_view> default_content_type,
                                      std::optional<std::string_view> default_cache_control);

/// An error answer: the site error page when `prefer_html`, else plain text (the detail,
/// or the summary when there is none) with "no-store". The extra header replaces any of
/// its name.
web::Response text_or_site_error(unsigned status, bool prefer_html, std::string_view title, std::string_view summary,
                                 const std::optional<std::string>& detail, std::string_view host, std::string_view path,
                                 std::optional<std::pair<std::string_view, std::string_view>> extra_header = {});

/// The contract an authority's target names: an address as written (the zero address
/// included, no lookup), or a name's address record (none: no resolver or zero address).
Task<Result<std::optional<eth::Address>>> resolve_contract_address(const names::ResolutionState& state,
                                                                   std::string target);

/// resolveMode(), then request() in "5219" mode or html() at the root path otherwise.
Task<Result<web::Response>> render_web3_content(const names::ResolutionState& state, eth::Address contract,
                                                const ParsedRequest& request, bool head);

/// The whole gateway for one request under "/web3".
Task<web::Response> proxy_request(const names::ResolutionState& state, web::Request request);

}  // namespace tarvion::web::web3
