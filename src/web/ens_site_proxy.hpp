#pragma once
// The site proxy behind every `.eth` and `.wei` host: resolves the name's contenthash,
// falls back to the site cache (or waits for the light client) while the chain backend
// is unavailable, snapshots what it serves, and streams the content from the local
// IPFS gateway, or answers with a site error page.
//
// Threads: stateless; any number of requests run at once on any runtime thread.

#include "ipfs/ipfs.hpp"
#include "names/ens.hpp"
#include "platform/server.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace tarvion::http {
class PooledClient;
}
namespace tarvion::chain {
class HeliosRuntime;
}

namespace tarvion::web::site_proxy {

/// What the site proxy reads. Copies share every handle.
struct SiteProxyState {
  names::ResolutionState names;
  /// The node of the site cache.
  ipfs::NodeApi node;
  /// The local gateway's port, and its pooled plain-HTTP client (redirects never followed).
  std::uint16_t gateway_port = 0;
  std::shared_ptr<http::PooledClient> gateway_http_client;
  /// Null exactly when the light client was off at start-up.
  std::shared_ptr<chain::HeliosRuntime> helios_runtime;
};

/// What the proxy fetches once a name is resolved or a cached target is chosen.
struct ServeDecision {
  names::ResolvedContenthash target;
  /// Present for a fresh target: the target and how it was resolved.
  std::optional<names::ResolvedContenthashMetadata> metadata;
  /// The target comes from a lookup of this request (not from the cache).
  bool fresh = false;
};

/// The waits of a request; shortened in tests.
struct SiteProxyTimings {
  /// The longest wait for the light client's first sync or restart.
  std::chrono::milliseconds recovery_wait = std::chrono::seconds(15);
  /// Pauses between the attempts of one lookup.
  std::span<const std::chrono::milliseconds> lookup_delays = names::kLookupRetryDelaysMs;
};

/// A found record becomes a fresh serve decision; the other outcomes become their
/// error pages (404 "No contenthash record", 502 "Unsupported contenthash", 502
/// "Invalid contenthash record").
std::variant<ServeDecision, web::Response> contenthash_lookup_outcome(const names::ContenthashLookup& lookup,
                                                                      std::string_view site, std::string_view path,
                                                                      bool prefer_html);

/// The site's stored target, else its newest snapshot's CID as IPFS content; none when
/// nothing is cached.
Task<Result<std::optional<names::ResolvedContenthash>>> latest_cached_contenthash(const ipfs::NodeApi& node,
                                                                                  std::string site);

/// After a lookup failure `failure` with nothing cached: waits (at most
/// `timings.recovery_wait`) for the light client to sync or restart when the failure
/// calls for it, then looks the name up once more. None: no wait was taken, or it ran out.
Task<std::optional<Result<names::ContenthashLookup>>> wait_for_helios_recovery_and_retry_contenthash(
    const SiteProxyState& state, std::string site, const Report& failure, SiteProxyTimings timings = {});

/// Writes the access record of the site's newest snapshot; nothing when it has none.
Task<Status> touch_latest_cached_snapshot(const ipfs::NodeApi& node, std::string site);

/// The whole site request: lookup, fallback, snapshot step, body, gateway, answer.
/// Never fails: every failure is an answer.
Task<web::Response> proxy_request(const SiteProxyState& state, web::Request request, SiteProxyTimings timings = {});

/// The gateway's host label for a CID text: version 1 in base32, or in base36 when
/// base32 is longer than 63 characters; none when the text is not a CID.
std::optional<std::string> gateway_subdomain_label(std::string_view cid_text);

}  // namespace tarvion::web::site_proxy
