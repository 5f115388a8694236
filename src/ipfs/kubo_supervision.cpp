// Supervision of the IPFS node: adopting a running node or starting the managed one,
// its repository and configuration, and its restarts (declared in ipfs.hpp).

#include "ipfs/ipfs.hpp"

#include "platform/fs.hpp"
#include "platform/json_record.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <system_error>
#include <utility>

namespace tarvion::ipfs {

// ============================================================================
// Node supervision
// ============================================================================

namespace {

constexpr std::string_view kKuboSupervisionLog = "tarvion::ipfs";

namespace stdfs = std::filesystem;

// Built outside the coroutine: GCC 12 cannot keep an initializer list's array in a
// coroutine frame.
std::string gateway_config_url() { return node_url(kIpfsApiUrl, "config", {{"arg", "Addresses.Gateway"}}); }

/// Kills and reaps a daemon; either failure is ignored (it may have ended already).
void end_daemon(process::Child& child) {
  (void)child.kill();
  (void)child.wait();
}

/// The member `key` of `parent` as an object: created when missing or null; an error for
/// any other kind of value.
Result<nlohmann::json*> object_member(nlohmann::json& parent, const char* key) {
  // Indexing inserts a null when the key is missing, which the next line turns into an object.
  // `parent` must already be an object or null, since indexing another kind by key throws. The
  // returned pointer refers into `parent`.
  auto& member = parent[key];
  if (member.is_null()) member = nlohmann::json::object();
  if (!member.is_object()) return fail(fmt::format("`{}` is a JSON {}, not an object", key, member.type_name()));
  return &member;
}

}  // namespace

// Returns true only after a restart. False means there was nothing to do: the node is not managed
// here, having no binary path, or it already runs in the wanted mode.
Result<bool> KuboManager::set_offline(bool offline_wanted) {
  if (!binary_path) return false;
  if (offline->load() == offline_wanted) return false;
  log::info(kKuboSupervisionLog, "Restarting IPFS daemon (offline={})", offline_wanted);
  if (!repo_path) return fail("Managed IPFS repo missing");

  // Held across both ending the old daemon and starting the new one, so that stop() cannot run
  // between them and miss the new process.
  std::lock_guard lock(child->mutex);
  if (child->broken) return fail("Failed to lock kubo process");
  try {
    // The old daemon must be gone first, because both would use the same repository and ports. The
    // exchange empties the slot, so a failed start leaves no child recorded.
    if (auto old = std::exchange(child->child, std::nullopt)) end_daemon(*old);
    TRY(auto started, start_kubo_daemon(*binary_path, *repo_path, offline_wanted));
    child->child = std::move(started);
    // Updated only after a successful start. If switching from false to true fails, the flag stays
    // false and a repeated request for true tries again.
    offline->exchange(offline_wanted);
    return true;
  } catch (...) {
    // An exception may have left the slot half updated. The mark makes later calls to set_offline
    // fail and later calls to stop() return without touching it.
    child->broken = true;
    throw;
  }
}

// Can be called repeatedly, since the first call empties the slot. With an adopted external node
// the slot was not filled by init_kubo, so that node keeps running.
void KuboManager::stop() {
  std::lock_guard lock(child->mutex);
  if (child->broken) return;
  if (auto old = std::exchange(child->child, std::nullopt)) end_daemon(*old);
}

// A transport failure and an unsuccessful status both count as "not running"; the body is not
// looked at.
Task<bool> check_existing_ipfs(const http::Client& client) {
  auto reply = co_await post_node(client, node_url(kIpfsApiUrl, "version"));
  co_return reply&& text::is_success_status(reply->status);
}

// Only a failed call or an undecodable reply is an error. A missing value, an address without a
// TCP part or an unparsable port gives the default port.
Task<Result<std::uint16_t>> fetch_gateway_port(const http::Client& client) {
  auto reply = co_await post_node(client, gateway_config_url());
  if (!reply) co_return fail(std::move(reply).error().context("Failed to call IPFS config"));
  auto document = json_record::parse_tree(reply->body);
  if (!document) co_return fail(std::move(document).error().context("Failed to decode IPFS config response"));
  const auto* member = string_member(*document, "Value");
  const std::string_view value = member ? std::string_view(*member) : std::string_view();
  constexpr std::string_view kTcp = "/tcp/";
  const auto first = value.find(kTcp);
  if (first == std::string_view::npos) co_return kDefaultGatewayPort;
  auto piece = value.substr(first + kTcp.size());
  piece = piece.substr(0, piece.find(kTcp));
  co_return text::parse_u16(piece).value_or(kDefaultGatewayPort);
}

// The pause also follows the last failed probe. With 3 probes and a pause of 500 ms, failure comes
// after 1.5 s of pauses plus the time of the requests; with 0 probes it comes at once.
Task<Status> wait_for_ipfs(const http::Client& client, unsigned probes, std::chrono::milliseconds pause) {
  for (unsigned attempt = 0; attempt < probes; ++attempt) {
    if (co_await check_existing_ipfs(client)) co_return Status{};
    co_await rt::sleep_for(pause);
  }
  co_return fail("Timed out waiting for IPFS API");
}

Status ensure_repo_initialized(const std::filesystem::path& exe, const std::filesystem::path& repo) {
  std::error_code exists_error;
  // The config file marks an initialized repository, which is left alone so that its identity and
  // settings survive restarts. A failed lookup counts as absent and goes on to the initialization.
  if (stdfs::exists(repo / "config", exists_error)) return {};
  if (auto made = fs::create_dir_all(repo); !made)
    return fail(std::move(made).error().context("Failed to create IPFS repo dir"));
  TRY_VOID(set_ipfs_permissions(exe));

  process::Command command;
  command.program = exe.string();
  command.args = {"init"};
  // Kubo finds its repository through this variable; without it the program would use its default
  // location in the home directory.
  command.env_set["IPFS_PATH"] = repo.string();
  auto output = process::run(command);
  if (!output) return fail(std::move(output).error().context("Failed to run kubo init"));
  if (!output->status.success()) {
    return fail(fmt::format("kubo init failed (status: {}). stdout: {} stderr: {}", output->status.describe(),
                            trimmed_output(output->stdout_text), trimmed_output(output->stderr_text)));
  }
  return {};
}

// Changes the gateway address and the API's HTTP headers and carries the other settings over. Has
// to run before start_kubo_daemon, because the daemon reads its configuration at startup.
Status update_gateway_config(const std::filesystem::path& repo, std::uint16_t gateway_port) {
  const auto path = repo / "config";
  auto text = fs::read_file(path);
  if (!text) return fail(std::move(text).error().context("Failed to read kubo config"));
  auto parsed = json_record::parse_tree(*text);
  if (!parsed) return fail(std::move(parsed).error().context("Failed to parse kubo config"));
  nlohmann::json& config = *parsed;
  // A document that is just null is treated as an empty configuration; other non-objects are
  // refused.
  if (config.is_null()) config = nlohmann::json::object();
  if (!config.is_object()) {
    return fail(Report(fmt::format("the document is a JSON {}, not an object", config.type_name()))
                    .context("Failed to parse kubo config"));
  }
  auto addresses = object_member(config, "Addresses");
  if (!addresses) return fail(std::move(addresses).error().context("Failed to parse kubo config"));
  (**addresses)["Gateway"] = fmt::format("/ip4/127.0.0.1/tcp/{}", gateway_port);
  auto api = object_member(config, "API");
  if (!api) return fail(std::move(api).error().context("Failed to parse kubo config"));
  // The header object is replaced as a whole, so headers added to the file by hand do not survive
  // the next start.
  auto headers = nlohmann::json::object();
  headers["Access-Control-Allow-Origin"] =
      nlohmann::json::array({fmt::format("https://{}", kIpfsHost), "http://127.0.0.1:5001"});
  headers["Access-Control-Allow-Methods"] = nlohmann::json::array({"GET", "POST", "PUT"});
  headers["Access-Control-Allow-Headers"] = nlohmann::json::array({"X-Requested-With", "Content-Type"});
  (**api)["HTTPHeaders"] = std::move(headers);

  std::string serialized;
  try {
    // dump throws when a string is not valid UTF-8; the catch turns that into an ordinary error.
    serialized = config.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return fail(Report(e.what()).context("Failed to serialize kubo config"));
  }
  // The atomic write leaves either the old or the new file after an interruption. The mode
  // restricts it to its owner, as a Kubo config contains the node's private key.
  if (auto written = fs::write_file_atomic(path, serialized, 0600); !written)
    return fail(std::move(written).error().context("Failed to write kubo config"));
  return {};
}

// Returns as soon as the process is spawned, before its API answers; wait_for_ipfs covers that
// gap.
Result<process::Child> start_kubo_daemon(const std::filesystem::path& exe, const std::filesystem::path& repo,
                                         bool offline) {
  process::Command command;
  command.program = exe.string();
  command.args = {"daemon"};
  if (offline) command.args.emplace_back("--offline");
  command.env_set["IPFS_PATH"] = repo.string();
  command.inherit_stdin = true;
  command.capture_output = true;  // a spawned child's output goes to the null device
  auto child = process::spawn(command);
  if (!child) return fail(std::move(child).error().context("Failed to start kubo daemon"));
  return child;
}

Task<Result<KuboManager>> init_kubo(std::filesystem::path data_dir, std::shared_ptr<http::Client> client,
                                    KuboRelease release) {
  log::info(kKuboSupervisionLog, "Starting IPFS (kubo)");
  log::info(kKuboSupervisionLog, "Checking for existing IPFS API on port {}", kIpfsApiPort);
  if (co_await check_existing_ipfs(*client)) {
    // Failure to learn the gateway port does not stop adoption of the running node; the default
    // port is assumed.
    auto port = co_await fetch_gateway_port(*client);
    // The binary and repository paths are left unset, which is how set_offline recognizes a node
    // it must not restart.
    KuboManager external;
    external.gateway_port = port.value_or(kDefaultGatewayPort);
    log::info(kKuboSupervisionLog, "Using existing IPFS on port {} (gateway {})", kIpfsApiPort, external.gateway_port);
    co_return external;
  }

  const auto paths = kubo_paths(data_dir);
  log::info(kKuboSupervisionLog, "Downloading Kubo {}", kKuboVersion);
  // The following steps depend on each other in this order: the program is needed to initialize
  // the repository, initialization creates the config file that is edited next, and the daemon
  // starts from that file.
  CO_TRY(auto exe, co_await download_kubo(*client, paths.bin_dir, paths.downloads_dir, std::move(release)));

  log::info(kKuboSupervisionLog, "Ensuring IPFS repo at {}", paths.repo_dir.string());
  CO_TRY_VOID(co_await rt::run_blocking([&] { return ensure_repo_initialized(exe, paths.repo_dir); }));
  log::info(kKuboSupervisionLog, "Configuring IPFS gateway on port {}", kManagedGatewayPort);
  CO_TRY_VOID(co_await rt::run_blocking([&] { return update_gateway_config(paths.repo_dir, kManagedGatewayPort); }));
  log::info(kKuboSupervisionLog, "Starting IPFS daemon (offline=false)");
  CO_TRY(auto daemon, co_await rt::run_blocking([&] { return start_kubo_daemon(exe, paths.repo_dir, false); }));

  KuboManager managed;
  managed.binary_path = exe;
  managed.repo_path = paths.repo_dir;
  managed.gateway_port = kManagedGatewayPort;
  managed.child->child = std::move(daemon);

  log::info(kKuboSupervisionLog, "Waiting for IPFS API to become ready");
  // The manager is handed out only once the API has answered, so callers can use the node
  // immediately. A timeout becomes the result of the whole start.
  CO_TRY_VOID(co_await wait_for_ipfs(*client));
  log::info(kKuboSupervisionLog, "Managed IPFS started (gateway {})", kManagedGatewayPort);
  co_return managed;
}

}  // namespace tarvion::ipfs
