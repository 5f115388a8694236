#pragma once
// The DNS responder's port and the systemd-resolved routing of the eth and wei
// domains to it. Plain blocking functions.

#include "platform/report.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tarvion::dns {

/// The responder's port when none is stored, and the first candidate at installation.
inline constexpr std::uint16_t kDefaultDnsPort = 53535;
inline constexpr std::string_view kResolvedDropInDir = "/etc/systemd/resolved.conf.d";
inline constexpr std::string_view kResolvedDropInName = "tarvion.conf";

/// Where the operations read and write. The program always uses the defaults;
/// tests move both into scratch trees.
struct Places {
  /// Prefix of the system paths ("/" for the real system).
  std::filesystem::path system_root = "/";
  /// The data directory; nullopt: config::data_dir() at each use.
  std::optional<std::filesystem::path> data_dir;

  /// kResolvedDropInDir under system_root.
  std::filesystem::path dropin_dir() const;
  /// The drop-in file: kResolvedDropInName in dropin_dir().
  std::filesystem::path dropin_path() const;
};

/// Reads `dns-port` in the data directory: nullopt when there is no file (any failure
/// to query its metadata); else the port, written in decimal with an optional "+"
/// and surrounding white space, 1 to 65535. Errors "Failed to read {path}",
/// "Failed to parse DNS port from {path}" (over the parse error), "DNS port file
/// {path} contains port 0"; a data-directory error is passed on.
Result<std::optional<std::uint16_t>> load_persisted_dns_port(const Places& places = {});

/// Writes the port's digits and a line feed to `dns-port` ("Failed to write {path}").
/// A link at that path is not followed.
Status persist_dns_port(std::uint16_t port, const Places& places = {});

/// Deletes `dns-port`; a missing file is success ("Failed to remove {path}").
/// Does not create the data directory.
Status remove_persisted_dns_port(const Places& places = {});

/// A port the system assigns to a UDP socket bound on 127.0.0.1 (then closed).
/// Errors "Failed to allocate DNS UDP port", "Failed to read allocated DNS UDP port",
/// "Allocated invalid DNS UDP port 0".
Result<std::uint16_t> pick_available_dns_port();

/// The port an installation writes into the drop-in: the stored port when it can be
/// bound on 127.0.0.1 now, else (nothing stored or unreadable) 53535 when it can,
/// else a system-assigned one.
Result<std::uint16_t> selected_dns_port_for_install(const Places& places = {});

/// Whether `systemctl show --property=LoadState --value systemd-resolved.service`
/// succeeds and prints "loaded" (white space trimmed). Failures count as false.
bool systemd_resolved_detected();

/// The drop-in text for the port: "[Resolve]\nDNS=127.0.0.1:{port}\nDomains=~eth ~wei\n".
std::string resolved_dropin_content(std::uint16_t port);

/// Whether a drop-in text routes to the port: valid UTF-8 holding "DNS=127.0.0.1:"
/// followed by the port's digits and "Domains=~eth ~wei", and not "DNSStubListener=no".
/// Substring tests, so a file for port 53535 also passes for 5353.
bool resolved_dropin_valid(std::string_view content, std::uint16_t port);

/// Whether the drop-in file exists, can be read and is valid for the port.
bool systemd_resolver_ok(std::uint16_t port, const Places& places = {});

/// Runs `systemctl restart systemd-resolved` (output inherited) and waits.
/// Error "Failed to restart systemd-resolved" (over the start error, if any).
Status restart_systemd_resolved();

/// The shell line the interactive installation runs as root: create the drop-in
/// directory, printf the drop-in text (line feeds written as "\n") into the file,
/// restart systemd-resolved. Paths that hold shell-special characters are single-quoted.
std::string resolver_install_command(std::uint16_t port, const Places& places = {});

/// Interactive installation for the desktop user: chooses the port, requires
/// systemd-resolved, and unless the drop-in is already valid runs the install line
/// through `pkexec /bin/sh -c`, then checks the drop-in and persists the port.
/// Errors "systemd-resolved not detected", "Failed to run resolver installer",
/// "Resolver install failed", "Resolver install did not create valid config".
Result<bool> ensure_dns_setup(const Places& places = {});

/// The same as root, writing the drop-in itself and restarting systemd-resolved when
/// it is not valid. Errors "systemd-resolved not detected", "Failed to create
/// systemd-resolved config directory", "Failed to write systemd-resolved config",
/// "Resolver install did not create valid config" and the restart's.
Status ensure_dns_setup_noninteractive(const Places& places = {});

/// Removal as root: deletes the drop-in ("Failed to remove {path}"; a missing file is
/// success), restarts systemd-resolved, then removes the port file.
Status uninstall_dns_setup_noninteractive(const Places& places = {});

}  // namespace tarvion::dns
