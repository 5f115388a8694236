/*
 * Builds a local light client with its RPC server and restarts both in process when a lookup
 * reports the client behind or unreachable. The server is given the client, so create builds the
 * client first, and restart stops the server before shutting the client down.
 * maybe_schedule_restart claims a restart through restart_in_progress, which stays set until the
 * rebuild fails or the detached sync wait ends. Callers blocked in wait_for_sync_after are
 * released by mark_synced, which raises recovery_counter and wakes them.
 */
#include "chain/helios_manager.hpp"

#include "desktop/tray_state.hpp"
#include "names/ens.hpp"
#include "platform/log.hpp"

#include <boost/asio/this_coro.hpp>

#include <chrono>

namespace tarvion::chain {

namespace {

// "127.0.0.1:8545", "[::1]:8545".
std::string format_addr(const boost::asio::ip::tcp::endpoint& addr) {
  // An IPv6 address contains colons itself, so the brackets keep the port apart.
  if (addr.address().is_v6()) return fmt::format("[{}]:{}", addr.address().to_string(), addr.port());
  return fmt::format("{}:{}", addr.address().to_string(), addr.port());
}

}  // namespace

Result<ClientHandle> build_helios_client(rt::Executor executor, const std::filesystem::path& data_dir,
                                         std::uint16_t proxy_port, const BuildClientFn& build, TrustSettings trust) {
  light_client::Options options;
  // Both upstreams share one loopback port and differ only in the path.
  options.consensus_url = fmt::format("http://127.0.0.1:{}/consensus", proxy_port);
  options.execution_url = fmt::format("http://127.0.0.1:{}/execution", proxy_port);
  options.data_dir = data_dir;
  options.lookahead = names::lookup_calls_after;
  options.consensus_endpoints = std::move(trust.consensus_endpoints);
  options.checkpoint_providers = std::move(trust.checkpoint_providers);
  options.trusted_source = std::move(trust.trusted_source);
  return with_context(build(std::move(executor), std::move(options)), "Failed to build Helios client");
}

Task<Result<ServerHandle>> start_rpc_server(ClientHandle client, boost::asio::ip::tcp::endpoint addr,
                                            StartRpcServerFn start) {
  log::info(kLogTarget, "Starting Helios RPC server on {}", format_addr(addr));
  co_return with_context(co_await start(std::move(client), addr), "Failed to start Helios RPC server");
}

HeliosRuntime::HeliosRuntime(Token, rt::Executor executor, LightClientFactories factories, TrustSettingsFn trust,
                             std::filesystem::path dir, boost::asio::ip::tcp::endpoint addr, ClientHandle first_client,
                             ServerHandle server, std::uint16_t port)
    : data_dir(std::move(dir)),
      rpc_addr(addr),
      client(std::move(first_client)),
      rpc_handle(std::move(server)),
      proxy_port(port),
      executor_(std::move(executor)),
      factories_(std::move(factories)),
      trust_(std::move(trust)) {}

Task<Result<std::shared_ptr<HeliosRuntime>>> HeliosRuntime::create(std::filesystem::path data_dir,
                                                                   boost::asio::ip::tcp::endpoint rpc_addr,
                                                                   std::uint16_t proxy_port,
                                                                   LightClientFactories factories,
                                                                   TrustSettingsFn trust) {
  auto executor = co_await boost::asio::this_coro::executor;
  TrustSettings settings;
  // An empty trust function leaves the settings at their defaults.
  if (trust) settings = co_await trust();
  CO_TRY(ClientHandle built, build_helios_client(executor, data_dir, proxy_port, factories.build, std::move(settings)));
  auto started = co_await start_rpc_server(built, rpc_addr, factories.start_rpc_server);
  if (!started) co_return fail(std::move(started).error());
  // The factories and trust function are moved only now, after their last use here, and are kept
  // for later restarts. Returning doesn't mean the client has synced, as no sync wait is made.
  co_return std::make_shared<HeliosRuntime>(Token{}, executor, std::move(factories), std::move(trust),
                                            std::move(data_dir), rpc_addr, std::move(built), std::move(*started),
                                            proxy_port);
}

// The caller's copy doesn't follow a restart, so fetch it again afterwards to get the new client.
ClientHandle HeliosRuntime::current_client() const { return client.copy(); }

// Waits for a sync newer than the counter value the caller passes in: with seen = 3, a counter of
// 3 isn't enough even while synced is true, but 4 is. The state is tested once even when the limit
// is zero.
Task<bool> HeliosRuntime::wait_for_sync_after(std::uint64_t seen, rt::Duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    // The epoch is read before the check, so a mark_synced after the check still ends
    // the wait below.
    const std::uint64_t epoch = sync_notify.epoch();
    if (synced.load() && recovery_counter.load() > seen) co_return true;
    // Recomputed on each pass against the fixed deadline, so a wake that doesn't meet the
    // condition can't lengthen the total wait.
    const auto remaining = deadline - std::chrono::steady_clock::now();
    if (remaining <= rt::Duration::zero()) co_return false;
    if (!co_await rt::with_timeout(sync_notify.wait_past(epoch), remaining)) co_return false;
  }
}

void HeliosRuntime::mark_synced() {
  synced.store(true);
  recovery_counter.fetch_add(1);
  // Must come last: a waiter woken before both values were stored could see the old ones and go
  // back to sleep.
  sync_notify.notify_waiters();
}

