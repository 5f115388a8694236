/*
 * Starts the program and keeps it running: the main thread serves the tray while a detached
 * service thread loads the configuration, runs the system set-up and starts the services on an
 * async runtime. run_daemon prepares logging and the checkpoint history, then shares them and the
 * tray state with init_services. Steps whose result is needed at once go through block_on;
 * long-lived ones are spawned detached with their own copy of the app state. The following loop
 * waits on a channel fed by the sync monitor, or by init_services when Helios is off. Once the
 * service thread exists, fatal errors leave through exit_process.
 */
#include "daemon.hpp"

#include "app_setup.hpp"
#include "certs.hpp"
#include "config.hpp"
#include "constants.hpp"
#include "dns.hpp"
#include "dns_server.hpp"
#include "ens.hpp"
#include "eth/provider.hpp"
#include "following.hpp"
#include "gas.hpp"
#include "helios_manager.hpp"
#include "http_server.hpp"
#include "ipfs.hpp"
#include "platform/base_dirs.hpp"
#include "platform/fs.hpp"
#include "platform/http_client.hpp"
#include "platform/http_pool.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "rpc_proxy.hpp"
#include "state.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/url/parse.hpp>
#include <openssl/ssl.h>

#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <thread>

namespace tarvion {

namespace {

constexpr std::string_view kLogTarget = "tarvion";

// Runs a task on the runtime and waits for it on the calling (service) thread.
template <class T>
T block_on(rt::Runtime& runtime, Task<T> task) {
  // The future rethrows whatever the task throws, so an exception surfaces in the caller. Calling
  // this on a runtime thread would block a thread that the task itself may need in order to
  // finish.
  return boost::asio::co_spawn(runtime.executor(), std::move(task), boost::asio::use_future).get();
}

// The server call returns only an error, and that error ends the whole process with status 1. This
// differs from the HTTPS task below, whose failure is logged and survived.
Task<void> dns_task(std::uint16_t port) {
  Report error = co_await dns_server::run_dns_server(port);
  log::error(kLogTarget, "DNS server error: {}", error);
  exit_process(1);
}

// The HTTPS front end: it returns only when it cannot start or has lost every listener;
// the program runs on without it.
Task<void> https_task(state::AppState app, std::shared_ptr<const certs::CertManager> certs) {
  auto ended = co_await http_server::run_https_server(std::move(app), std::move(certs));
  if (!ended) log::error(kLogTarget, "HTTP server error: {}", ended.error());
}

Task<void> marker_task(state::AppState app) { co_await ipfs::announce_node_provider(std::move(app)); }

// Waits for the light client's first sync, then lets the following loop start. A failed
// wait drops the sender without a message, so the loop ends without a pass.
Task<void> sync_monitor_task(helios_manager::ClientHandle client, std::shared_ptr<std::atomic<bool>> synced_flag,
                             std::shared_ptr<helios_manager::HeliosRuntime> runtime, rt::Sender<int> follow) {
  auto waited = co_await client->wait_synced();
  if (!waited) {
    log::warn(kLogTarget, "Helios sync wait failed: {}", waited.error());
    co_return;
  }
  // Both marks are set before the message goes out, so the following loop already finds the client
  // synced when it wakes.
  synced_flag->store(true);
  runtime->mark_synced();
  log::info(kLogTarget, "Helios synced");
  co_await follow.send(0);
}

// Holds its own reference to the Kubo manager, so the manager is still there whenever the signal
// arrives. Only a failure to wait for the signal is caught; the stop and the exit run outside the
// try block.
Task<void> ctrl_c_task(std::shared_ptr<ipfs::KuboManager> kubo) {
  try {
    co_await rt::wait_for_ctrl_c();
  } catch (const std::exception&) {
    co_return;  // no handler: the program runs on without one
  }
  log::info(kLogTarget, "Stopping services (kubo, dns, {})", kEthHost);
  // Killing and reaping the managed daemon blocks; this task has nothing left to share
  // the thread with.
  kubo->stop();
  exit_process(0);
}

// Chain-read URL: the light client's local server, or the first execution endpoint.
Result<std::string> chain_read_url(const config::AppConfig& config) {
  // With Helios on, the configured execution endpoints are not used as the read URL, and an empty
  // list is no error here. With it off, only the first entry is taken; the later ones are not
  // tried as a fallback.
  if (config.helios_enabled) return fmt::format("http://{}", HELIOS_RPC_ADDR);
  if (config.execution_rpcs.empty()) return fail("helios_enabled is false but no execution_rpcs configured");
  return config.execution_rpcs.front();
}

// "IP:port" as a TCP endpoint.
std::optional<boost::asio::ip::tcp::endpoint> parse_socket_address(std::string_view text) {
  // The last colon separates the port, so colons inside an IPv6 address stay in the address part:
  // "::1:80" gives the address ::1 and port 80.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  boost::system::error_code ec;
  const auto ip = boost::asio::ip::make_address(std::string(text.substr(0, colon)), ec);
  unsigned port = 0;
  const auto digits = text.substr(colon + 1);
  const auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  // The number must use up all the text after the colon. "80x" stops early, an empty port is a
  // parse error, and 65536 fits in an unsigned but is refused by the range test before the cast
  // could wrap it to 0.
  if (ec || err != std::errc() || end != digits.data() + digits.size() || port > 65535) return std::nullopt;
  return boost::asio::ip::tcp::endpoint(ip, static_cast<std::uint16_t>(port));
}

// Tests the syntax only and connects to nothing. An absolute URI needs a scheme, so a bare host
// name fails here, before a provider is built on it.
Status check_url(const std::string& url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return fail(parsed.error().message());
  return {};
}

}  // namespace

// Ends the process without running static destructors or atexit handlers, because other threads
// may still be using those objects. Since _exit does not flush stdio buffers either, the log and
// the open streams are flushed by hand first.
void exit_process(int status) {
  log::flush();
  std::fflush(nullptr);
  ::_exit(status);
}

// A save killed half-way leaves its temporary file beside the one it replaces.
void remove_stale_temp_files(const std::vector<std::filesystem::path>& dirs) {
  // Silent for a directory where nothing was removed; only a count above zero is logged.
  for (const auto& dir : dirs) {
    if (const auto removed = fs::remove_stale_temp_files(dir); removed > 0)
      log::debug(kLogTarget, "Removed {} stale temporary files in {}", removed, dir.string());
  }
}

// Endpoint URLs carry API keys in their user part, path or query: logs show the origin.
std::vector<std::string> redacted_urls(const std::vector<std::string>& urls) {
  std::vector<std::string> out;
  out.reserve(urls.size());
  for (const auto& url : urls) out.push_back(http::redact_url(url));
  return out;
}

// Puts the items in brackets for the log, separated by a comma and a space; an empty list gives
// "[]". Callers pass endpoint URLs through redacted_urls first.
std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += text::debug_quoted(items[i]);
  }
  return out + "]";
}

