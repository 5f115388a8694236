/*
 * Answers the dashboard's HTTP calls: reads of the site cache, versions, checkpoints and settings,
 * and the changes a user makes to them. The handlers are coroutines over a shared
 * DashboardApiState; they await the node, the history or the live configuration and turn the
 * outcome into JSON or a plain-text error. Handlers that change something pass the origin guard
 * before they act. The settings save is the longest path: it validates the posted body, then under
 * a lock updates the login autostart, the file, the tray flag and last the live configuration, so
 * a failed step leaves the live settings as they were.
 */
#include "web/dashboard_api.hpp"

#include "config/config.hpp"
#include "config/constants.hpp"
#include "dependency_lock.hpp"
#include "desktop/app_setup.hpp"
#include "desktop/tray_state.hpp"
#include "ipfs/cache.hpp"
#include "ipfs/ipfs.hpp"
#include "platform/http_client.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"
#include "platform/url.hpp"
#include "web/request_guards.hpp"

#include <nlohmann/json.hpp>

#include <map>

namespace tarvion::web {

namespace bhttp = web::beast_http;
using nlohmann::ordered_json;

namespace {

constexpr std::string_view kDashboardApiLog = "tarvion::http_server";

// The status is 200 whatever the value says, so a failure reported through this helper, such as a
// save_reply with an error, has to be read from the JSON itself.
web::Response json_response(const ordered_json& value) {
  web::Response response = web::make_response(bhttp::status::ok, value.dump());
  response.set(bhttp::field::content_type, "application/json");
  return response;
}

web::Response success_response() { return json_response(ordered_json{{"success", true}}); }

/// The query's pairs, the last of a repeated name winning.
std::map<std::string, std::string> query_parameters(const web::Request& request) {
  const auto query = url::split_target(std::string_view(request.target().data(), request.target().size())).query;
  std::map<std::string, std::string> parameters;
  // A target without a query gives an empty map, which the handlers then treat like any missing
  // parameter.
  if (!query) return parameters;
  for (auto& [name, value] : url::parse_form_urlencoded(*query)) {
    // Assignment through operator[] is what makes the last value win: "domain=a.eth&domain=b.eth"
    // leaves b.eth, where emplace would keep a.eth.
    parameters[std::move(name)] = std::move(value);
  }
  return parameters;
}

/// The `domain` parameter when it can name a site.
std::optional<std::string> site_domain(const std::map<std::string, std::string>& parameters) {
  auto it = parameters.find("domain");
  // As path components "." and ".." mean the directory itself and its parent, so they are refused
  // like an empty name.
  if (it == parameters.end() || it->second.empty() || it->second == "." || it->second == "..") return std::nullopt;
  return it->second;
}

/// A JSON media type: application/json or application/<anything>+json, any case.
bool is_json_content_type(const web::Request& request) {
  auto it = request.find(bhttp::field::content_type);
  if (it == request.end()) return false;
  std::string_view value(it->value().data(), it->value().size());
  // Parameters are cut off before the comparison: "application/json; charset=utf-8" becomes
  // "application/json". Without a ';' find returns npos and substr keeps the whole value.
  value = value.substr(0, value.find(';'));
  const std::string media = text::ascii_lower(text::trim(value));
  const auto slash = media.find('/');
  if (slash == std::string::npos || media.substr(0, slash) != "application") return false;
  const auto subtype = std::string_view(media).substr(slash + 1);
  // "+json" is five characters long, so the size test demands at least one character before it:
  // "application/problem+json" passes and "application/+json" does not.
  return subtype == "json" || (subtype.size() > 5 && subtype.ends_with("+json"));
}

web::Response plain(bhttp::status status, std::string body) { return web::make_response(status, std::move(body)); }

/// Whether `text` is an absolute http or https URL as written: "http://" or "https://"
/// (any case) and a host, no white space or control characters anywhere (a URL parser
/// would drop those silently and call something other than what was saved).
bool is_endpoint_url(std::string_view text) {
  for (const char c : text) {
    // The cast keeps bytes from 0x80 up out of the control range; as a signed char they would be
    // negative and compare below 0x20.
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7f) return false;
  }
  const std::string lower = text::ascii_lower(text.substr(0, 8));
  if (!lower.starts_with("http://") && !lower.starts_with("https://")) return false;
  auto parsed = url::parse(text);
  return parsed && (parsed->scheme == "http" || parsed->scheme == "https") && !parsed->host.empty();
}

/// The path ("execution_rpcs[1]") of the first endpoint that is not an endpoint URL.
std::optional<std::string> first_bad_endpoint(const config::AppConfig& posted) {
  // The order of this array decides which list is reported when both hold a bad entry: consensus
  // first. Pointers avoid copying the lists. An empty list has no bad entry and passes;
  // unusable_setting deals with emptiness.
  const std::pair<std::string_view, const std::vector<std::string>*> lists[] = {
      {"consensus_rpcs", &posted.consensus_rpcs}, {"execution_rpcs", &posted.execution_rpcs}};
  for (const auto& [name, list] : lists) {
    for (std::size_t i = 0; i < list->size(); ++i) {
      if (!is_endpoint_url((*list)[i])) return fmt::format("{}[{}]", name, i);
    }
  }
  return std::nullopt;
}

/// The follow interval's bounds, as the settings field holds them: whole minutes, 0
/// (following paused) to one week.
constexpr std::uint64_t kMaxFollowIntervalMins = 10080;
// Sent from two places: for a value that does not parse as a whole non-negative number and for one
// above the bound. The bound, 7 * 24 * 60 = 10080, is spelled out in the text, so it must change
// together with kMaxFollowIntervalMins.
constexpr std::string_view kIntervalRefusal =
    "Invalid following_check_interval_mins: expected a whole number of minutes from 0 to 10080";
constexpr std::string_view kNoExecutionRefusal = "Invalid execution_rpcs: at least one execution endpoint is required";
constexpr std::string_view kNoConsensusRefusal =
    "Invalid consensus_rpcs: at least one consensus endpoint is required while helios_enabled is on";

/// The refusal of a posted configuration that the daemon could not run with: no
/// execution endpoint (every site lookup and the local RPC need one), no consensus
/// endpoint while the light client is on (the settings form refuses both too), or a
/// follow interval outside the settings field's bounds.
std::optional<std::string_view> unusable_setting(const config::AppConfig& posted) {
  // The first broken rule is the one reported. The returned view points into the constants above,
  // so it does not depend on the lifetime of `posted`.
  if (posted.execution_rpcs.empty()) return kNoExecutionRefusal;
  // With the light client off an empty consensus list is accepted, so a user can switch it off
  // without having an endpoint for it.
  if (posted.helios_enabled && posted.consensus_rpcs.empty()) return kNoConsensusRefusal;
  if (posted.following_check_interval_mins > kMaxFollowIntervalMins) return kIntervalRefusal;
  return std::nullopt;
}

/// Exclusive hold of an async semaphore for one scope.
class ExclusiveHold {
 public:
  // A constructor cannot await, hence the static coroutine. The object is made only after lock()
  // has completed, so the destructor never unlocks a semaphore that was not obtained.
  static Task<ExclusiveHold> take(std::shared_ptr<rt::RwSemaphore> semaphore) {
    co_await semaphore->lock();
    co_return ExclusiveHold(std::move(semaphore));
  }
  // Moving leaves the source's pointer null, which its destructor checks, so one hold unlocks
  // exactly once.
  ExclusiveHold(ExclusiveHold&& other) noexcept = default;
  // A defaulted assignment would overwrite semaphore_ without unlocking it and leave the old
  // semaphore locked for good.
  ExclusiveHold& operator=(ExclusiveHold&&) = delete;
  ~ExclusiveHold() {
    if (semaphore_) semaphore_->unlock();
  }

