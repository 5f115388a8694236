#include "app/daemon.hpp"

#include "app/state.hpp"
#include "certs/certs.hpp"
#include "chain/helios_manager.hpp"
#include "chain/rpc_proxy.hpp"
#include "config/config.hpp"
#include "config/constants.hpp"
#include "desktop/app_setup.hpp"
#include "desktop/gas.hpp"
#include "dns/dns.hpp"
#include "dns/dns_server.hpp"
#include "eth_client/provider.hpp"
#include "ipfs/following.hpp"
#include "ipfs/ipfs.hpp"
#include "light_client/verified_call.hpp"
#include "names/ens.hpp"
#include "platform/base_dirs.hpp"
#include "platform/fs.hpp"
#include "platform/http_client.hpp"
#include "platform/http_pool.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"
#include "platform/task_group.hpp"
#include "platform/text.hpp"
#include "platform/url.hpp"
#include "web/http_server.hpp"

#include <openssl/ssl.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>

namespace tarvion::app {

namespace {

constexpr std::string_view kDaemonLog = "tarvion";

// How long shutdown waits for the services' tasks to end once they are cancelled.
constexpr auto kShutdownWait = std::chrono::seconds(5);

// A request to end the process once the services run: its status, and whether the
// managed IPFS node is stopped first.
struct EndRequest {
  int status = 0;
  bool stop_node = false;
};

// Where Quit, Ctrl+C and a fatal service error ask the service thread to end the
// process: it stops the services' group, waits for it, stops the node, then exits.
class ProcessEnd {
 public:
  void request(EndRequest end) {
    {
      std::lock_guard lock(mutex_);
      if (!end_) end_ = end;
    }
    asked_.notify_all();
  }
  EndRequest wait() {
    std::unique_lock lock(mutex_);
    asked_.wait(lock, [&] { return end_.has_value(); });
    return *end_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable asked_;
  std::optional<EndRequest> end_;
};

// Never destroyed: the tray's thread and the runtime's ask through it until the exit.
ProcessEnd& process_end() {
  static auto* end = new ProcessEnd;
  return *end;
}
// Set once the services' group exists: from then on the service thread ends the process.
std::atomic<bool> ends_through_services{false};

// Runs a task on the runtime and waits for it on the calling (service) thread.
template <class T>
T block_on(rt::Runtime& runtime, Task<T> task) {
  return boost::asio::co_spawn(runtime.executor(), std::move(task), boost::asio::use_future).get();
}

bool is_cancelled(const boost::asio::cancellation_state& state) {
  return state.cancelled() != boost::asio::cancellation_type::none;
}

Task<void> dns_task(std::uint16_t port) {
  Report error = co_await dns::run_dns_server(port);
  // Stopped by shutdown: that is no error of the server's.
  if (is_cancelled(co_await boost::asio::this_coro::cancellation_state)) co_return;
  log::error(kDaemonLog, "DNS server error: {}", error);
  process_end().request({1, false});
}

// The HTTPS front end: it returns only when it cannot start or has lost every listener;
// the program runs on without it.
Task<void> https_task(web::FrontEndState state, std::shared_ptr<const certs::CertManager> certs) {
  auto ended = co_await web::run_https_server(std::move(state), std::move(certs));
  if (!ended) log::error(kDaemonLog, "HTTP server error: {}", ended.error());
}

Task<void> marker_task(ipfs::NodeApi node) { co_await ipfs::announce_node_provider(std::move(node)); }

// Waits for the light client's first sync, then lets the following loop start. A failed
// wait drops the sender without a message, so the loop ends without a pass.
Task<void> sync_monitor_task(chain::ClientHandle client, std::shared_ptr<std::atomic<bool>> synced_flag,
                             std::shared_ptr<chain::HeliosRuntime> runtime, rt::Sender<int> follow) {
  auto waited = co_await client->wait_synced();
  if (!waited) {
    log::warn(kDaemonLog, "Helios sync wait failed: {}", waited.error());
    co_return;
  }
  synced_flag->store(true);
  runtime->mark_synced();
  log::info(kDaemonLog, "Helios synced");
  co_await follow.send(0);
}

// On SIGINT: the service thread stops the services, then the node (killing and reaping
// a managed daemon blocks), then ends the process with status 0.
Task<void> ctrl_c_task(Task<void> ctrl_c) {
  try {
    co_await std::move(ctrl_c);
  } catch (const std::exception&) {
    co_return;  // no handler, or shutdown: the program runs on without one
  }
  log::info(kDaemonLog, "Stopping services (kubo, dns, {})", kEthHost);
  process_end().request({0, true});
}

// The light client's server and sync for as long as the services run; at shutdown the
// server stops and the client shuts down.
Task<void> light_client_task(std::shared_ptr<chain::HeliosRuntime> helios) {
  co_await rt::until_cancelled();
  co_await chain::HeliosRuntime::stop(std::move(helios));
}

// Chain-read URL: the light client's local server, or the first execution endpoint.
Result<std::string> chain_read_url(const config::AppConfig& config) {
  if (config.helios_enabled) return fmt::format("http://{}", kHeliosRpcAddr);
  if (config.execution_rpcs.empty()) return fail("helios_enabled is false but no execution_rpcs configured");
  return config.execution_rpcs.front();
}

// "IP:port" as a TCP endpoint.
std::optional<boost::asio::ip::tcp::endpoint> parse_socket_address(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  boost::system::error_code ec;
  const auto ip = boost::asio::ip::make_address(std::string(text.substr(0, colon)), ec);
  unsigned port = 0;
  const auto digits = text.substr(colon + 1);
  const auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (ec || err != std::errc() || end != digits.data() + digits.size() || port > 65535) return std::nullopt;
  return boost::asio::ip::tcp::endpoint(ip, static_cast<std::uint16_t>(port));
}

// An absolute URI (RFC 3986's "absolute-URI": no fragment).
Status check_url(const std::string& text) {
  TRY(const auto uri, url::parse_uri(text));
  if (uri.fragment) return fail("invalid URL: a fragment is not allowed");
  return {};
}

}  // namespace

void exit_process(int status) {
  log::flush();
  std::fflush(nullptr);
  ::_exit(status);
}

namespace {

// The tray's end of the process (after Quit has stopped the node): through the service
// thread once the services run, so that their group stops first; at once before.
void end_from_tray(int status) {
  if (!ends_through_services.load()) exit_process(status);
  process_end().request({status, false});
  // The service thread ends the process; returning would end the tray's loop and then
  // main, whose exit would tear the libraries down under the runtime's threads.
  while (true) std::this_thread::sleep_for(std::chrono::hours(24));
}

}  // namespace

// A save killed half-way leaves its temporary file beside the one it replaces.
void remove_stale_temp_files(const std::vector<std::filesystem::path>& dirs) {
  for (const auto& dir : dirs) {
    if (const auto removed = fs::remove_stale_temp_files(dir); removed > 0)
      log::debug(kDaemonLog, "Removed {} stale temporary files in {}", removed, dir.string());
  }
}

// Endpoint URLs carry API keys in their user part, path or query: logs show the origin.
std::vector<std::string> redacted_urls(const std::vector<std::string>& urls) {
  std::vector<std::string> out;
  out.reserve(urls.size());
  for (const auto& url : urls) out.push_back(http::redact_url(url));
  return out;
}

std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += text::debug_quoted(items[i]);
  }
  return out + "]";
}

