/*
 * Brings the certificate set under a base directory to a usable state before anything relies on
 * it. check_or_create makes the directory, sets its mode and asks set_is_usable about what is
 * there; a usable set only has its permissions hardened again, while any other is cleared and
 * rebuilt from a new root by create_new_set. The first failing step ends the run, and
 * ensure_local_cert_files puts one common context around its error.
 */
#include "app_setup.hpp"

#include "certs.hpp"
#include "constants.hpp"
#include "platform/fs.hpp"

#include <sys/stat.h>

namespace tarvion::app_setup {
namespace {

Status create_cert_dir(const certs::CertManager& m) {
  return with_context(fs::create_dir_all(m.cert_dir), "Failed to create cert dir");
}

Result<bool> set_is_usable(const certs::CertManager& m) {
  // Any kind of entry counts, a link included: it is tested, never followed.
  for (const auto* path : {&m.intermediate_eth_key, &m.intermediate_eth_cert, &m.intermediate_wei_key,
                           &m.intermediate_wei_cert, &m.ethereum_cert_path, &m.server_key_path, &m.root_cert_path}) {
    struct stat st{};
    // Any lstat failure counts, not just a missing entry, and a single one is enough to have the
    // whole set rebuilt.
    if (::lstat(path->c_str(), &st) != 0) return false;
  }
  // The directory itself must be a directory, not a link to one.
  struct stat st{};
  if (::lstat(m.cert_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return certs::cert_schema_matches(m.schema_version_path);
}

Status create_new_set(const std::filesystem::path& base_dir, const certs::CertManager& m) {
  TRY_VOID(certs::cleanup_cert_files(base_dir));
  // The caller has already made the directory, but the clean-up ran in between, so it is made
  // again before files are written.
  TRY_VOID(create_cert_dir(m));
  TRY_VOID(with_context(certs::set_path_mode(m.cert_dir, 0700), "Failed to secure cert directory permissions"));
  // The same root value goes to both intermediates and the leaf below, so all three belong to one
  // root.
  TRY(auto root, certs::create_root_cert(m.root_cert_path));
  TRY_VOID(certs::create_intermediate(root, m.intermediate_eth_key, m.intermediate_eth_cert,
                                      "Tarvion Intermediate CA (ETH)", ".eth"));
  TRY_VOID(certs::create_intermediate(root, m.intermediate_wei_key, m.intermediate_wei_cert,
                                      "Tarvion Intermediate CA (WEI)", ".wei"));
  TRY_VOID(certs::ensure_server_key(m.server_key_path));
  TRY_VOID(certs::create_leaf_cert_with_signer(
      root, m.server_key_path, m.ethereum_cert_path, std::string(kDashboardHost),
      {std::string(kDashboardHost), std::string(kIpfsHost), fmt::format("*.{}", kIpfsHost)}));
  // Written after the keys and certificates, so a run that stops earlier never gets as far as
  // marking its set as current.
  TRY_VOID(with_context(certs::write_pem_file(m.schema_version_path, certs::kCertSchemaVersion, 0644),
                        "Failed to write cert schema version"));
  return m.harden_permissions();
}

Status check_or_create(const std::filesystem::path& base_dir) {
  const certs::CertManager m(base_dir);
  TRY_VOID(create_cert_dir(m));
  TRY_VOID(with_context(certs::best_effort_set_existing_path_mode(m.cert_dir, 0700),
                        "Failed to secure cert directory permissions"));
  TRY(const bool usable, set_is_usable(m));
  if (usable) return m.harden_permissions();
  return create_new_set(base_dir, m);
}

}  // namespace

Status ensure_local_cert_files(const std::filesystem::path& base_dir) {
  return with_context(check_or_create(base_dir), "Failed to create certificates");
}

}  // namespace tarvion::app_setup
