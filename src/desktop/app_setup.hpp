#pragma once
// The set-up that runs before the service starts: the certificate authority's file set,
// the login autostart entry and, with administrator approval, the system changes the
// program needs (port-443 capability, DNS routing, certificate trust).

#include "certs/certs.hpp"
#include "config/config.hpp"
#include "dns/dns.hpp"
#include "platform/report.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace tarvion::desktop {

/// Makes sure a complete, current certificate file set exists under base_dir/certs and
/// that its modes are hardened: an incomplete or outdated set is replaced by a new one
/// (with a new root). Every error reads "Failed to create certificates" outermost.
Status ensure_local_cert_files(const std::filesystem::path& base_dir);

// ---- login autostart entry ----

/// The running executable, canonical when that works ("Failed to resolve current
/// executable" when the system cannot tell it).
Result<std::filesystem::path> current_exe_path();

/// Where the autostart entry lives and what it starts; unset fields are looked up
/// (the XDG configuration directory, current_exe_path()). Tests set them.
struct AutostartPlaces {
  std::optional<std::filesystem::path> config_dir;
  std::optional<std::filesystem::path> exe_path;
};

/// The Exec value for an executable: the path in double quotes with `"`, backquote, `$`
/// and `\` escaped by a backslash and `%` doubled, then every `\` doubled and newline,
/// tab and CR written as `\n`, `\t`, `\r` (the two escaping levels of desktop entries).
std::string autostart_exec_value(const std::filesystem::path& exe);
/// The whole `tarvion.desktop` text for an executable.
std::string autostart_entry_content(const std::filesystem::path& exe);

/// Makes `autostart/tarvion.desktop` in the configuration directory exist with the
/// current executable (true) or not exist (false). The entry is replaced by a rename,
/// so a link at its name is replaced, never followed. Blocking file work.
Status sync_start_on_login(bool enabled, const AutostartPlaces& places = {});

// ---- administrator-approved set-up ----

/// Where the set-up looks and what it runs; the program uses the defaults, tests move
/// the system paths under scratch roots and catch the relaunch.
struct SetupPlaces {
  dns::Places dns;
  certs::TrustPlaces trust;
  /// nullopt: current_exe_path().
  std::optional<std::filesystem::path> exe_path;
  /// nullopt: /usr/sbin/getcap when present, else /sbin/getcap.
  std::optional<std::filesystem::path> getcap;
  /// Called in place of relaunch_current_process; the set-up then returns the
  /// configuration as it was.
  std::function<void(const std::filesystem::path&)> relaunch;
};

/// The start-up set-up, run on the service thread before any service: finds what the
/// system lacks (port-443 capability, DNS routing, root trust), asks once for approval
/// and runs the privileged installer through pkexec, relaunches when the capability was
/// just granted (the process then ends with status 0), then the user-level steps (DNS
/// flags saved, a WARN line for a global DNS= server of resolved's own, certificate files,
/// trust, and the root in the user's NSS database for Chromium and Chrome, added as the
/// user without approval). Blocks on dialogs and pkexec.
Result<config::AppConfig> prepare_runtime_setup(config::AppConfig config, const std::filesystem::path& config_path,
                                                const std::filesystem::path& data_dir, const SetupPlaces& places = {});

/// The privileged installer behind `system install --yes` (run as root): certificate
/// files, the capability, the trust, ownership of the data directory back to the real
/// user, the DNS routing. Ownership is restored after a failure too; the first error wins.
Status install_system_for_current_exe(const SetupPlaces& places = {});

/// The second phase's DNS step: installs the routing through pkexec and records it.
Status maybe_install_dns(config::AppConfig& config, const std::filesystem::path& config_path,
                         const SetupPlaces& places = {});

/// Starts the executable again with this process's arguments and ends this process with
/// status 0; returns only the error of a failed start.
Report relaunch_current_process(const std::filesystem::path& exe_path);

/// Gives the data directory (recursively) and its parent and grandparent (when inside
/// the user's home) to TARVION_REAL_USER, else SUDO_USER (never root). The data directory
/// must lie inside that home and belong to that user, unless this run created it.
Status restore_sudo_user_data_dir_ownership(const std::filesystem::path& data_dir, bool created_by_this_run = false);

/// `chown -h [-R] user path` when the path exists (a link itself, never its target).
Status chown_path_to_user(const std::filesystem::path& path, const std::string& user, bool recursive);

}  // namespace tarvion::desktop