void HeliosRuntime::maybe_schedule_restart(std::shared_ptr<HeliosRuntime> runtime,
                                           std::shared_ptr<desktop::TrayState> tray, std::string_view name,
                                           std::string_view kind, std::uint64_t lag_seconds) {
  bool expected = false;
  // Only the caller that flips the flag from false to true goes on; the others return without a
  // log line or a second task.
  if (!runtime->restart_in_progress.compare_exchange_strong(expected, true)) return;
  runtime->synced.store(false);
  // A lag of 0 stands for unreachable, while 90 is logged as "90s behind".
  if (lag_seconds != 0) {
    log::warn(kLogTarget, "Helios is {}s behind during {} lookup for {}; scheduling in-process Helios restart",
              lag_seconds, kind, name);
  } else {
    log::warn(kLogTarget, "Helios was unreachable during {} lookup for {}; scheduling in-process Helios restart", kind,
              name);
  }
  // Copied first because runtime is moved within the next call, where argument order isn't fixed.
  auto executor = runtime->executor_;
  rt::spawn_detached(executor, run_restart(std::move(runtime), std::move(tray)));
}

Task<void> HeliosRuntime::run_restart(std::shared_ptr<HeliosRuntime> runtime,
                                      std::shared_ptr<desktop::TrayState> tray) {
  // Nobody awaits this detached task, so a failure is logged here.
  auto restarted = co_await restart(std::move(runtime), std::move(tray));
  if (!restarted) log::warn(kLogTarget, "Failed to restart Helios in process: {:#}", restarted.error());
}

Task<Status> HeliosRuntime::restart(std::shared_ptr<HeliosRuntime> runtime, std::shared_ptr<desktop::TrayState> tray) {
  // The reference stays valid across the awaits because the runtime parameter lives in the
  // coroutine frame.
  HeliosRuntime& self = *runtime;
  self.synced.store(false);

  // Empty after a restart that failed past this point: then there is nothing to stop.
  if (ServerHandle server = self.rpc_handle.exchange(nullptr)) {
    if (auto stop = server->stop(); !stop) {
      log::warn(kLogTarget, "Helios RPC server stop request failed: {}", stop.error());
    }
    // The server must have ended before its client is shut down and before a new server starts on
    // the same address.
    co_await server->stopped();
  }

  ClientHandle old_client = self.current_client();
  co_await old_client->shutdown();

  log::info(kLogTarget, "Restarting embedded Helios client");
  TrustSettings settings;
  // Asked for again on each restart, so changed settings reach the new client.
  if (self.trust_) settings = co_await self.trust_();
  auto built =
      build_helios_client(self.executor_, self.data_dir, self.proxy_port, self.factories_.build, std::move(settings));
  if (!built) {
    // Releasing the flag lets a later lookup schedule another attempt; synced stays false
    // meanwhile.
    self.restart_in_progress.store(false);
    co_return fail(std::move(built).error());
  }
  ClientHandle new_client = std::move(*built);
  auto started = co_await start_rpc_server(new_client, self.rpc_addr, self.factories_.start_rpc_server);
  if (!started) {
    // Drops this handle before the flag lets in another restart, which would build on the same
    // data_dir.
    new_client.reset();
    self.restart_in_progress.store(false);
    co_return fail(std::move(started).error());
  }

  // The slots are filled only once both client and server have started.
  self.client.set(new_client);
  self.rpc_handle.set(std::move(*started));
  if (tray) tray->set_helios_client(new_client);
  // The flag is still set here and passes to this task to clear, so success means started, not yet
  // synced.
  rt::spawn_detached(self.executor_, wait_synced_after_restart(std::move(new_client), std::move(runtime)));
  co_return Status{};
}

Task<void> HeliosRuntime::stop(std::shared_ptr<HeliosRuntime> runtime) {
  // exchange empties the slot, so a repeated call finds no server to stop.
  if (ServerHandle server = runtime->rpc_handle.exchange(nullptr)) {
    if (server->stop()) co_await server->stopped();
  }
  co_await runtime->current_client()->shutdown();
}

Task<void> HeliosRuntime::wait_synced_after_restart(ClientHandle client, std::shared_ptr<HeliosRuntime> runtime) {
  auto result = co_await client->wait_synced();
  if (result) {
    // Must precede clearing the flag: otherwise a new restart could set synced to false and this
    // call would set it back to true for the client being replaced.
    runtime->mark_synced();
    runtime->restart_in_progress.store(false);
    log::info(kLogTarget, "Helios restarted and synced");
  } else {
    runtime->restart_in_progress.store(false);
    log::warn(kLogTarget, "Helios sync wait failed after restart: {}", result.error());
  }
}

std::function<void(std::string_view, std::string_view, std::uint64_t)> restart_request(
    std::shared_ptr<HeliosRuntime> runtime, std::shared_ptr<desktop::TrayState> tray) {
  // The callback shares ownership, so the runtime and tray live at least as long as it does. Each
  // call passes copies, which lets it be called repeatedly.
  return [runtime = std::move(runtime), tray = std::move(tray)](std::string_view name, std::string_view kind,
                                                                std::uint64_t lag_seconds) {
    HeliosRuntime::maybe_schedule_restart(runtime, tray, name, kind, lag_seconds);
  };
}

}  // namespace tarvion::chain
