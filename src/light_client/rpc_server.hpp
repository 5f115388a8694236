#pragma once
// The light client's local Ethereum JSON-RPC server: answers from the verified heads
// where it can (block number, the head and finalized blocks, account and storage reads
// checked by Merkle-Patricia proofs) and passes everything else to the execution
// upstream, pinned to the verified block. It serves a client made by light_client::build
// (or any HeadSource); the client knows nothing of it.

#include "light_client/client.hpp"
#include "light_client/heads.hpp"
#include "light_client/verified_call.hpp"
#include "platform/report.hpp"
#include "platform/server.hpp"
#include "platform/task.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>

namespace tarvion::http {
class Client;
}

namespace tarvion::light_client {

/// The client's local JSON-RPC server.
class RpcServer {
 public:
  virtual ~RpcServer() = default;
  /// Asks the server to stop; "server already stopped" when called again.
  virtual Status stop() = 0;
  /// Completes once the server has stopped and its address is free again.
  virtual Task<void> stopped() = 0;
  /// The address it listens on (the port the system picked for port 0).
  virtual boost::asio::ip::tcp::endpoint local_endpoint() const { return {}; }
};

/// Answers JSON-RPC request bodies (single or batch).
class RpcHandler {
 public:
  /// `limits` bound each eth_call and eth_estimateGas.
  RpcHandler(std::shared_ptr<const HeadSource> heads, std::shared_ptr<const http::Client> client,
             std::string execution_url, CallLimits limits = {});
  /// The reply body for a request body; empty when only notifications came. A batch's
  /// entries run one after another within the batch budget (CallLimits::batch_budget).
  Task<std::string> handle_body(std::string body, Caller caller = Caller::outside) const;
  /// One request object's reply; `context` bounds the calls it makes.
  Task<nlohmann::ordered_json> handle_request(const nlohmann::ordered_json& request, CallContext context = {}) const;

 private:
  struct Impl;
  std::shared_ptr<const Impl> impl_;
};

/// Starts the server on `endpoint`; its upstream calls go through `client`. It serves
/// local programs only (web::local_programs_only); `options` are its listener's. A
/// request that carries kOwnCallHeader with own_call_token() is the daemon's own.
Task<Result<std::shared_ptr<RpcServer>>> start_verified_rpc_server(
    std::shared_ptr<const HeadSource> heads, std::shared_ptr<const http::Client> client, std::string execution_url,
    boost::asio::ip::tcp::endpoint endpoint, CallLimits limits = {}, web::ListenerOptions options = {});

/// Starts the real JSON-RPC server for a client made by build() on `endpoint`
/// (port 0: the system picks one), over the client's verified heads, HTTP client and
/// execution URL. Fails when the address cannot be bound or the client was not made by
/// build().
Task<Result<std::shared_ptr<RpcServer>>> start_rpc_server(std::shared_ptr<Client> client,
                                                          boost::asio::ip::tcp::endpoint endpoint);

}  // namespace tarvion::light_client