namespace {

// The small states that start-up hands out: each task and router gets what it uses.

ipfs::NodeApi node_api(const app::AppState& app) { return ipfs::NodeApi{app.http_client, app.ipfs_api_url}; }

names::ResolutionState name_resolution(const app::AppState& app) {
  names::ResolutionState names;
  names.provider = app.provider;
  names.offchain_http_client = app.offchain_http_client;
  names.helios_synced = app.helios_synced;
  names.request_light_client_restart = app.request_light_client_restart;
  return names;
}

web::FrontEndState front_end_state(const app::AppState& app) {
  web::FrontEndState front;
  front.dashboard.config = app.config;
  front.dashboard.config_save_lock = app.config_save_lock;
  front.dashboard.config_path = app.config_path;
  front.dashboard.tray = app.tray;
  front.dashboard.node = node_api(app);
  front.dashboard.ipfs_managed = app.ipfs_managed;
  front.dashboard.checkpoint_history = app.checkpoint_history;
  front.rpc = {app.rpc_url, app.http_client, app.rpc_http_client};
  front.web3 = name_resolution(app);
  front.site.names = name_resolution(app);
  front.site.node = node_api(app);
  front.site.gateway_port = app.ipfs_gateway_port;
  front.site.gateway_http_client = app.gateway_http_client;
  front.site.helios_runtime = app.helios_runtime;
  front.ipfs = {app.ipfs_api_url, app.ipfs_gateway_port, app.ipfs_proxy_client};
  return front;
}

desktop::GasPollState gas_poll_state(const app::AppState& app) { return {app.config, app.http_client, app.tray}; }

ipfs::FollowingState following_state(const app::AppState& app) {
  return {app.config, name_resolution(app), node_api(app)};
}

// What the start-up steps have built so far, handed from one step to the next.
struct Startup {
  std::shared_ptr<desktop::TrayState> tray;
  std::filesystem::path config_path;
  std::filesystem::path data_dir;
  config::AppConfig config;
  std::shared_ptr<config::ConfigLock> config_lock;
  std::shared_ptr<const certs::CertManager> cert_manager;
  rt::Runtime* runtime = nullptr;
  std::shared_ptr<http::Client> http_client;
  std::shared_ptr<ipfs::KuboManager> kubo;
  std::string rpc_url;
  std::shared_ptr<http::PooledClient> rpc_http_client;
  std::shared_ptr<eth::Provider> provider;
  std::shared_ptr<chain::HeliosRuntime> helios;
  // With the light client on: the internal RPC proxy it reads through, serving from the
  // start, stopped with the services' group.
  std::optional<chain::InternalProxy> rpc_proxy;
  app::AppState app;
  // The long-running tasks, stopped together at shutdown.
  std::unique_ptr<rt::TaskGroup> services;
};

// The configuration file and the data directory, with the stale files of a killed save
// removed, then the stored settings.
Status load_configuration(Startup& s) {
  log::info(kDaemonLog, "Init: loading configuration");
  TRY(s.config_path, config::config_path());
  log::info(kDaemonLog, "Config path: {}", s.config_path.string());

  log::info(kDaemonLog, "Init: resolving data directory");
  TRY(s.data_dir, config::data_dir());
  log::info(kDaemonLog, "Data dir: {}", s.data_dir.string());
  const auto& data_dir = s.data_dir;
  remove_stale_temp_files({s.config_path.parent_path(), data_dir, data_dir / "light_client", data_dir / "certs",
                           data_dir / "ipfs" / "bin", data_dir / "ipfs" / "downloads", data_dir / "ipfs" / "repo"});

  TRY(s.config, config::load_or_create(s.config_path));
  return {};
}

// The set-up check (port-443 capability, DNS routing, certificate trust), then the
// settings as every service shares them.
Status prepare_setup(Startup& s) {
  TRY(s.config, desktop::prepare_runtime_setup(std::move(s.config), s.config_path, s.data_dir));
  s.tray->show_tray_gas_price.store(s.config.show_tray_gas_price);
  log::info(kDaemonLog, "Helios enabled: {}", s.config.helios_enabled);
  log::info(kDaemonLog, "Consensus RPCs: {}", debug_list(redacted_urls(s.config.consensus_rpcs)));
  log::info(kDaemonLog, "Execution RPCs: {}", debug_list(redacted_urls(s.config.execution_rpcs)));
  if (s.config.helios_enabled && !s.config.trusted_checkpoint_source.empty()) {
    log::warn(kDaemonLog,
              "The light client's checkpoint rests on one source alone, {} (trusted_checkpoint_source): that source "
              "can choose the chain every verified answer follows",
              http::redact_url(s.config.trusted_checkpoint_source));
  }
  s.config_lock = std::make_shared<config::ConfigLock>(s.config);
  return {};
}

void create_cert_manager(Startup& s) { s.cert_manager = std::make_shared<const certs::CertManager>(s.data_dir); }

void start_runtime(Startup& s, const std::shared_ptr<const chain::CheckpointLayer>& checkpoint_layer) {
  log::info(kDaemonLog, "Init: creating async runtime");
  // Never destroyed: the runtime serves the process until it exits.
  s.runtime = new rt::Runtime();
  s.runtime->start();
  s.tray->set_executor(s.runtime->executor());
  checkpoint_layer->attach(s.runtime->executor());
  s.http_client = std::make_shared<http::Client>(s.runtime->executor());
}

Status init_ipfs(Startup& s) {
  log::info(kDaemonLog, "Init: initializing IPFS");
  auto kubo = block_on(*s.runtime, ipfs::init_kubo(s.data_dir, s.http_client));
  if (!kubo) return fail(std::move(kubo).error().context("Failed to initialize IPFS"));
  s.kubo = std::make_shared<ipfs::KuboManager>(std::move(*kubo));
  s.tray->set_kubo_manager(s.kubo);
  return {};
}

// The chain-read URL and the provider that reads through it.
Status connect_chain_reads(Startup& s) {
  TRY(s.rpc_url, chain_read_url(s.config));
  TRY_VOID(check_url(s.rpc_url));
  s.rpc_http_client = http::make_plain_http_client(*s.http_client, s.runtime->executor());
  // The light client's server tells the daemon's own calls from a page's by this mark,
  // which only the daemon holds: they always find an interpreter thread.
  std::vector<std::pair<std::string, std::string>> own_mark;
  if (s.config.helios_enabled) own_mark.emplace_back(light_client::kOwnCallHeader, light_client::own_call_token());
  s.provider = std::make_shared<eth::Provider>(s.http_client, s.rpc_url, s.rpc_http_client, std::move(own_mark));
  return {};
}

// With the light client on: the internal RPC proxy it reads through, then its runtime.
Status start_light_client(Startup& s) {
  if (!s.config.helios_enabled) {
    log::info(kDaemonLog, "Init: Helios disabled; ENS resolves directly against execution RPC");
    return {};
  }
  auto proxy = block_on(*s.runtime, chain::start_internal_proxy(s.config_lock, s.http_client));
  if (!proxy) return fail(std::move(proxy).error().context("Failed to start internal RPC proxy"));
  const std::uint16_t proxy_port = proxy->port;
  s.rpc_proxy = std::move(*proxy);
  log::info(kDaemonLog, "Init: building Helios client");
  const auto rpc_addr = parse_socket_address(kHeliosRpcAddr);
  if (!rpc_addr) {
    log::error(kDaemonLog, "kHeliosRpcAddr must be valid socket address");
    exit_process(1);
  }
  // Every build reads the checkpoint sources from the live configuration.
  chain::TrustSettingsFn trust = [lock = s.config_lock]() -> Task<chain::TrustSettings> {
    const config::AppConfig c = co_await lock->copy();
    co_return chain::TrustSettings{c.consensus_rpcs, c.checkpoint_providers, c.trusted_checkpoint_source};
  };
  auto created =
      block_on(*s.runtime, chain::HeliosRuntime::create(s.data_dir, *rpc_addr, proxy_port, {}, std::move(trust)));
  if (!created) return fail(std::move(created).error().context("Failed to initialize Helios runtime"));
  s.helios = std::move(*created);
  log::info(kDaemonLog, "Init: Helios client ready");
  s.tray->set_helios_client(s.helios->current_client());
  return {};
}

void build_app_state(Startup& s, std::shared_ptr<chain::CheckpointHistory> checkpoint_history) {
  const auto executor = s.runtime->executor();
  app::AppState& app = s.app;
  app.config = s.config_lock;
  app.config_path = s.config_path;
  app.tray = s.tray;
  app.rpc_url = s.rpc_url;
  app.provider = s.provider;
  app.http_client = s.http_client;
  app.rpc_http_client = s.rpc_http_client;
  app.offchain_http_client = names::make_offchain_gateway_client(executor);
  app.gateway_http_client = std::make_shared<http::PooledClient>(executor);
  app.ipfs_proxy_client = web::make_ipfs_proxy_client(executor);
  app.helios_runtime = s.helios;
  if (s.helios) app.request_light_client_restart = chain::restart_request(s.helios, s.tray);
  app.ipfs_gateway_port = s.kubo->gateway_port;
  app.ipfs_managed = s.kubo->managed();
  app.checkpoint_history = std::move(checkpoint_history);
}

Result<std::uint16_t> read_dns_port() {
  TRY(auto stored, dns::load_persisted_dns_port());
  return stored.value_or(dns::kDefaultDnsPort);
}

void start_dns_server(const Startup& s, std::uint16_t port) {
  log::info(kDaemonLog, "Init: starting DNS server on 127.0.0.1:{}", port);
  s.services->spawn("dns", dns_task(port));
}

void start_https_server(const Startup& s) {
  log::info(kDaemonLog, "Init: starting HTTPS server");
  s.services->spawn("https", https_task(front_end_state(s.app), s.cert_manager));
}

void start_gas_polling(const Startup& s, std::shared_ptr<desktop::GasTextQueue> gas_texts) {
  log::info(kDaemonLog, "Init: starting gas polling");
  s.services->spawn("gas", desktop::poll_gas_price(gas_poll_state(s.app), std::move(gas_texts)));
}

void announce_node_marker(const Startup& s) {
  log::info(kDaemonLog, "Init: announcing Tarvion node marker");
  s.services->spawn("node marker", marker_task(node_api(s.app)));
}

// The start-following signal: sent after the light client's first sync, or at once
// when it is off. Returns the loop's end of it.
ipfs::StartSignal start_sync_monitor(const Startup& s) {
  auto [follow_tx, follow_rx] = rt::make_channel<int>(1);
  if (s.config.helios_enabled) {
    log::info(kDaemonLog, "Init: starting Helios sync monitor");
    s.services->spawn("sync monitor", sync_monitor_task(s.helios->current_client(), s.app.helios_synced, s.helios,
                                                        std::move(follow_tx)));
  } else {
    log::info(kDaemonLog, "Init: Helios disabled; following loop will start immediately");
    block_on(*s.runtime, follow_tx.send(0));
  }
  return std::move(follow_rx);
}

void install_ctrl_c_handler(const Startup& s) {
  log::info(kDaemonLog, "Init: installing Ctrl+C handler");
  // Caught from here on, before "background services running": the task may first run later.
  s.services->spawn("ctrl-c", ctrl_c_task(rt::wait_for_ctrl_c(s.runtime->executor())));
}

void start_following(const Startup& s, ipfs::StartSignal signal) {
  log::info(kDaemonLog, "Init: starting following background task");
  s.services->spawn("following", ipfs::run_following_loop(following_state(s.app), std::move(signal)));
}

}  // namespace