 private:
  explicit ExclusiveHold(std::shared_ptr<rt::RwSemaphore> semaphore) : semaphore_(std::move(semaphore)) {}
  std::shared_ptr<rt::RwSemaphore> semaphore_;
};

// Both fields are present in either case: {"success":true,"error":null} or
// {"success":false,"error":"..."}. The explicit ordered_json(nullptr) gives the two branches of
// the conditional one type.
ordered_json save_reply(const std::optional<std::string>& error) {
  return ordered_json{{"success", !error}, {"error", error ? ordered_json(*error) : ordered_json(nullptr)}};
}

/// The login autostart update of a settings save.
Status update_login_autostart(bool enabled) { return desktop::sync_start_on_login(enabled); }

}  // namespace

// Touches neither the node nor a lock, so a 200 tells that the server answers and nothing about
// the node's health.
Task<web::Response> healthcheck(const DashboardApiState&, web::Request) {
  co_return web::make_response(bhttp::status::ok);
}

// The URL is taken by value because it is trimmed here and must live in the coroutine's frame
// across the await. The client is only referenced, so the caller has to keep it alive until the
// task ends.
Task<std::optional<std::string>> fetch_kubo_version(std::string api_url, const tarvion::http::Client& client) {
  while (!api_url.empty() && api_url.back() == '/') api_url.pop_back();
  tarvion::http::Request request;
  // Kubo's RPC API takes POST even for plain reads such as the version.
  request.method = "POST";
  request.url = ipfs::node_url(api_url, "version");
  auto reply = co_await client.send(std::move(request));
  // The transport failure is tested first, since a failed reply has no status to read.
  if (!reply || reply->status < 200 || reply->status > 299) co_return std::nullopt;
  auto parsed = ipfs::parse_version_response(reply->body);
  if (!parsed) co_return std::nullopt;
  co_return parsed->version;
}