// Returns only when a start-up step fails, with the error that stopped it. On success it never
// returns: the thread sleeps in the loop at the end while the runtime does the work. Tasks spawned
// before a late failure are not unwound; the caller logs the report and exits the process.
Report init_services(std::shared_ptr<tray::TrayState> tray, std::shared_ptr<GasTextQueue> gas_texts,
                     std::shared_ptr<checkpoints::CheckpointHistory> checkpoint_history,
                     std::shared_ptr<const checkpoints::CheckpointLayer> checkpoint_layer) {
  log::info(kLogTarget, "Init: loading configuration");
  auto config_path = config::config_path();
  if (!config_path) return std::move(config_path).error();
  log::info(kLogTarget, "Config path: {}", config_path->string());

  log::info(kLogTarget, "Init: resolving data directory");
  auto data_dir = config::data_dir();
  if (!data_dir) return std::move(data_dir).error();
  log::info(kLogTarget, "Data dir: {}", data_dir->string());
  // Done before the configuration is loaded or the set-up runs, so this process has no save of its
  // own under way in these directories whose temporary file could be taken away.
  remove_stale_temp_files({config_path->parent_path(), *data_dir, *data_dir / "light_client", *data_dir / "certs",
                           *data_dir / "ipfs" / "bin", *data_dir / "ipfs" / "downloads", *data_dir / "ipfs" / "repo"});

  auto loaded = config::load_or_create(*config_path);
  if (!loaded) return std::move(loaded).error();
  config::AppConfig config = std::move(*loaded);

  // The set-up check (port-443 capability, DNS routing, certificate trust) runs here.
  auto prepared = app_setup::prepare_runtime_setup(std::move(config), *config_path, *data_dir);
  if (!prepared) return std::move(prepared).error();
  // The set-up may hand back a changed configuration, so everything below must use this one and
  // not the one first loaded.
  config = std::move(*prepared);

  tray->show_tray_gas_price.store(config.show_tray_gas_price);
  log::info(kLogTarget, "Helios enabled: {}", config.helios_enabled);
  log::info(kLogTarget, "Consensus RPCs: {}", debug_list(redacted_urls(config.consensus_rpcs)));
  log::info(kLogTarget, "Execution RPCs: {}", debug_list(redacted_urls(config.execution_rpcs)));

  // The certificate manager is created here.
  auto cert_manager = std::make_shared<const certs::CertManager>(*data_dir);

  log::info(kLogTarget, "Init: creating async runtime");
  // Never destroyed: the runtime serves the process until it exits.
  auto* runtime = new rt::Runtime();
  runtime->start();
  // The tray and the checkpoint layer were created before there was a runtime. They get its
  // executor here, before the services that use them are spawned.
  tray->set_executor(runtime->executor());
  checkpoint_layer->attach(runtime->executor());

  auto http_client = std::make_shared<http::Client>(runtime->executor());

  log::info(kLogTarget, "Init: initializing IPFS");
  // Waits for the result, because the gateway port and the managed flag are copied from the
  // manager into the app state further down.
  auto kubo_result = block_on(*runtime, ipfs::init_kubo(*data_dir, http_client));
  if (!kubo_result) return std::move(kubo_result).error().context("Failed to initialize IPFS");
  auto kubo = std::make_shared<ipfs::KuboManager>(std::move(*kubo_result));
  tray->set_kubo_manager(kubo);

  auto rpc_url = chain_read_url(config);
  if (!rpc_url) return std::move(rpc_url).error();
  // Checked before the provider is built, so a malformed endpoint stops the start with a clear
  // error and does not first show up in a later chain read.
  if (auto ok = check_url(*rpc_url); !ok) return std::move(ok).error();
  auto rpc_http_client = http::make_plain_http_client(*http_client, runtime->executor());
  auto provider = std::make_shared<eth::Provider>(http_client, *rpc_url, rpc_http_client);

  // From here on the tasks share the configuration through this lock. The local copy keeps the
  // start-up values and decides the remaining branches below.
  auto config_lock = std::make_shared<state::ConfigLock>(config);

  std::shared_ptr<helios_manager::HeliosRuntime> helios;
  if (config.helios_enabled) {
    // The proxy has to be up first, because the Helios runtime is created with the port it
    // returns. Sharing the lock lets the proxy work from the same configuration object as the
    // other services.
    auto proxy_port = block_on(*runtime, rpc_proxy::run_internal_proxy(config_lock, http_client));
    if (!proxy_port) return std::move(proxy_port).error().context("Failed to start internal RPC proxy");
    log::info(kLogTarget, "Init: building Helios client");
    const auto rpc_addr = parse_socket_address(HELIOS_RPC_ADDR);
    if (!rpc_addr) {
      log::error(kLogTarget, "HELIOS_RPC_ADDR must be valid socket address");
      exit_process(1);
    }
    auto created = block_on(*runtime, helios_manager::HeliosRuntime::create(*data_dir, *rpc_addr, *proxy_port));
    if (!created) return std::move(created).error().context("Failed to initialize Helios runtime");
    helios = std::move(*created);
    log::info(kLogTarget, "Init: Helios client ready");
    tray->set_helios_client(helios->current_client());
  }

  // Tasks receive this struct by value, but its pointer members still refer to the same objects,
  // so the copies share the configuration, the tray state and the clients. It must be filled in
  // before the first task below takes its copy.
  state::AppState app;
  app.config = config_lock;
  app.config_path = *config_path;
  app.tray = tray;
  app.rpc_url = *rpc_url;
  app.provider = provider;
  app.http_client = http_client;
  app.rpc_http_client = rpc_http_client;
  app.offchain_http_client = ens::make_offchain_gateway_client(runtime->executor());
  app.gateway_http_client = std::make_shared<http::PooledClient>(runtime->executor());
  app.helios_runtime = helios;
  // Without Helios the runtime pointer is null and this callback is left unset.
  if (helios) app.request_light_client_restart = helios_manager::restart_request(helios, tray);
  app.ipfs_gateway_port = kubo->gateway_port;
  app.ipfs_managed = kubo->managed();
  app.checkpoint_history = checkpoint_history;

  if (!config.helios_enabled)
    log::info(kLogTarget, "Init: Helios disabled; ENS resolves directly against execution RPC");

  auto stored_port = dns::load_persisted_dns_port();
  if (!stored_port) return std::move(stored_port).error();
  // A port that was never stored gives the default, while a failure to read the stored one stops
  // the start.
  const std::uint16_t dns_port = stored_port->value_or(dns::kDefaultDnsPort);

  auto ex = runtime->executor();
  log::info(kLogTarget, "Init: starting DNS server on 127.0.0.1:{}", dns_port);
  rt::spawn_detached(ex, dns_task(dns_port));

  // The HTTPS front end starts here ("Init: starting HTTPS server").
  log::info(kLogTarget, "Init: starting HTTPS server");
  rt::spawn_detached(ex, https_task(app, cert_manager));
  // The gas-price poller starts here ("Init: starting gas polling").
  log::info(kLogTarget, "Init: starting gas polling");
  rt::spawn_detached(ex, gas::poll_gas_price(app, gas_texts));

  log::info(kLogTarget, "Init: announcing Tarvion node marker");
  rt::spawn_detached(ex, marker_task(app));

  // One message on this channel releases the following loop. Exactly one of the two branches below
  // owns the sending: the sync monitor takes the sender with it, or the message is sent right
  // here.
  auto [follow_tx, follow_rx] = rt::make_channel<int>(1);
  if (config.helios_enabled) {
    log::info(kLogTarget, "Init: starting Helios sync monitor");
    // Passes the shared flag itself, not its value, so that setting it in the monitor is seen
    // through the other copies of the app state.
    rt::spawn_detached(ex, sync_monitor_task(helios->current_client(), app.helios_synced, helios, std::move(follow_tx)));
  } else {
    log::info(kLogTarget, "Init: Helios disabled; following loop will start immediately");
    block_on(*runtime, follow_tx.send(0));
  }

  log::info(kLogTarget, "Init: installing Ctrl+C handler");
  rt::spawn_detached(ex, ctrl_c_task(kubo));

  log::info(kLogTarget, "Init: starting following background task");
  rt::spawn_detached(ex, following::run_following_loop(app, std::move(follow_rx)));

  log::info(kLogTarget, "Init: background services running");
  while (true) std::this_thread::sleep_for(std::chrono::hours(24));
}