Report init_services(std::shared_ptr<desktop::TrayState> tray, std::shared_ptr<desktop::GasTextQueue> gas_texts,
                     std::shared_ptr<chain::CheckpointHistory> checkpoint_history,
                     std::shared_ptr<const chain::CheckpointLayer> checkpoint_layer) {
  Startup s;
  s.tray = std::move(tray);
  if (auto ok = load_configuration(s); !ok) return std::move(ok).error();
  if (auto ok = prepare_setup(s); !ok) return std::move(ok).error();
  create_cert_manager(s);
  start_runtime(s, checkpoint_layer);
  if (auto ok = init_ipfs(s); !ok) return std::move(ok).error();
  if (auto ok = connect_chain_reads(s); !ok) return std::move(ok).error();
  if (auto ok = start_light_client(s); !ok) return std::move(ok).error();
  build_app_state(s, std::move(checkpoint_history));
  auto dns_port = read_dns_port();
  if (!dns_port) return std::move(dns_port).error();

  s.services = std::make_unique<rt::TaskGroup>(s.runtime->executor());
  ends_through_services.store(true);
  if (s.rpc_proxy) s.services->spawn("rpc proxy", chain::stop_internal_proxy_when_cancelled(std::move(*s.rpc_proxy)));
  if (s.helios) s.services->spawn("light client", light_client_task(s.helios));
  start_dns_server(s, *dns_port);
  start_https_server(s);
  start_gas_polling(s, std::move(gas_texts));
  announce_node_marker(s);
  auto follow_signal = start_sync_monitor(s);
  install_ctrl_c_handler(s);
  start_following(s, std::move(follow_signal));

  log::info(kDaemonLog, "Init: background services running");
  const EndRequest end = process_end().wait();
  s.services->cancel();
  if (!s.services->wait_for(kShutdownWait))
    log::warn(kDaemonLog, "Services still running at exit: {}", debug_list(s.services->running()));
  if (end.stop_node) s.kubo->stop();
  exit_process(end.status);
}

