#pragma once
// The embedded light client for the life of the process: its build on the internal RPC
// proxy, its local JSON-RPC server, the in-process restart that replaces both, and the
// sync signals (synced flag, recovery counter, notifier) that other parts wait on.

#include "light_client/client.hpp"
#include "light_client/rpc_server.hpp"
#include "platform/guarded.hpp"
#include "platform/report.hpp"
#include "platform/runtime.hpp"
#include "platform/task.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvion {

namespace desktop {
class TrayState;
}

namespace chain {

inline constexpr std::string_view kLogTarget = "tarvion::helios_manager";

using ClientHandle = std::shared_ptr<light_client::Client>;
using ServerHandle = std::shared_ptr<light_client::RpcServer>;

/// Makes a light client from its options (the real one: light_client::build).
using BuildClientFn = std::function<Result<ClientHandle>(rt::Executor, light_client::Options)>;
/// Starts a light client's JSON-RPC server (the real one: light_client::start_rpc_server).
using StartRpcServerFn = std::function<Task<Result<ServerHandle>>(ClientHandle, boost::asio::ip::tcp::endpoint)>;

/// The light-client operations the runtime uses; tests put fakes here.
struct LightClientFactories {
  BuildClientFn build = light_client::build;
  StartRpcServerFn start_rpc_server = light_client::start_rpc_server;
};

/// Where the light client's checkpoint may come from: the configured consensus endpoints
/// and checkpoint providers, each one source of the agreement, or one source trusted alone.
struct TrustSettings {
  std::vector<std::string> consensus_endpoints;
  std::vector<std::string> checkpoint_providers;
  std::string trusted_source;
};
/// The settings of the live configuration, read at every build.
using TrustSettingsFn = std::function<Task<TrustSettings>()>;

/// Builds the light client on the internal RPC proxy's two paths at `proxy_port`, with
/// `data_dir` for its store, the checkpoint sources of `trust` and its own defaults for
/// everything else. Errors carry the context "Failed to build Helios client".
Result<ClientHandle> build_helios_client(rt::Executor executor, const std::filesystem::path& data_dir,
                                         std::uint16_t proxy_port, const BuildClientFn& build = light_client::build,
                                         TrustSettings trust = {});

/// Logs "Starting Helios RPC server on ADDR" and starts the client's JSON-RPC server on
/// `addr`. Errors (the address in use, ...) carry "Failed to start Helios RPC server".
Task<Result<ServerHandle>> start_rpc_server(ClientHandle client, boost::asio::ip::tcp::endpoint addr,
                                            StartRpcServerFn start = light_client::start_rpc_server);

/// Owns the light client and its JSON-RPC server; shared through std::shared_ptr.
/// At most one restart runs at a time. Every member is safe from any thread.
class HeliosRuntime {
  struct Token {};

 public:
  /// Builds the client, starts its server on `rpc_addr` and returns the runtime, which
  /// uses the calling coroutine's executor for its restart tasks. On a failed server
  /// start the new client is dropped.
  /// `trust` gives the checkpoint sources of every build (none when empty).
  static Task<Result<std::shared_ptr<HeliosRuntime>>> create(std::filesystem::path data_dir,
                                                             boost::asio::ip::tcp::endpoint rpc_addr,
                                                             std::uint16_t proxy_port,
                                                             LightClientFactories factories = {},
                                                             TrustSettingsFn trust = {});

  HeliosRuntime(Token, rt::Executor executor, LightClientFactories factories, TrustSettingsFn trust,
                std::filesystem::path data_dir, boost::asio::ip::tcp::endpoint rpc_addr, ClientHandle client,
                ServerHandle server, std::uint16_t proxy_port);
  HeliosRuntime(const HeliosRuntime&) = delete;
  HeliosRuntime& operator=(const HeliosRuntime&) = delete;

  /// A copy of the current client's handle (the old or the new one, never a mix).
  ClientHandle current_client() const;

  /// true as soon as `synced` holds and `recovery_counter` exceeds `seen` (read by the
  /// caller before it waits); false once `limit` has passed.
  Task<bool> wait_for_sync_after(std::uint64_t seen, rt::Duration limit);

  /// Sets `synced`, advances `recovery_counter`, then wakes every waiter.
  void mark_synced();

  /// Admits one restart at a time (later calls return silently while one runs): clears
  /// `synced`, logs why, and starts the restart task. `lag_seconds` 0 means the
  /// backend was unreachable. Never blocks.
  static void maybe_schedule_restart(std::shared_ptr<HeliosRuntime> runtime, std::shared_ptr<desktop::TrayState> tray,
                                     std::string_view name, std::string_view kind, std::uint64_t lag_seconds);

  /// The restart proper: stops the server, shuts the old client down, builds a new one,
  /// serves it on the same address, hands it to the tray and starts the sync waiter.
  /// Run only by the task maybe_schedule_restart starts. On failure nothing serves
  /// `rpc_addr` until a later restart succeeds.
  static Task<Status> restart(std::shared_ptr<HeliosRuntime> runtime, std::shared_ptr<desktop::TrayState> tray);

  /// At shutdown: stops the running server (and waits until it has stopped), then shuts
  /// the current client down.
  static Task<void> stop(std::shared_ptr<HeliosRuntime> runtime);

  const std::filesystem::path data_dir;
  const boost::asio::ip::tcp::endpoint rpc_addr;
  /// The current client; replaced by a restart.
  guarded::Value<ClientHandle> client;
  /// The running server; empty from the start of a restart until its new server is up.
  guarded::Value<ServerHandle> rpc_handle;
  /// Advanced by one each time a client becomes synced; never decreases.
  std::atomic<std::uint64_t> recovery_counter{0};
  /// Woken after every advance of recovery_counter.
  rt::Notify sync_notify;
  const std::uint16_t proxy_port;
  /// The current client has synced and no restart is scheduled.
  std::atomic<bool> synced{false};
  /// A restart was admitted and has not ended yet.
  std::atomic<bool> restart_in_progress{false};

 private:
  static Task<void> run_restart(std::shared_ptr<HeliosRuntime> runtime, std::shared_ptr<desktop::TrayState> tray);
  static Task<void> wait_synced_after_restart(ClientHandle client, std::shared_ptr<HeliosRuntime> runtime);

  rt::Executor executor_;
  LightClientFactories factories_;
  TrustSettingsFn trust_;
};

/// The restart request start-up puts in names::ResolutionState::request_light_client_restart:
/// HeliosRuntime::maybe_schedule_restart on `runtime`, handing new clients to `tray`.
std::function<void(std::string_view name, std::string_view kind, std::uint64_t lag_seconds)> restart_request(
    std::shared_ptr<HeliosRuntime> runtime, std::shared_ptr<desktop::TrayState> tray);

}  // namespace chain
}  // namespace tarvion
