#pragma once
// The internal RPC proxy: a loopback HTTP server between the light client and the
// endpoints the user configured. Every request tries the configured endpoints in list
// order (the list is read anew each time) and passes back the first 2xx answer.

#include "config/live_config.hpp"
#include "platform/http_pool.hpp"
#include "platform/report.hpp"
#include "platform/server.hpp"
#include "platform/task.hpp"

#include <cstdint>
#include <memory>

namespace tarvion::chain {

/// Largest consensus request body read (larger ones are forwarded empty).
inline constexpr std::size_t kConsensusBodyLimit = 10'485'760;

struct RpcProxyState {
  std::shared_ptr<config::ConfigLock> config;
  std::shared_ptr<http::Client> http_client;
  /// Plain-http endpoints go through this kept-alive client when set (https and every
  /// other scheme through http_client); built from http_client's settings.
  std::shared_ptr<http::PooledClient> plain_http_client = nullptr;
};

/// A running proxy: the port it serves and its listener.
struct InternalProxy {
  std::uint16_t port = 0;
  std::shared_ptr<web::Listener> listener;
};

/// Binds 127.0.0.1 on a port the system picks and starts serving in the background. Bind
/// errors are returned as they are. It serves local programs only
/// (web::local_programs_only); `options` are its listener's.
Task<Result<InternalProxy>> start_internal_proxy(std::shared_ptr<config::ConfigLock> config,
                                                 std::shared_ptr<http::Client> http_client,
                                                 web::ListenerOptions options = {});

/// Holds a running proxy until the calling task is cancelled (a member of a stopped
/// group), then stops it: the port is closed and requests in progress are answered.
Task<void> stop_internal_proxy_when_cancelled(InternalProxy proxy);

/// start_internal_proxy for the life of the process; returns the port.
Task<Result<std::uint16_t>> run_internal_proxy(std::shared_ptr<config::ConfigLock> config,
                                               std::shared_ptr<http::Client> http_client,
                                               web::ListenerOptions options = {});

/// POST /execution: the body goes to each execution endpoint as JSON.
Task<web::Response> execution_proxy_handler(const RpcProxyState& state, web::Request request);
/// Any method under /consensus: method, path tail, query, headers and body go to each
/// consensus base URL.
Task<web::Response> consensus_proxy_handler(const RpcProxyState& state, web::Request request);

/// The proxy's router (exposed for tests and benchmarks).
std::shared_ptr<const web::Router<RpcProxyState>> make_router(RpcProxyState state);

}  // namespace tarvion::chain
