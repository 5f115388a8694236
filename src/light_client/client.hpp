#pragma once
// The embedded Ethereum light client as the rest of the program sees it: a handle that
// syncs by itself in the background and keeps the execution heads it has verified. Its
// local JSON-RPC server (light_client/rpc_server.hpp) is built on it.
//
// Where trust comes from, in this order: the verified store it saved (store.json in its
// data directory), walked forward with signed updates (one older than the weak
// subjectivity window serves nothing until the sources of checkpoint_sources.hpp agree
// with the head it reached); the built-in checkpoint while it is recent; else the
// finalized checkpoint that several independent sources agree on. The consensus
// endpoint serves the bootstrap and the updates, which are verified, but never chooses
// the checkpoint.
//
// The handle type is abstract so that its users can be tested on fakes; build() makes
// the real one.

#include "light_client/checkpoint_sources.hpp"
#include "light_client/network.hpp"
#include "light_client/verified_call.hpp"
#include "platform/report.hpp"
#include "platform/runtime.hpp"
#include "platform/task.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarvion::http {
class Client;
}

namespace tarvion::light_client {

class HeadSource;

/// Log target of every light-client event ("saved checkpoint to DB: 0x..." among them).
inline constexpr std::string_view kLogTarget = "tarvion::light_client";

struct Options {
  std::string consensus_url;       ///< beacon API base ("http://127.0.0.1:PORT/consensus")
  std::string execution_url;       ///< JSON-RPC URL ("http://127.0.0.1:PORT/execution")
  std::filesystem::path data_dir;  ///< the client keeps its own store in a sub-directory
  /// The user's consensus endpoints (beacon-API bases), each one source of the checkpoint
  /// agreement; consensus_url reaches them through the proxy.
  std::vector<std::string> consensus_endpoints;
  /// Public checkpoint-sync providers, the other sources (https only).
  std::vector<std::string> checkpoint_providers;
  /// A source whose finalized checkpoint is taken on its word alone; empty: agreement.
  std::string trusted_source;
  /// Limits of the requests to the sources (the shipped policy by default).
  CheckpointSourcePolicy source_policy;
  // Test knobs; the defaults are mainnet, the built-in checkpoint and the system clock.
  std::optional<NetworkConfig> network;
  /// Trusted block root ("0x" + 64 hex) used instead of the built-in one.
  std::optional<std::string> checkpoint;
  /// Unix seconds now.
  std::function<std::int64_t()> now_unix;
  /// The likely next calls after a verified eth_call (the program's lookups), proven ahead.
  CallLookahead lookahead;
  /// The pause before a source that named an older epoch is asked again.
  std::chrono::milliseconds reask_delay{3000};
};

/// One light client; shared via std::shared_ptr<Client>.
class Client {
 public:
  virtual ~Client() = default;
  /// Completes once the first verified head is within a slot or two of the clock (never
  /// ahead of it), or with an error when the sync cannot go on (shut down). Transient
  /// upstream failures and a missing agreement are retried, not reported here.
  virtual Task<Status> wait_synced() = 0;
  /// Stops the background sync; safe while other handles live. Waiters of
  /// wait_synced() then complete with an error.
  virtual Task<void> shutdown() = 0;
};

/// Builds the real client synchronously; it syncs by itself in the background.
/// Fails on a URL that is not http(s), an unusable checkpoint text, or a store
/// directory that cannot be created.
Result<std::shared_ptr<Client>> build(rt::Executor executor, Options options);

/// What a JSON-RPC server over a client made by build() works from.
struct ServedClient {
  std::shared_ptr<const HeadSource> heads;   ///< the client's verified heads
  std::shared_ptr<const http::Client> http;  ///< its HTTP client (for the execution upstream)
  std::string execution_url;
  CallLookahead lookahead;
};
/// The parts of a client made by build(); nullopt for any other Client.
std::optional<ServedClient> served_client(const std::shared_ptr<Client>& client);

}  // namespace tarvion::light_client
