#pragma once
// The site cache in the IPFS node's mutable file system (MFS): its layout, the per-site
// metadata file (the site's last resolution) and the JSON forms of its records.
//
// Layout under kCacheRoot, per site directory (the site name with every '/' replaced
// by '_', see ens::cache_base_path):
//   <unix seconds>/                 a snapshot of the site's content root
//   contenthash                     compact JSON of ens::ResolvedContenthashMetadata
//   autoseed                        "true" while the site is followed
//   snapshot-access/<snapshot>.json compact JSON of SnapshotAccessMetadata

#include "ens.hpp"
#include "platform/report.hpp"
#include "platform/task.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarvion::state {
struct AppState;
}

namespace tarvion::cache {

/// The MFS directory that holds every cached site.
inline constexpr std::string_view kCacheRoot = "/tarvion-cache";

/// "<root>/<mapped site>/contenthash".
std::string contenthash_metadata_path(std::string_view site);
/// "<root>/<mapped site>/snapshot-access/<snapshot>.json"; the snapshot name is used as given.
std::string snapshot_access_metadata_path(std::string_view site, std::string_view snapshot);

// ============================================================================
// Records
// ============================================================================

/// When a snapshot was last served: RFC 3339, whole seconds, "+00:00" offset.
struct SnapshotAccessMetadata {
  std::string last_accessed_at;
  friend bool operator==(const SnapshotAccessMetadata&, const SnapshotAccessMetadata&) = default;
};

/// {"last_accessed_at":"..."} without white space; fails only when the text is not UTF-8.
Result<std::string> encode_snapshot_access_metadata(const SnapshotAccessMetadata& record);
/// Reads an object with a required text "last_accessed_at" (other keys ignored); errors
/// name the expected value "struct SnapshotAccessMetadata".
Result<SnapshotAccessMetadata> parse_snapshot_access_metadata(std::string_view text);

/// The content of a site's "contenthash" file as read: the current form, or the older
/// bare target written before resolutions were recorded.
struct StoredContenthashMetadata {
  std::variant<ens::ResolvedContenthashMetadata, ens::ResolvedContenthash> value;

  /// Tries the current form, then the bare one; a JSON document that fits neither is
  /// refused with "data did not match any variant of untagged enum StoredContenthashMetadata".
  static Result<StoredContenthashMetadata> parse(std::string_view text);
  /// The metadata; a bare target reads with resolution "onchain".
  ens::ResolvedContenthashMetadata metadata() const;
};

/// One snapshot of a site in the dashboard's list.
struct CachedVersion {
  std::uint64_t timestamp = 0;
  std::string cid;
  std::string cached_at;
  std::string last_accessed_at;
  std::uint64_t local_size = 0;
  std::uint64_t full_size = 0;
  std::string visit_url;
  friend bool operator==(const CachedVersion&, const CachedVersion&) = default;
};

/// One site in the dashboard's list.
struct CachedDomain {
  std::string domain;
  std::string cached_at;
  std::string last_accessed_at;
  std::uint64_t local_size = 0;
  std::uint64_t full_size = 0;
  bool auto_seeding = false;
  std::optional<ens::ResolvedContenthash> contenthash;
  std::optional<ens::ContenthashResolution> contenthash_resolution;
  std::string visit_url;
  std::vector<CachedVersion> versions;
  friend bool operator==(const CachedDomain&, const CachedDomain&) = default;
};

/// The list records' JSON forms, keys in declaration order; an absent contenthash
/// and resolution are null.
nlohmann::ordered_json to_json(const CachedVersion& version);
nlohmann::ordered_json to_json(const CachedDomain& domain);

// ============================================================================
// The site metadata file
// ============================================================================

/// Replaces the site's "contenthash" file (missing directories are created). Errors:
/// "Failed to encode contenthash metadata", "Failed to write contenthash metadata"
/// (not sent / no reply), "Failed to write contenthash metadata (status {}): {}".
Task<Status> write_contenthash_metadata(const state::AppState& state, std::string site,
                                        ens::ResolvedContenthashMetadata metadata);

/// The site's stored metadata. No metadata when the node cannot be reached or answers
/// with an error status (a missing file); "Failed to parse contenthash metadata" over
/// the reader's message when the file does not parse.
Task<Result<std::optional<ens::ResolvedContenthashMetadata>>> read_contenthash_metadata(
    const state::AppState& state, std::string site);

/// read_contenthash_metadata with every error read as no metadata.
Task<std::optional<ens::ResolvedContenthashMetadata>> load_contenthash_metadata(const state::AppState& state,
                                                                                std::string site);

// ============================================================================
// Listing (declared here so that its callers build against one signature)
// ============================================================================

/// Records that a snapshot has just been served: writes its access record with the
/// current time and returns that time text. Errors: "Failed to encode snapshot access
/// metadata", "Failed to write snapshot access metadata" (not sent / no reply),
/// "Failed to write snapshot access metadata (status {}): {}".
Task<Result<std::string>> touch_snapshot_access(const state::AppState& state, std::string site,
                                                std::string snapshot);
/// touch_snapshot_access reading the time from `clock`.
Task<Result<std::string>> touch_snapshot_access(const state::AppState& state, std::string site,
                                                std::string snapshot, ens::WallClock clock);

/// Every cached site that holds at least one snapshot, in ascending bytewise order of
/// the mapped name, each with its snapshots newest first.
Task<Result<std::vector<CachedDomain>>> list_cached_domains(const state::AppState& state);

}  // namespace tarvion::cache
