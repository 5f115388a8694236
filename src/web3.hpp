#pragma once
// The web3 URL gateway under "/web3/" of the dashboard host: turning a request path into
// a contract and resource (pure parsing), and serving what the contract returns.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarvion::web3 {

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

/// Optional lower-case "0x", then exactly 40 hex digits of either case: the 20 bytes.
std::optional<std::string> decode_address(std::string_view text);

}  // namespace tarvion::web3
