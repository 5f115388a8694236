#pragma once
// The dashboard's JSON API on the dashboard host: the cached-site listing, follow and
// clear switches, status endpoints (health, versions, checkpoints, storage) and the
// settings read and save. Each handler is a route handler of the dashboard router.

#include "chain/checkpoints.hpp"
#include "config/live_config.hpp"
#include "ipfs/ipfs.hpp"
#include "platform/report.hpp"
#include "platform/runtime.hpp"
#include "platform/server.hpp"
#include "platform/task.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tarvion::http {
class Client;
}
namespace tarvion::desktop {
class TrayState;
}

namespace tarvion::web {

/// What the dashboard API reads. Copies share the locks, the tray, the client and the
/// history; the rest is fixed for the life of the process.
struct DashboardApiState {
  std::shared_ptr<config::ConfigLock> config;
  /// Held by a settings save from copying the live configuration to replacing it, so
  /// saves run one after another.
  std::shared_ptr<rt::RwSemaphore> config_save_lock = std::make_shared<rt::RwSemaphore>();
  std::filesystem::path config_path;
  std::shared_ptr<desktop::TrayState> tray;
  /// The node of the site cache and of the version query.
  ipfs::NodeApi node;
  /// The IPFS node is the program's own child process (false for an adopted node).
  bool ipfs_managed = false;
  std::shared_ptr<chain::CheckpointHistory> checkpoint_history;
};

/// GET /health: 200, empty body, no content-type.
Task<web::Response> healthcheck(const DashboardApiState& state, web::Request request);
/// GET /api/about: {"tarvion":{"version"},"helios":{"version"},"kubo":{"mode","version"}}.
Task<web::Response> get_about(const DashboardApiState& state, web::Request request);
/// GET /api/cached-domains: the cached-site listing; 500 "Failed to list cached domains".
Task<web::Response> get_cached_domains(const DashboardApiState& state, web::Request request);
/// GET /api/total-storage: {"totalUsed": "1.50 KB"}; 500 "Failed to get total storage".
Task<web::Response> get_total_storage(const DashboardApiState& state, web::Request request);
/// GET /api/helios/checkpoints: {"checkpoints": [newest first]}.
Task<web::Response> get_checkpoints(const DashboardApiState& state, web::Request request);
/// POST /api/toggle-auto-seed?domain=..&enable=true: origin guard, then the follow flag.
Task<web::Response> toggle_auto_seed(const DashboardApiState& state, web::Request request);
/// POST /api/clear-cache?domain=..[&version=..]: origin guard, then the removal.
Task<web::Response> clear_cache(const DashboardApiState& state, web::Request request);
/// GET /api/config: the live configuration.
Task<web::Response> get_config(const DashboardApiState& state, web::Request request);

/// Brings the login autostart entry in line with the start-on-login choice (blocking).
using StartOnLoginSync = std::function<Status(bool enabled)>;
/// The settings save with the given autostart update (tests pass their own).
std::function<Task<web::Response>(const DashboardApiState&, web::Request)> make_save_config_handler(
    StartOnLoginSync sync_start_on_login);
/// POST /api/config with the program's autostart update. Routed with a marked body
/// policy: a body that is not JSON-typed is 415 whatever its size, then one over the
/// limit 413; an endpoint that is not an absolute http or https URL is 422 "Invalid
/// endpoint URL in execution_rpcs[0]: expected an absolute http or https URL"; an empty
/// execution list and a follow interval that is not a whole number from 0 to 10080 are
/// 422 with a text that names the field.
Task<web::Response> save_config_handler(const DashboardApiState& state, web::Request request);

/// The node's version text from POST ipfs::node_url(<api base without trailing '/'>, "version");
/// nullopt on any failure.
Task<std::optional<std::string>> fetch_kubo_version(std::string api_url, const http::Client& client);
/// The version of `package` in a dependency lock text (name line directly followed by
/// the version line); nullopt when there is no such record.
std::optional<std::string> locked_dependency_version(std::string_view package, std::string_view lock_text);
std::optional<std::string> locked_dependency_version(std::string_view package);
/// The light client's version from the build's lock text, "unknown" without a record;
/// looked up once per process.
const std::string& helios_version();

}  // namespace tarvion::web
