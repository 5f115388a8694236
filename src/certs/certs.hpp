#pragma once
// The local certificate authority: its file set under <data dir>/certs, certificate issuing
// and the per-host chain lookup that the TLS server calls on every handshake.

#include "platform/report.hpp"
#include "platform/x509.hpp"

#include <sys/types.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvion::certs {

struct TrustPlaces;

/// A certificate chain for one host, leaf first, each certificate as DER, with the
/// private key of the leaf as PKCS #8 DER.
struct CertChain {
  std::vector<std::vector<std::uint8_t>> certificates;
  std::vector<std::uint8_t> private_key;
};

/// How many site certificates are kept and how fast new ones are issued. Every name a
/// browser is sent to costs a certificate, so a page can ask for any number of them.
struct SiteCertLimits {
  /// The most site certificates kept on disk. A new one past it replaces the least
  /// recently used one that is not in use; when every kept one is in use, the new name's
  /// handshake fails.
  std::size_t max_kept = 2000;
  /// New site certificates issued per second, in bursts of up to as many; a handshake
  /// for a new name past it fails (the browser tries again later). Names already
  /// issued never wait for this.
  unsigned issues_per_second = 50;
  /// A certificate served within this time is in use, and never removed.
  std::chrono::seconds in_use_window = std::chrono::minutes(10);
};

struct SiteCertIndex;

/// The file set of the certificate authority. Its paths are fixed at construction; it is
/// shared between threads (every handshake calls get_chain_for_host on its own worker),
/// and copies share the record of the site certificates kept.
class CertManager {
 public:
  /// Joins the set's paths onto base_dir; touches no file.
  explicit CertManager(const std::filesystem::path& base_dir, SiteCertLimits limits = {});

  /// The chain and key for a TLS server name as the client sent it; issues a site's
  /// wildcard certificate on its first use. Fails for every host it does not serve.
  tl::expected<CertChain, Report> get_chain_for_host(std::string_view host) const;

  /// The site chain of a base name ("name.eth") under tld ("eth" or "wei"), issuing the
  /// site's wildcard certificate when its file is missing.
  Result<CertChain> load_or_create_wildcard(std::string_view base, std::string_view tld) const;

  /// Sets the modes of the directory, the set's files and the site certificates, best
  /// effort (a permission refusal is a WARN line); the first other error ends the pass.
  Status harden_permissions() const;

  /// Whether the root certificate of the set is installed both as the system CA copy
  /// named after its fingerprint and in Firefox's policy (its Certificates.Install list).
  Result<bool> is_root_installed(const TrustPlaces& places) const;
  Result<bool> is_root_installed() const;

  /// "CertManager { cert_dir: \"...\", schema_version_path: \"...\", ... }", every field.
  std::string debug() const;

  std::filesystem::path cert_dir;               // 0700
  std::filesystem::path schema_version_path;    // "2", 0644
  std::filesystem::path root_cert_path;         // 0644
  std::filesystem::path intermediate_eth_key;   // 0600
  std::filesystem::path intermediate_eth_cert;  // 0644
  std::filesystem::path intermediate_wei_key;   // 0600
  std::filesystem::path intermediate_wei_cert;  // 0644
  std::filesystem::path server_key_path;        // 0600, the key of every leaf
  std::filesystem::path ethereum_cert_path;     // 0644, the local hosts' leaf

 private:
  /// Which site certificates are on disk and when each was last served.
  std::shared_ptr<SiteCertIndex> sites_;
};

/// The layout version written to the schema file. A set of an earlier version (made with
/// an earlier certificate profile) is replaced whole, with a new root.
inline constexpr std::string_view kCertSchemaVersion = "3";

// ---- file operations (every writer of certificate material uses these) ----

/// Removes <base_dir>/certs with everything in it when it exists; never follows a link
/// (a link is removed, not its target).
Status cleanup_cert_files(const std::filesystem::path& base_dir);
/// False when the file does not exist; else whether its UTF-8 text, trimmed, is "2".
Result<bool> cert_schema_matches(const std::filesystem::path& path);
/// Writes `bytes` as the whole file with exactly `mode`: through a temporary file in the
/// same directory, renamed into place. No link is followed (the directory's last
/// component included).
Status write_pem_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode);
/// Sets the mode of `path` itself; a link is refused, never followed.
Status set_path_mode(const std::filesystem::path& path, mode_t mode);
/// set_path_mode, except that a permission refusal (or a refused link) on an existing
/// path is logged as a WARN and counts as success.
Status best_effort_set_existing_path_mode(const std::filesystem::path& path, mode_t mode);

// ---- issuing ----

/// A CA certificate with its private key, able to sign.
struct Signer {
  x509::Cert cert;
  x509::Key key;
};