std::optional<std::string> locked_dependency_version(std::string_view package, std::string_view lock_text) {
  // The needle runs from the name to the opening quote of the version, closing quote of the name
  // included, so "helios" does not match a record named "helios-core". The line break must be a
  // bare newline. For a version line `version = "0.1.2"` the text after the needle up to the next
  // quote, 0.1.2, is the result; of several records for one name the first wins.
  const std::string needle = fmt::format("name = \"{}\"\nversion = \"", package);
  const auto at = lock_text.find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  const auto start = at + needle.size();
  const auto end = lock_text.find('"', start);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(lock_text.substr(start, end - start));
}

std::optional<std::string> locked_dependency_version(std::string_view package) {
  return locked_dependency_version(package, build_info::kDependencyLock);
}

const std::string& helios_version() {
  // A function-local static is initialised once even when several threads call at the same time,
  // and the returned reference stays valid for later callers.
  static const std::string version = locked_dependency_version("helios").value_or("unknown");
  return version;
}

Task<web::Response> get_about(const DashboardApiState& state, web::Request) {
  std::optional<std::string> node_version;
  // The node is asked on each call, so the answer follows a node that was replaced or upgraded
  // while the program runs.
  if (state.node.http_client) node_version = co_await fetch_kubo_version(state.node.api_url, *state.node.http_client);
  // When the node gives no version, a managed node falls back to the program's own constant, while
  // for an external node nothing is known.
  const std::string kubo_version =
      node_version.value_or(state.ipfs_managed ? std::string(kKuboVersion) : std::string("unknown"));
  // The double braces make each inner value an object; a single {"version", x} would become a
  // two-element array.
  co_return json_response(ordered_json{
      {"tarvion", {{"version", std::string(kVersion)}}},
      {"helios", {{"version", helios_version()}}},
      {"kubo", {{"mode", state.ipfs_managed ? "managed" : "external"}, {"version", kubo_version}}},
  });
}

Task<web::Response> get_cached_domains(const DashboardApiState& state, web::Request) {
  auto listed = co_await ipfs::list_cached_domains(state.node);
  if (!listed) {
    // The cause goes to the log only; the client gets a fixed text without internal details.
    log::error(kDashboardApiLog, "Failed to list cached domains: {}", listed.error());
    co_return plain(bhttp::status::internal_server_error, "Failed to list cached domains");
  }
  // Started as an array so that an empty cache is sent as [] and not as null.
  ordered_json domains = ordered_json::array();
  for (const auto& domain : *listed) domains.push_back(ipfs::to_json(domain));
  co_return json_response(domains);
}

Task<web::Response> get_total_storage(const DashboardApiState& state, web::Request) {
  auto used = co_await ipfs::total_storage_used(state.node);
  if (!used) {
    log::error(kDashboardApiLog, "Failed to get total storage: {}", used.error());
    co_return plain(bhttp::status::internal_server_error, "Failed to get total storage");
  }
  co_return json_response(ordered_json{{"totalUsed", *used}});
}