// Failures in this first part are returned to the caller, which is fine while no service thread
// exists. After the thread has started, errors go through exit_process.
Status run_daemon() {
  if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) != 1)
    return fail("Failed to install the TLS crypto provider");

  auto filter = log::Filter::from_env(kLogFilterVariable);
  auto cache_base = base_dirs::cache_dir();
  // The home directory is only tested for here and its value is not used; a missing one fails
  // before anything is created.
  if (!cache_base || !base_dirs::home_dir()) return fail("Failed to resolve base directories");
  const auto cache_dir = *cache_base / "tarvion";
  if (auto made = fs::create_dir_all(cache_dir); !made)
    return fail(std::move(made).error().context("Failed to create cache directory"));

  remove_stale_temp_files({cache_dir});
  const auto history_path = cache_dir / "checkpoints.json";
  auto history = std::make_shared<checkpoints::CheckpointHistory>(
      checkpoints::load_checkpoint_history(history_path, checkpoints::kMaxEntries));
  // The history is loaded and its layer built before logging is installed, so the layer sees
  // events from the first log line below onwards. The lambda that is registered keeps the layer
  // alive.
  auto layer = std::make_shared<const checkpoints::CheckpointLayer>(history, history_path, checkpoints::kMaxEntries);

  log::install_subscriber(filter);
  log::add_layer([layer](const log::Event& event) { layer->on_event(event); });
  log::info(kLogTarget, "Starting Tarvion...");
  if (auto raised = process::raise_descriptor_limit(); !raised) log::warn(kLogTarget, "{}", raised.error());

  auto tray = std::make_shared<tray::TrayState>();
  auto gas_texts = std::make_shared<GasTextQueue>();

  // The shared pointers are captured by value, since the detached thread may outlive this
  // function's locals. init_services comes back only on failure, so reaching the next line means
  // that start-up failed.
  std::thread service([tray, gas_texts, history, layer] {
    Report error = init_services(tray, gas_texts, history, layer);
    log::error(kLogTarget, "Initialization failed: {:?}", error);
    exit_process(1);
  });
  service.detach();

  // The main thread belongs to the tray until the process ends. A tray that cannot be
  // set up ends the process here: returning from main would destroy statics that the
  // service thread still uses.
  tray::TrayOptions tray_options;
  // Gives the tray the same way out as the other threads use, so leaving from there also flushes
  // the log and skips static destructors.
  tray_options.exit_process = exit_process;
  auto tray_ended = tray::run_tray(gas_texts, tray, std::move(tray_options));
  if (!tray_ended) {
    std::fflush(stdout);
    fmt::print(stderr, "Error: {:?}\n", tray_ended.error());
    exit_process(1);
  }
  return {};
}

}  // namespace tarvion