Status run_daemon(const TrayEntry& run_tray) {
  if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) != 1)
    return fail("Failed to install the TLS crypto provider");

  auto filter = log::Filter::from_env(kLogFilterVariable);
  auto cache_base = base_dirs::cache_dir();
  if (!cache_base || !base_dirs::home_dir()) return fail("Failed to resolve base directories");
  const auto cache_dir = *cache_base / "tarvion";
  if (auto made = fs::create_dir_all(cache_dir); !made)
    return fail(std::move(made).error().context("Failed to create cache directory"));

  remove_stale_temp_files({cache_dir});
  const auto history_path = cache_dir / "checkpoints.json";
  auto history =
      std::make_shared<chain::CheckpointHistory>(chain::load_checkpoint_history(history_path, chain::kMaxEntries));
  auto layer = std::make_shared<const chain::CheckpointLayer>(history, history_path, chain::kMaxEntries);

  log::install_subscriber(filter);
  log::add_layer([layer](const log::Event& event) { layer->on_event(event); });
  log::info(kDaemonLog, "Starting Tarvion...");
  if (auto raised = process::raise_descriptor_limit(); !raised) log::warn(kDaemonLog, "{}", raised.error());

  auto tray = std::make_shared<desktop::TrayState>();
  auto gas_texts = std::make_shared<desktop::GasTextQueue>();

  std::thread service([tray, gas_texts, history, layer] {
    Report error = init_services(tray, gas_texts, history, layer);
    log::error(kDaemonLog, "Initialization failed: {:?}", error);
    exit_process(1);
  });
  service.detach();

  // The main thread belongs to the tray until the process ends. A tray that cannot be
  // set up ends the process here: returning from main would destroy statics that the
  // service thread still uses.
  auto tray_ended = run_tray(gas_texts, tray, end_from_tray);
  if (!tray_ended) {
    std::fflush(stdout);
    fmt::print(stderr, "Error: {:?}\n", tray_ended.error());
    exit_process(1);
  }
  return {};
}

}  // namespace tarvion::app
