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
#include <vector>

namespace tarvion::eth {

/// The kind of a failed chain read that the reader can tell by type, never by its text:
/// the backend could not be reached (a transport failure), it is not synced (with how far
/// it lags when known), or the contract's run was stopped at the call's time budget.
enum class ChainReadFailure { offline, not_synced, call_time_budget };

/// Attached by the code that knows a failure's kind (the light client's heads and calls)
/// to a layer of its report; our JSON-RPC servers pass it on in the error's "data"
/// (chain_read_failure_data), where the reading side finds it again
/// (RpcErrorDetail::chain_read_failure).
struct ChainReadFailureDetail final : ReportDetail {
  ChainReadFailureDetail(ChainReadFailure k, std::optional<std::uint64_t> lag = std::nullopt)
      : kind(k), lag_seconds(lag) {}
  ChainReadFailure kind;
  /// not_synced: how many seconds the verified head is behind the chain, when known.
  std::optional<std::uint64_t> lag_seconds;
};

/// The kind of a failure report, innermost first: its ChainReadFailureDetail, else
/// offline when a layer is a transport failure (http::TransportErrorDetail); none else.
std::optional<ChainReadFailureDetail> chain_read_failure_of(const Report& report);

/// The "data" member of a JSON-RPC error for a failure kind: {"kind": "offline" |
/// "not_synced" | "call_time_budget"}, with "lag_seconds": N for a known lag.
nlohmann::ordered_json chain_read_failure_data(const ChainReadFailureDetail& failure);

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
  /// The failure kind that `data` names in the form of chain_read_failure_data (an
  /// object whose "kind" is one of the three names; a "lag_seconds" that is no unsigned
  /// 64-bit number is left out); none for any other data.
  std::optional<ChainReadFailureDetail> chain_read_failure() const;
};

/// The text of the request with `id`: {"id":id,"jsonrpc":"2.0","method":method,"params":params},
/// the members in that order, `params` written by its own type (an ordered_json keeps
/// its members' order). Fails with "invalid JSON body: ..." when `method` or a string in
/// `params` is not UTF-8.
Result<std::string> rpc_request_body(std::string_view method, const nlohmann::json& params, std::uint64_t id);
Result<std::string> rpc_request_body(std::string_view method, const nlohmann::ordered_json& params, std::uint64_t id);
/// The same text around `params_text`, params already written as JSON, for a method name
/// of our own that needs no escaping (ASCII letters, digits and '_').
std::string rpc_request_body_around(std::string_view method, std::string_view params_text, std::uint64_t id);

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

// ---- What our own JSON-RPC surfaces let through to a node

inline constexpr std::int64_t kParseError = -32700;
inline constexpr std::int64_t kInvalidRequest = -32600;
inline constexpr std::int64_t kMethodNotFound = -32601;
/// Entries of one batch, as execution clients allow; a larger batch gets one error answer
/// (kInvalidRequest, batch_too_large_message()).
inline constexpr std::size_t kMaxBatchEntries = 1000;
/// "batch too large: more than 1000 entries"
std::string batch_too_large_message();

/// What a local JSON-RPC surface (the light client's server, the dashboard's /rpc)
/// answers itself for a method instead of passing it to a node. Only the methods of
/// kPassedMethods go on: the standard reads of the Ethereum JSON-RPC interface (eth_,
/// net_ and web3_, filters included; subscriptions need a socket these HTTP surfaces do
/// not serve) and eth_sendRawTransaction. eth_accounts has no accounts ([]). Every other
/// method (node management, debugging, signing, a development node's own methods, an
/// unknown name, a known name in other letter case) is refused with kMethodNotFound and
/// "the method <name> does not exist/is not available" (the nodes' own text for an
/// unknown method). nullopt: the method goes on.
struct LocalAnswer {
  bool refused = false;  ///< `value` is the error object, else the result
  nlohmann::ordered_json value;
};
std::optional<LocalAnswer> local_answer(std::string_view method);
/// The methods that go on, exactly as named (names are case-sensitive).
extern const std::vector<std::string_view> kPassedMethods;

/// {"jsonrpc":"2.0","id":id,"error":{"code":code,"message":message}}
nlohmann::ordered_json error_reply(const nlohmann::ordered_json& id, std::int64_t code, std::string message);

/// A request body on its way from a local surface to a node, screened by local_answer.
struct ScreenedBody {
  /// The body for the node, when anything goes on: each request object rebuilt of its
  /// "jsonrpc", "id", "method" and "params" members alone (so the node reads the method
  /// checked here, whatever its parser makes of repeated or differently cased members),
  /// other entries as they are.
  std::optional<std::string> forward;
  /// The answers given here: the whole answer when nothing goes on (a batch's as an
  /// array, without notifications; none at all for a batch of notifications), else the
  /// entries merge_answer adds to the node's.
  std::vector<nlohmann::ordered_json> answers;
  bool batch = false;
};

/// Screens a request body: one that is no JSON, is nested past 128 levels, or is a batch
/// of more than kMaxBatchEntries is answered here as the light client's server answers
/// it (-32700 "parse error", -32600 and the batch text, id null); so is every request
/// local_answer takes. Batches are screened entry by entry.
ScreenedBody screen_request_body(std::string_view body);

/// The answer body: with nothing forwarded, the answers given here; else the node's
/// answer to `screened.forward` with those appended to its batch answer (an empty one,
/// for notifications alone, becomes theirs alone). A node's answer that is not a JSON
/// array stays as the node gave it.
std::string answer_body(const ScreenedBody& screened, std::string node_answer = {});

}  // namespace tarvion::eth