Task<web::Response> get_checkpoints(const DashboardApiState& state, web::Request) {
  ordered_json checkpoints = ordered_json::array();
  // Without a history the page still gets its usual shape with an empty list, not an error.
  if (!state.checkpoint_history) co_return json_response(ordered_json{{"checkpoints", checkpoints}});
  auto history = co_await state.checkpoint_history->read();
  for (const auto& root : *history) checkpoints.push_back(root);
  co_return json_response(ordered_json{{"checkpoints", std::move(checkpoints)}});
}

Task<web::Response> toggle_auto_seed(const DashboardApiState& state, web::Request request) {
  // The guard runs before the parameters are looked at, so a refused request changes nothing and
  // gets the same refusal whatever its query holds.
  if (auto refusal = require_tarvion_ui_request(request)) co_return std::move(*refusal);
  const auto parameters = query_parameters(request);
  const auto domain = site_domain(parameters);
  if (!domain) co_return plain(bhttp::status::bad_request, "domain is required");
  const auto enable = parameters.find("enable");
  // Only the exact text "true" switches following on. "1", "TRUE" or a missing `enable` switches
  // it off.
  const bool on = enable != parameters.end() && enable->second == "true";
  auto toggled = co_await ipfs::toggle_autoseed(state.node, *domain, on);
  if (!toggled) {
    log::error(kDashboardApiLog, "Failed to toggle auto-seed: {}", toggled.error());
    co_return plain(bhttp::status::internal_server_error, "Failed to toggle auto-seed");
  }
  co_return success_response();
}

Task<web::Response> clear_cache(const DashboardApiState& state, web::Request request) {
  if (auto refusal = require_tarvion_ui_request(request)) co_return std::move(*refusal);
  const auto parameters = query_parameters(request);
  const auto domain = site_domain(parameters);
  if (!domain) co_return plain(bhttp::status::bad_request, "domain is required");
  std::optional<std::string> version;
  // An absent parameter stays nullopt, while a bare "version=" is passed on as an empty text; the
  // two are kept apart for ipfs::clear_cache.
  if (auto it = parameters.find("version"); it != parameters.end()) version = it->second;
  auto cleared = co_await ipfs::clear_cache(state.node, *domain, std::move(version));
  if (!cleared) {
    log::error(kDashboardApiLog, "Failed to clear cache: {}", cleared.error());
    co_return plain(bhttp::status::internal_server_error, "Failed to clear cache");
  }
  co_return success_response();
}

Task<web::Response> get_config(const DashboardApiState& state, web::Request) {
  // Works on a copy, so the text is made without holding up a settings save.
  const config::AppConfig current = co_await state.config->copy();
  auto text = config::to_compact_json(current);
  // If the configuration cannot be turned into text, the answer is still 200, with an empty
  // object. The text is ready-made JSON, so it bypasses json_response and sets the content type
  // itself.
  web::Response response = web::make_response(bhttp::status::ok, text ? *text : std::string("{}"));
  response.set(bhttp::field::content_type, "application/json");
  co_return response;
}

