#pragma once
// The Ethereum JSON-RPC provider: contract calls and the chain queries the program
// makes, over the shared HTTP client (a plain-http endpoint over the pooled one).
//
// Failures come in three kinds of report layers: the node's JSON-RPC error (an
// RpcErrorDetail with code, message and raw data, revert data included), a transport
// failure (the HTTP client's report unchanged: "error sending request for url (...)"
// over the OS text, or "HTTP error {status} with body: ..." for a non-JSON-RPC answer),
// and a decode failure of the reply or of the return data (abi::DecodeErrorDetail tells
// an empty return apart).

#include "eth/abi.hpp"
#include "eth/bytes.hpp"
#include "eth/json_rpc.hpp"
#include "eth/u256.hpp"
#include "platform/report.hpp"
#include "platform/task.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvion::http {
class Client;
class PooledClient;
struct Response;
}  // namespace tarvion::http

namespace tarvion::eth {

/// The block a read is evaluated at.
struct BlockTag {
  enum class Kind { latest, pending, safe, finalized, earliest, number };
  Kind kind = Kind::latest;
  std::uint64_t number = 0;

  static BlockTag latest() { return {}; }
  static BlockTag at(std::uint64_t n) { return {Kind::number, n}; }
  static BlockTag of(Kind k) { return {k, 0}; }
  /// "latest", ..., or the block number as a quantity.
  nlohmann::json to_json() const;
};

/// An eth_call: only the contract and the call data unless a sender is given.
struct CallRequest {
  Address to{};
  Bytes data;
  std::optional<Address> from;
};

struct FeeHistory {
  std::uint64_t oldest_block = 0;
  std::vector<U256> base_fee_per_gas;
  std::vector<double> gas_used_ratio;
  std::vector<std::vector<U256>> reward;
};

/// Shared by every task that reads the chain; all members may be called concurrently.
class Provider {
 public:
  /// With `plain_http` set, a plain-http endpoint (the light client's own server, a
  /// local node) is asked over that kept-alive client; https always over `client`.
  /// `extra_headers` go with every request (the mark of the daemon's own calls to the
  /// light client's server).
  Provider(std::shared_ptr<const http::Client> client, std::string url,
           std::shared_ptr<const http::PooledClient> plain_http = nullptr,
           std::vector<std::pair<std::string, std::string>> extra_headers = {});

  /// The endpoint URL (may carry an API key: show it through http::redact_url).
  const std::string& url() const { return url_; }

  /// One JSON-RPC request; its result (which may be null).
  Task<Result<nlohmann::json>> request(std::string method, nlohmann::json params) const;

  /// eth_call; the raw return data.
  Task<Result<Bytes>> call(CallRequest call, BlockTag block = BlockTag::latest()) const;
  /// eth_call whose return data is decoded by the function's return types
  /// (abi::decode_return: trailing bytes ignored, an empty return told apart).
  Task<Result<std::vector<abi::Value>>> call_decoded(CallRequest call, std::vector<abi::Type> outputs,
                                                     BlockTag block = BlockTag::latest()) const;

  Task<Result<std::uint64_t>> chain_id() const;
  Task<Result<std::uint64_t>> block_number() const;
  Task<Result<U256>> gas_price() const;
  Task<Result<FeeHistory>> fee_history(std::uint64_t block_count, BlockTag newest,
                                       std::vector<double> reward_percentiles) const;

 private:
  /// The request with `id` and its HTTP answer, whatever its status.
  Task<Result<http::Response>> post(std::string_view method, nlohmann::json params, std::uint64_t id) const;
  /// POSTs a JSON-RPC request's text: over the kept-alive client for a plain-http URL.
  Task<Result<http::Response>> post_body(std::string body) const;

  std::shared_ptr<const http::Client> client_;
  std::shared_ptr<const http::PooledClient> plain_http_;
  std::string url_;
  std::vector<std::pair<std::string, std::string>> extra_headers_;
  mutable std::atomic<std::uint64_t> next_id_{1};
};

/// The params array of an eth_call: [{"to":..., "data":...[, "from":...]}, block].
nlohmann::json call_params(const CallRequest& call, const BlockTag& block);
/// An eth_call's whole request, exactly as rpc_request_body("eth_call",
/// call_params(call, block), id) writes it, without building the document.
std::string eth_call_request_body(std::uint64_t id, const CallRequest& call, const BlockTag& block);

/// Reads an eth_feeHistory result.
Result<FeeHistory> decode_fee_history(const nlohmann::json& result);

}  // namespace tarvion::eth
