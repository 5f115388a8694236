#pragma once
// The local certificate authority: its file set under <data dir>/certs, certificate issuing
// and the per-host chain lookup that the TLS server calls on every handshake.

#include "platform/report.hpp"

#include <cstdint>
#include <filesystem>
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
};

}  // namespace tarvion::certs
