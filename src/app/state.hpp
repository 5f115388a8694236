#pragma once
// The bundle of shared handles and fixed start-up
// values that start-up builds: it hands each router and task the small state of what
// that one uses (ipfs::NodeApi, names::ResolutionState, web::FrontEndState, ...).

#include "chain/checkpoints.hpp"
#include "config/config.hpp"
#include "config/constants.hpp"
#include "config/live_config.hpp"
#include "platform/report.hpp"
#include "platform/runtime.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tarvion {

namespace http {
class Client;
class PooledClient;
}  // namespace http
namespace eth {
class Provider;
}
namespace chain {
class HeliosRuntime;
}
namespace desktop {
class TrayState;
}

namespace app {

/// Built once by start-up, and read by start-up alone. A copy shares the locks, the flag, the light-client runtime,
/// the provider, the client and the history with the value it was copied from; every
/// other field is fixed for the life of the process.
struct AppState {
  std::shared_ptr<config::ConfigLock> config;
  /// Held by a dashboard settings save from copying the live configuration to replacing
  /// it, so saves run one after another.
  std::shared_ptr<rt::RwSemaphore> config_save_lock = std::make_shared<rt::RwSemaphore>();
  std::filesystem::path config_path;
  std::shared_ptr<desktop::TrayState> tray;
  /// Chain-read URL: the light client's local server, or the first execution endpoint.
  std::string rpc_url;
  /// Set once, when the light client first syncs.
  std::shared_ptr<std::atomic<bool>> helios_synced = std::make_shared<std::atomic<bool>>(false);
  /// Null exactly when the light client was off at start-up.
  std::shared_ptr<chain::HeliosRuntime> helios_runtime;
  /// Asks the light-client runtime for an in-process restart after a lookup finally
  /// failed: the name, the lookup kind and the lag in seconds (0: the backend was
  /// unreachable). Set by start-up exactly when the light client is on.
  std::function<void(std::string_view name, std::string_view kind, std::uint64_t lag_seconds)>
      request_light_client_restart;
  std::shared_ptr<eth::Provider> provider;
  std::shared_ptr<http::Client> http_client;
  /// The kept-alive client for a plain-http chain-read URL (the light client's own
  /// server), with http_client's options; the provider reads through it too. When
  /// unset, /rpc forwards through http_client.
  std::shared_ptr<http::PooledClient> rpc_http_client;
  /// Client for EIP-3668 gateway requests (names::make_offchain_gateway_client: no local
  /// destinations, capped bodies, a time-out); when unset, name resolution makes one.
  std::shared_ptr<http::Client> offchain_http_client;
  std::uint16_t ipfs_gateway_port = 0;
  /// The local gateway's pooled plain-HTTP client (redirects never followed), used by
  /// the site proxy.
  std::shared_ptr<http::PooledClient> gateway_http_client;
  /// The IPFS proxies' pooled plain-HTTP client to the node (redirects never followed,
  /// no time limit, connections of its own).
  std::shared_ptr<http::PooledClient> ipfs_proxy_client;
  /// The IPFS node is the program's own child process (false for an adopted node).
  bool ipfs_managed = false;
  std::string ipfs_api_url = std::string(kIpfsApiUrl);
  std::shared_ptr<chain::CheckpointHistory> checkpoint_history;
};

}  // namespace app
}  // namespace tarvion
