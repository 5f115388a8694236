#pragma once
// The embedded Ethereum light client as the rest of the program sees it: a handle that
// syncs by itself in the background from a trusted checkpoint, and its local JSON-RPC
// server whose account and storage reads are checked against the verified state root.
//
// The handle types are abstract so that their users can be tested on fakes; build()
// and start_rpc_server() make the real ones.

#include "light_client/network.hpp"
#include "platform/report.hpp"
#include "platform/runtime.hpp"
#include "platform/task.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tarvion::light_client {

/// Log target of every light-client event ("saved checkpoint to DB: 0x..." among them).
inline constexpr std::string_view kLogTarget = "tarvion::light_client";

struct Options {
  std::string consensus_url;       ///< beacon API base ("http://127.0.0.1:PORT/consensus")
  std::string execution_url;       ///< JSON-RPC URL ("http://127.0.0.1:PORT/execution")
  std::filesystem::path data_dir;  ///< the client keeps its own store in a sub-directory
  // Test knobs; the defaults are mainnet, the built-in checkpoint and the system clock.
  std::optional<NetworkConfig> network;
  /// Trusted block root ("0x" + 64 hex) used instead of the stored and built-in ones.
  std::optional<std::string> checkpoint;
  /// Unix seconds now.
  std::function<std::int64_t()> now_unix;
};

/// One light client; shared via std::shared_ptr<Client>.
class Client {
 public:
  virtual ~Client() = default;
  /// Completes once the first verified head is within a slot or two of the clock, or
  /// with an error when the sync cannot go on (shut down, no usable checkpoint).
  /// Transient upstream failures are retried, not reported here.
  virtual Task<Status> wait_synced() = 0;
  /// Stops the background sync; safe while other handles live. Waiters of
  /// wait_synced() then complete with an error.
  virtual Task<void> shutdown() = 0;
};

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

/// Builds the real client synchronously; it syncs by itself in the background.
/// Fails on a URL that is not http(s), an unusable checkpoint text, or a store
/// directory that cannot be created.
Result<std::shared_ptr<Client>> build(rt::Executor executor, Options options);

/// Starts the real JSON-RPC server for a client made by build() on `endpoint`
/// (port 0: the system picks one). Fails when the address cannot be bound or the
/// client was not made by build().
Task<Result<std::shared_ptr<RpcServer>>> start_rpc_server(std::shared_ptr<Client> client,
                                                           boost::asio::ip::tcp::endpoint endpoint);

}  // namespace tarvion::light_client