/// Advanced once for every serial number drawn in this process.
extern std::atomic<std::uint64_t> SERIAL_COUNTER;

/// A non-zero serial number below 2^63: SHA-1 over the wall-clock nanoseconds (16 bytes
/// LE), the counter value (8 bytes LE), the process id (4 bytes LE) and each label's bytes
/// plus a zero byte; the digest's first 8 bytes big-endian, shifted right by one.
std::uint64_t fresh_serial_number(const std::vector<std::string_view>& labels);
/// The same computation on given inputs.
std::uint64_t serial_number_from(unsigned __int128 unix_nanos, std::uint64_t counter, std::uint32_t pid,
                                 const std::vector<std::string_view>& labels);

/// C=US, ST=Local, L=Local, O=Tarvion, OU=Development, CN=common_name; one attribute per
/// RDN, each a UTF8String.
std::vector<std::pair<int, std::string>> tarvion_distinguished_name(std::string_view common_name);

/// Issues the self-signed root, writes its certificate (0644); the key stays in memory.
Result<Signer> create_root_cert(const std::filesystem::path& cert_path);
/// Issues an intermediate CA under `root` limited to the DNS subtree `permitted_suffix`
/// (".eth"), excluding every IPv4 and IPv6 address, for serverAuth only; writes its key
/// (0600) and then its certificate (0644).
Status create_intermediate(const Signer& root, const std::filesystem::path& key_path,
                           const std::filesystem::path& cert_path, std::string_view common_name,
                           std::string_view permitted_suffix);
/// Keeps an existing server key (its mode reset to 0600) or generates one.
Status ensure_server_key(const std::filesystem::path& key_path);
/// Issues a leaf for the key stored at key_path, signed by `signer`, with the DNS names
/// in order, and writes it to cert_path (0644).
Status create_leaf_cert_with_signer(const Signer& signer, const std::filesystem::path& key_path,
                                    const std::filesystem::path& cert_path, std::string_view common_name,
                                    const std::vector<std::string>& dns_names);
/// Reads a PEM file's PKCS #8 P-256 private key.
Result<x509::Key> load_key_pair(const std::filesystem::path& key_path);

// ---- per-host lookup ----

/// The base name of `host` under tld ("eth"): its last label before the tld, ".", the tld.
Result<std::string> base_domain_pattern(std::string_view host, std::string_view tld);
/// The certificates of a leaf file, then of each chain file in order, and the last PKCS #8
/// key of key_path.
Result<CertChain> load_leaf_chain_with_chain(const std::filesystem::path& leaf_path,
                                             const std::vector<std::filesystem::path>& chain_paths,
                                             const std::filesystem::path& key_path);

// ---- trust stores (system CA directory and Firefox policy) ----

inline constexpr std::string_view kSystemCaDir = "/usr/local/share/ca-certificates";
inline constexpr std::string_view kCaFilePrefix = "tarvion-ca";
inline constexpr std::string_view kFirefoxPolicyDir = "/etc/firefox/policies";
inline constexpr std::string_view kFirefoxPolicyFile = "/etc/firefox/policies/policies.json";
inline constexpr std::string_view kSecurityDeviceName = "Tarvion System Trust";
inline constexpr std::string_view kP11KitTrustModules[] = {
    "/usr/lib/aarch64-linux-gnu/pkcs11/p11-kit-trust.so",
    "/usr/lib/x86_64-linux-gnu/pkcs11/p11-kit-trust.so",
    "/usr/lib/pkcs11/p11-kit-trust.so",
};

/// Where the trust operations read and write. The program uses the defaults; tests move
/// the system paths under a scratch root.
struct TrustPlaces {
  /// Prefix of every system path ("/" for the real system).
  std::filesystem::path system_root = "/";
  /// Directory of the temporary policy file; nullopt: TMPDIR, else /tmp.
  std::optional<std::filesystem::path> temp_dir;
  /// The user's home directory (its `.pki/nssdb`); nullopt: base_dirs::home_dir().
  std::optional<std::filesystem::path> home;
  /// The user's data directory (its `pki/nssdb`); nullopt: base_dirs::data_dir().
  std::optional<std::filesystem::path> user_data_dir;

  std::filesystem::path ca_dir() const;
  std::filesystem::path policy_dir() const;
  std::filesystem::path policy_path() const;
  /// The p11-kit trust module candidates under system_root, in order.
  std::vector<std::filesystem::path> p11kit_candidates() const;
  std::filesystem::path temporary_dir() const;
  /// "<ca_dir>/tarvion-ca-<fingerprint in lower case>.crt".
  std::filesystem::path installed_root_path(std::string_view fingerprint) const;
  /// The user's NSS databases that Chromium-family browsers read, in their order of
  /// preference: `<home>/.pki/nssdb`, `<user data dir>/pki/nssdb`. Fails when neither
  /// directory can be told.
  Result<std::vector<std::filesystem::path>> browser_db_candidates() const;
};

