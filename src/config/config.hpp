#pragma once
// The persisted user configuration (config.json) and the program's data directory.

#include "platform/report.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tarvion::config {

/// A new list holding the one default beacon-API endpoint.
std::vector<std::string> default_consensus_rpcs();
/// A new list holding the one default Ethereum JSON-RPC endpoint.
std::vector<std::string> default_execution_rpcs();
/// A new list holding the shipped checkpoint-sync providers.
std::vector<std::string> default_checkpoint_providers();

/// The persisted configuration. Field order is the key order of every JSON form.
struct AppConfig {
  std::vector<std::string> consensus_rpcs = default_consensus_rpcs();
  std::vector<std::string> execution_rpcs = default_execution_rpcs();
  std::uint64_t following_check_interval_mins = 30;  // 0 pauses following
  bool show_tray_gas_price = true;
  bool start_on_login = false;
  bool dns_setup_attempted = false;
  bool dns_setup_installed = false;
  bool helios_enabled = true;
  /// Where the light client asks for the finalized checkpoint besides consensus_rpcs
  /// when it has nothing trusted to start from (https only, public addresses only).
  std::vector<std::string> checkpoint_providers = default_checkpoint_providers();
  /// A beacon-API base URL whose finalized checkpoint the light client takes on its word
  /// alone, instead of the agreement of several sources; empty: off.
  std::string trusted_checkpoint_source;

  /// The JSON object with the keys in field order. The last two are written only when
  /// they differ from their defaults, so a release's new provider list reaches every
  /// configuration that kept the shipped one.
  nlohmann::ordered_json serialize() const;

  bool operator==(const AppConfig&) const = default;
};

/// The file form: two-space indentation, list elements on their own lines, `[]` for an
/// empty list, no final line break. Fails when a text is not valid UTF-8.
Result<std::string> to_pretty_json(const AppConfig& config);
/// The compact form (no white space), as the dashboard's configuration reply sends it.
Result<std::string> to_compact_json(const AppConfig& config);

/// Reads a configuration from JSON text: an object (keys in any order, unknown keys
/// skipped, a known key given twice refused, absent keys defaulted) or an array of the
/// first eight fields in order (missing trailing fields defaulted). Values must have
/// exactly the field's JSON type. Error messages name the line and column.
Result<AppConfig> parse_config(std::string_view json_text);

/// Marks a failure of parse_config_body: `syntax` when the text is not JSON at all,
/// else the JSON had the wrong shape. `path` names the failing value ("." for the
/// whole document, "consensus_rpcs[1]", "[3]").
struct BodyErrorDetail final : ReportDetail {
  BodyErrorDetail(bool is_syntax, std::string value_path) : syntax(is_syntax), path(std::move(value_path)) {}
  bool syntax;
  std::string path;
};

/// The same rules for a request body. A shape error's message is the path of the
/// failing value, ": " and the reader's message; every error carries a BodyErrorDetail.
Result<AppConfig> parse_config_body(std::string_view json_text);

/// "tarvion" under ".config" in the home directory (not created).
/// Error "Failed to resolve base directories" when there is no home directory.
Result<std::filesystem::path> config_dir();

/// Creates config_dir() with its parents and returns the path of config.json in it.
/// Errors "Failed to resolve base directories", "Failed to create config directory".
Result<std::filesystem::path> config_path();

/// Reads config.json at `path`, or, when it cannot be examined, saves and returns the
/// defaults. Errors "Failed to read config file", "Failed to parse config file" (the
/// file is left as it is) and those of save_config.
Result<AppConfig> load_or_create(const std::filesystem::path& path);

/// Writes the configuration, pretty-printed, to `path`: its parent is created when
/// missing, the text goes to a temporary file in the same directory which then replaces
/// the old file, with mode 0600. Errors "Failed to create config directory",
/// "Failed to serialize config", "Failed to write config file".
Status save_config(const std::filesystem::path& path, const AppConfig& config);

/// Where the data directory is, without creating it: TARVION_DATA_DIR when set and not
/// empty (as given, relative paths included), else ".local/share/tarvion" under the
/// home directory of SUDO_USER (looked up with `getent passwd`) when that names a user
/// other than root, else under the current home directory.
Result<std::filesystem::path> resolve_data_dir();

/// resolve_data_dir(), then created with its parents ("Failed to create data directory").
Result<std::filesystem::path> data_dir();

}  // namespace tarvion::config
