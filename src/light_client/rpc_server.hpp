#pragma once
// The light client's local Ethereum JSON-RPC server: answers from the verified heads
// where it can (block number, the head and finalized blocks, account and storage reads
// checked by Merkle-Patricia proofs) and passes everything else to the execution
// upstream, pinned to the verified block.

#include "light_client/client.hpp"
#include "light_client/containers.hpp"
#include "light_client/verified_call.hpp"
#include "platform/report.hpp"
#include "platform/server.hpp"
#include "platform/task.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>

namespace tarvion::http {
class Client;
}

namespace tarvion::light_client {

/// The execution blocks the light client has verified.
struct VerifiedHeads {
  ExecutionPayloadHeader head;       ///< of the optimistic (latest) header
  ExecutionPayloadHeader finalized;  ///< of the finalized header
};

/// Where the server gets its trusted heads from; called concurrently.
class HeadSource {
 public:
  virtual ~HeadSource() = default;
  /// The verified heads, or an error when the head lags the clock ("out of sync: N
  /// seconds behind") or nothing has been verified yet.
  virtual Result<VerifiedHeads> verified_heads() const = 0;
  /// The execution chain id of the network followed, when it is known.
  virtual std::optional<std::uint64_t> chain_id() const = 0;
};

/// Answers JSON-RPC request bodies (single or batch).
class RpcHandler {
 public:
  /// `limits` bound each eth_call and eth_estimateGas.
  RpcHandler(std::shared_ptr<const HeadSource> heads, std::shared_ptr<const http::Client> client,
             std::string execution_url, CallLimits limits = {});
  /// The reply body for a request body; empty when only notifications came.
  Task<std::string> handle_body(std::string body) const;
  /// One request object's reply.
  Task<nlohmann::ordered_json> handle_request(const nlohmann::ordered_json& request) const;

 private:
  struct Impl;
  std::shared_ptr<const Impl> impl_;
};

/// Starts the server on `endpoint`; its upstream calls go through `client`. It serves
/// local programs only (web::local_programs_only); `options` are its listener's.
Task<Result<std::shared_ptr<RpcServer>>> start_verified_rpc_server(
    std::shared_ptr<const HeadSource> heads, std::shared_ptr<const http::Client> client, std::string execution_url,
    boost::asio::ip::tcp::endpoint endpoint, CallLimits limits = {}, web::ListenerOptions options = {});

}  // namespace tarvion::light_client
