#pragma once
// The local certificate authority: its file set under <data dir>/certs, certificate issuing
// and the per-host chain lookup that the TLS server calls on every handshake.

#include "platform/report.hpp"
#include "platform/x509.hpp"

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tarvion::certs {

/// A certificate chain for one host, leaf first, each certificate as DER, with the
/// private key of the leaf as PKCS #8 DER.
struct CertChain {
  std::vector<std::vector<std::uint8_t>> certificates;
  std::vector<std::uint8_t> private_key;
};

/// The file set of the certificate authority. Immutable after construction; shared
/// between threads (every handshake calls get_chain_for_host on its own worker).
class CertManager {
 public:
  /// Joins the set's paths onto base_dir; touches no file.
  explicit CertManager(const std::filesystem::path& base_dir);

  /// The chain and key for a TLS server name as the client sent it; issues a site's
  /// wildcard certificate on its first use. Fails for every host it does not serve.
  tl::expected<CertChain, Report> get_chain_for_host(std::string_view host) const;

  /// The site chain of a base name ("name.eth") under tld ("eth" or "wei"), issuing the
  /// site's wildcard certificate when its file is missing.
  Result<CertChain> load_or_create_wildcard(std::string_view base, std::string_view tld) const;

  /// Sets the modes of the directory, the set's files and the site certificates, best
  /// effort (a permission refusal is a WARN line); the first other error ends the pass.
  Status harden_permissions() const;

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
};

/// The layout version written to the schema file.
inline constexpr std::string_view kCertSchemaVersion = "2";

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
/// (".eth"), writes its key (0600) and then its certificate (0644).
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

}  // namespace tarvion::certs