/// `id -u` (by PATH) printed "0". "Failed to determine current user" when it cannot run
/// (with the cause) or exits non-zero (without).
Result<bool> current_user_is_root();

/// Upper-case hex SHA-1 of the certificate in a PEM file: the CERTIFICATE markers
/// removed, line ends dropped, the rest decoded as padded base64.
Result<std::string> cert_fingerprint_sha1(const std::filesystem::path& cert_path);
/// The same over PEM text already read.
Result<std::string> cert_fingerprint_sha1_of_text(std::string_view pem_text);

/// Copies the root into the system CA directory, lists it in Firefox's policy (with the
/// p11-kit trust module as a security device) and refreshes the system store: directly
/// as root, else through one `pkexec /bin/sh -c` line.
Status install_root_linux(const std::filesystem::path& root_cert_path, const TrustPlaces& places = {});
/// Removes our CA copies and policy entries, refreshes the store and deletes the file set
/// under base_dir.
Status uninstall_certs(const std::filesystem::path& base_dir, const TrustPlaces& places = {});
/// Deletes `tarvion-ca-*.crt` in the CA directory (root only; links removed, not followed).
Status remove_tarvion_ca_files(const TrustPlaces& places = {});
/// Runs `update-ca-certificates` (by PATH), output inherited.
Status refresh_linux_ca_store();

// ---- the user's NSS database (Chromium and Google Chrome) ----

/// Our entries' nicknames: this prefix and the root's fingerprint (40 upper-case hex digits).
inline constexpr std::string_view kBrowserDbNicknamePrefix = "Tarvion Local Root CA ";
/// "Tarvion Local Root CA <fingerprint>".
std::string browser_db_nickname(std::string_view fingerprint);
/// Whether a nickname is one of ours: the prefix and exactly 40 upper-case hex digits.
bool is_tarvion_browser_db_nickname(std::string_view nickname);
/// The nicknames and trust flags of `certutil -L` output ("<nickname padded>  C,,").
std::vector<std::pair<std::string, std::string>> parse_certutil_listing(std::string_view text);

/// The database the browsers use: the first candidate that exists as a directory, else
/// the second (to be created).
Result<std::filesystem::path> browser_db_dir(const TrustPlaces& places = {});
/// Whether that database holds the root under its nickname, trusted to issue server
/// certificates ("C" in the SSL trust flags). False when there is no database.
Result<bool> is_root_in_browser_db(const std::filesystem::path& root_cert_path, const TrustPlaces& places = {});
/// Adds the root (trust "C,,") to that database as the calling user, creating the
/// database (`certutil -N --empty-password`) when there is none, then deletes our
/// entries of earlier roots; nothing else in it changes. A database directory must be
/// the user's own. When adding fails, a database created here is removed again.
Status install_root_browser_db(const std::filesystem::path& root_cert_path, const TrustPlaces& places = {});
/// Deletes our entries from every candidate database that exists; creates nothing.
Status remove_root_browser_db(const TrustPlaces& places = {});

/// A policy text as a JSON object ("Failed to parse Firefox policies", "Firefox policies
/// must be a JSON object"); nesting deeper than 128 is refused before parsing.
Result<nlohmann::json> parse_linux_firefox_policy(std::string_view text);
/// The policy with our one Install entry (and the security device when a p11-kit module
/// exists): sorted keys, two-space indentation, no final newline.
Result<std::string> render_linux_firefox_policy_with_tarvion(const std::optional<std::string>& existing,
                                                             const std::filesystem::path& installed_path,
                                                             const TrustPlaces& places = {});
/// The policy without our entries; nullopt: the file is to be deleted.
Result<std::optional<std::string>> render_linux_firefox_policy_without_tarvion(
    const std::optional<std::string>& existing, const TrustPlaces& places = {});
/// "<CA dir>/tarvion-ca-...crt" (the CA directory of `places`).
bool is_tarvion_firefox_certificate_policy_entry(std::string_view entry, const TrustPlaces& places = {});
/// Writes the text to `tarvion-firefox-policies-<pid>-<serial>.json` in the temporary
/// directory, created new (never through a link).
Result<std::filesystem::path> write_linux_firefox_policy_tempfile(std::string_view text,
                                                                  const TrustPlaces& places = {});

/// Single quotes around the text, each ' written as '\''.
std::string shell_quote_str(std::string_view text);
/// shell_quote_str of the path as text (invalid UTF-8 replaced).
std::string shell_quote_path(const std::filesystem::path& path);

}  // namespace tarvion::certs
