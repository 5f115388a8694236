#pragma once
// Ethereum JSON-RPC 2.0 messages: request bodies, reading replies, and the error of a
// node's error reply as a structured report detail.

#include "eth/bytes.hpp"
#include "platform/report.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvion::eth {

/// The error member of a node's JSON-RPC error reply. Attached to the report layer
/// "server returned an error response: error code {code}: {message}[, data: {data}]".
struct RpcErrorDetail final : ReportDetail {
  std::int64_t code = 0;
  std::string message;
  /// The raw "data" member, members in the order the node sent them.
  std::optional<nlohmann::ordered_json> data;

  /// The revert data of a failed call, as nodes report it: when `message` contains
  /// "revert", the hex string "0x..." that `data` is, or else the first such string
  /// nested inside its objects (anvil and geth: code 3 with data "0x..."; ganache:
  /// -32000 with data; hardhat: -32603 with data.data).
  std::optional<Bytes> revert_data() const;
};

/// {"jsonrpc":"2.0","id":id,"method":method,"params":params}
nlohmann::json make_rpc_request(std::uint64_t id, std::string_view method, nlohmann::json params);

/// Reads the reply to the request with `id`, whatever its HTTP status: its "result"
/// (null included), or for an "error" member a report with an RpcErrorDetail. A body
/// that is no JSON-RPC reply fails with "HTTP error {status} with body: {body}" when
/// the status is not 2xx, else with "failed to decode JSON-RPC response" and the reason.
Result<nlohmann::json> decode_rpc_response(unsigned http_status, std::string_view body, std::uint64_t id);

/// A DATA result: a JSON string "0x" followed by an even number of hex digits.
Result<Bytes> decode_data_result(const nlohmann::json& result);

/// decode_rpc_response, then decode_data_result: the reply to an eth_call, with the same
/// results and error texts. The usual reply (a 2xx object of "jsonrpc", "id" and a
/// "result" string, each once, strings without escapes) is read in place, without a
/// document being built; every other body goes the long way.
Result<Bytes> decode_data_reply(unsigned http_status, std::string_view body, std::uint64_t id);

}  // namespace tarvion::eth