// The returned lambda is a coroutine that captures `sync`. Captures live in the closure and not in
// the coroutine's frame, so the returned function must outlive each task it starts.
std::function<Task<web::Response>(const DashboardApiState&, web::Request)> make_save_config_handler(
    StartOnLoginSync sync_start_on_login) {
  return [sync = std::move(sync_start_on_login)](const DashboardApiState& state,
                                                 web::Request request) -> Task<web::Response> {
    // 1. The body: a JSON media type (checked before the body counts, so a large body of
    // another type is still 415), a body within the limit, then JSON text of the
    // configuration's shape whose endpoints are URLs the services can call.
    if (!is_json_content_type(request)) {
      co_return plain(bhttp::status::unsupported_media_type, "Expected request with `Content-Type: application/json`");
    }
    // A body that could not be taken is only marked on the request, so the answer has to be made
    // here, before body() is parsed.
    if (request.body_invalid) co_return web::refused_body_answer(request.body_error);
    auto posted = config::parse_config_body(request.body());
    if (!posted) {
      // The detail may be absent; the error then falls through to the general 422. Text that is
      // not JSON gives 400, and valid JSON of the wrong shape gives 422.
      const auto* detail = posted.error().find<config::BodyErrorDetail>();
      if (detail && detail->syntax) {
        co_return plain(bhttp::status::bad_request,
                        "Failed to parse the request body as JSON: " + posted.error().message());
      }
      // A negative or fractional interval: the rule it breaks, by the field's name.
      if (detail && detail->path == "following_check_interval_mins") {
        // -5 or 1.5 ends here because it does not parse, while 10081 parses and is refused by
        // unusable_setting; the user sees the same text for both.
        co_return plain(bhttp::status::unprocessable_entity, std::string(kIntervalRefusal));
      }
      co_return plain(bhttp::status::unprocessable_entity,
                      "Failed to deserialize the JSON body into the target type: " + posted.error().message());
    }
    // Runs before the emptiness rules, so a post with a bad consensus URL and no execution
    // endpoint is told about the URL first.
    if (auto bad = first_bad_endpoint(*posted)) {
      co_return plain(bhttp::status::unprocessable_entity,
                      fmt::format("Invalid endpoint URL in {}: expected an absolute http or https URL", *bad));
    }
    if (auto refusal = unusable_setting(*posted)) {
      co_return plain(bhttp::status::unprocessable_entity, std::string(*refusal));
    }
    // 2. The origin guard.
    if (auto refusal = require_tarvion_ui_request(request)) co_return std::move(*refusal);

    // 3 to 8 under the save lock: one save at a time.
    auto hold = co_await ExclusiveHold::take(state.config_save_lock);
    // Copied only after the lock is held. An earlier copy could predate another save, and the
    // fields carried over below would then bring back old values.
    const config::AppConfig current = co_await state.config->copy();
    config::AppConfig next = std::move(*posted);
    // These record what the program has done, so the posted values are ignored and the current
    // ones carried over.
    next.dns_setup_attempted = current.dns_setup_attempted;
    next.dns_setup_installed = current.dns_setup_installed;
    // The light client's trust settings are the file's alone.
    next.checkpoint_providers = current.checkpoint_providers;
    next.trusted_checkpoint_source = current.trusted_checkpoint_source;

    const bool autostart_changed = next.start_on_login != current.start_on_login;
    if (autostart_changed) {
      const bool wanted = next.start_on_login;
      // The autostart entry comes before the file: if it fails, neither the file nor the live
      // configuration has changed. The lambda may capture by reference because the coroutine stays
      // suspended, with its locals alive, until the blocking call ends.
      auto synced = co_await rt::run_blocking([&sync, wanted] { return sync(wanted); });
      if (!synced) {
        log::error(kDashboardApiLog, "Failed to update start-on-login setting: {}", synced.error());
        co_return json_response(save_reply(synced.error().message()));
      }
    }
    auto saved = co_await rt::run_blocking([&state, &next] { return config::save_config(state.config_path, next); });
    if (!saved) {
      // The entry was already switched, so it is put back to match the file that still holds the
      // old choice. If that fails too, it is only logged, and the client gets the save error.
      if (autostart_changed) {
        const bool previous = current.start_on_login;
        auto restored = co_await rt::run_blocking([&sync, previous] { return sync(previous); });
        if (!restored) {
          log::error(kDashboardApiLog, "Failed to revert start-on-login setting after config save failure: {}",
                     restored.error());
        }
      }
      log::error(kDashboardApiLog, "Failed to save config: {}", saved.error());
      co_return json_response(save_reply(saved.error().message()));
    }
    // Relaxed order is enough because no other data is published through this flag. It is set only
    // after the file was written.
    if (state.tray) state.tray->show_tray_gas_price.store(next.show_tray_gas_price, std::memory_order_relaxed);
    {
      // The live configuration is replaced last, so readers do not see settings that failed to
      // reach the file. The braces end the write access before the reply is built.
      auto live = co_await state.config->write();
      *live = std::move(next);
    }
    co_return json_response(save_reply(std::nullopt));
  };
}

Task<web::Response> save_config_handler(const DashboardApiState& state, web::Request request) {
  // Being static, the handler outlives the coroutines it starts, which use the captured update
  // function after they suspend.
  static const auto handler = make_save_config_handler(update_login_autostart);
  co_return co_await handler(state, std::move(request));
}

}  // namespace tarvion::web
