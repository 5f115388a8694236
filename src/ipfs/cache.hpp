#pragma once
// The site cache in the IPFS node's mutable file system (MFS): its layout, the per-site
// metadata file (the site's last resolution) and the JSON forms of its records.
//
// Layout under kCacheRoot, per site directory (the site name with every '/' replaced
// by '_', see cache_base_path):
//   <unix seconds>/                 a snapshot of the site's content root
//   contenthash                     compact JSON of names::ResolvedContenthashMetadata
//   autoseed                        "true" while the site is followed
//   snapshot-access/<snapshot>.json compact JSON of SnapshotAccessMetadata

#include "names/ens_records.hpp"
#include "platform/report.hpp"
#include "platform/task.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarvion::ipfs {
struct NodeApi;
}

namespace tarvion::ipfs {

/// The MFS directory that holds every cached site.
inline constexpr std::string_view kCacheRoot = "/tarvion-cache";

/// The site's directory in the cache: the cache root, "/", and the name with every '/'
/// replaced by '_'. Nothing else is changed or checked ("" gives the root and "/").
std::string cache_base_path(std::string_view site);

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
  std::variant<names::ResolvedContenthashMetadata, names::ResolvedContenthash> value;

  /// Tries the current form, then the bare one; a JSON document that fits neither is
  /// refused with "data did not match any variant of untagged enum StoredContenthashMetadata".
  static Result<StoredContenthashMetadata> parse(std::string_view text);
  /// The metadata; a bare target reads with resolution "onchain".
  names::ResolvedContenthashMetadata metadata() const;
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
  std::optional<names::ResolvedContenthash> contenthash;
  std::optional<names::ContenthashResolution> contenthash_resolution;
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
Task<Status> write_contenthash_metadata(const ipfs::NodeApi& node, std::string site,
                                        names::ResolvedContenthashMetadata metadata);

/// The site's stored metadata. No metadata when the node cannot be reached or answers
/// with an error status (a missing file); "Failed to parse contenthash metadata" over
/// the reader's message when the file does not parse.
Task<Result<std::optional<names::ResolvedContenthashMetadata>>> read_contenthash_metadata(const ipfs::NodeApi& node,
                                                                                          std::string site);

/// read_contenthash_metadata with every error read as no metadata.
Task<std::optional<names::ResolvedContenthashMetadata>> load_contenthash_metadata(const ipfs::NodeApi& node,
                                                                                  std::string site);

// ============================================================================
// Site snapshots and pinning
// ============================================================================

/// The newest snapshot of a site directory: (name as listed, CID of that snapshot).
struct MfsEntry {
  std::string name;
  std::string cid;
  friend bool operator==(const MfsEntry&, const MfsEntry&) = default;
};

/// The CID to snapshot for a target: an IPFS target unchanged (no node call), an IPNS
/// target resolved through the node.
Task<Result<std::string>> snapshot_cid(const ipfs::NodeApi& node, names::ResolvedContenthash target);
/// The root CID of the path an IPNS name resolves to (recursively).
Task<Result<std::string>> resolve_ipns_cid(const ipfs::NodeApi& node, std::string name);
/// The entry with the greatest numeric name and its CID, from one listing and one stat of
/// that entry alone (its failure is the result); none when the directory holds no numeric
/// name or cannot be listed (a non-2xx reply).
Task<Result<std::optional<MfsEntry>>> latest_mfs_entry(const ipfs::NodeApi& node, std::string dir);
/// The CID ("Hash") of an MFS path.
Task<Result<std::string>> mfs_stat_hash(const ipfs::NodeApi& node, std::string path);
/// The CID of the site's newest snapshot, if it has one.
Task<Result<std::optional<std::string>>> latest_cached_cid(const ipfs::NodeApi& node, std::string site);
/// Makes a snapshot named by the current Unix second unless the newest one already holds
/// the target's content; true when a snapshot was made. With `touch`, the snapshot served
/// (new or newest) gets an access record.
Task<Result<bool>> update_mfs_cache(const ipfs::NodeApi& node, std::string site, names::ResolvedContenthash target,
                                    bool touch);
/// "/ipfs/" followed by the snapshot CID of the target.
Task<Result<std::string>> snapshot_ipfs_path(const ipfs::NodeApi& node, names::ResolvedContenthash target);
/// Pins the target's snapshot path (an IPNS target is resolved again).
Task<Status> pin_content(const ipfs::NodeApi& node, names::ResolvedContenthash target);
/// Pins "/ipfs/<cid>" with exactly one node call.
Task<Status> pin_cid(const ipfs::NodeApi& node, std::string cid);

/// The value of a snapshot directory name: an optional single leading '+', then one or
/// more ASCII digits (leading zeros allowed), fitting in 64 bits unsigned. Every other
/// name ("contenthash", "-5", "4.2", "+", ...) is not a snapshot.
std::optional<std::uint64_t> parse_snapshot_name(std::string_view name);

/// The wall clock that names new snapshots and stamps access records.
using WallClock = std::function<std::chrono::system_clock::time_point()>;
/// std::chrono::system_clock::now().
std::chrono::system_clock::time_point system_now();

/// update_mfs_cache reading the time from `clock`, for the snapshot's name and for the
/// access record. A time before the Unix epoch fails with "Failed to get timestamp".
Task<Result<bool>> update_mfs_cache(const ipfs::NodeApi& node, std::string site, names::ResolvedContenthash target,
                                    bool touch, WallClock clock);

// ============================================================================
// Listing and access records
// ============================================================================

/// The entry names of an MFS directory in the node's order ("Name" texts of "Entries",
/// the empty name included). A directory the node answers with an error status (one
/// that does not exist) lists as empty. Errors: "Failed to list MFS directory" (not
/// sent / no reply), "Failed to parse MFS ls" (not JSON).
Task<Result<std::vector<std::string>>> list_mfs_dir(const ipfs::NodeApi& node, std::string path);

/// The "Name" texts of the "Entries" of a files/ls reply, in the node's order (the
/// empty name included; an entry without a text name is left out).
std::vector<std::string> mfs_entry_names(const nlohmann::json& ls_reply);

/// What the node holds of an MFS path.
struct MfsLocalStat {
  std::string hash;
  /// Bytes held locally: "SizeLocal", "Local", "CumulativeSize" or "Size", the first that
  /// is a size (a JSON integer within 0..2^64-1); 0 when none is.
  std::uint64_t local_size = 0;
  /// Total bytes: "CumulativeSize", "Size" or "SizeLocal", the first that is a size; the
  /// local size when none is.
  std::uint64_t full_size = 0;
  friend bool operator==(const MfsLocalStat&, const MfsLocalStat&) = default;
};

/// files/stat with with-local=true. Errors: "Failed to stat MFS path" (not sent / no
/// reply), "MFS stat failed" (status not 2xx), "Failed to parse MFS stat" (not JSON),
/// "MFS stat missing Hash".
Task<Result<MfsLocalStat>> mfs_stat_with_local(const ipfs::NodeApi& node, std::string path);

/// Every cached site that holds at least one snapshot, in ascending bytewise order of
/// the mapped name, each with its snapshots newest first. Only a failed listing of the
/// root or of a site directory fails the call (with that listing's error); a snapshot
/// whose stat fails is left out and a site whose own stat fails gets its snapshots'
/// summed sizes, each with a WARN line (target "tarvion::cache").
Task<Result<std::vector<CachedDomain>>> list_cached_domains(const ipfs::NodeApi& node);

/// The snapshots of one site directory (`site` is a mapped name), newest first; equal
/// timestamps keep the listing order. Names that are not snapshot names cost no call.
Task<Result<std::vector<CachedVersion>>> list_site_versions(const ipfs::NodeApi& node, std::string site);

/// The access record of one snapshot; none when the node cannot be reached or has no
/// record. Error "Failed to parse snapshot access metadata" when the record does not
/// parse.
Task<Result<std::optional<SnapshotAccessMetadata>>> read_snapshot_access_metadata(const ipfs::NodeApi& node,
                                                                                  std::string site,
                                                                                  std::string snapshot);

/// Whether the site's "autoseed" file holds "true" (surrounding white space ignored).
/// Every failure reads as false.
Task<bool> read_autoseed_flag(const ipfs::NodeApi& node, std::string site);

/// The RFC 3339 text of a snapshot timestamp; "" for times after the year 9999.
std::string snapshot_cached_at(std::uint64_t timestamp);

/// Records that a snapshot has just been served: writes its access record with the
/// current time and returns that time text. Errors: "Failed to encode snapshot access
/// metadata", "Failed to write snapshot access metadata" (not sent / no reply),
/// "Failed to write snapshot access metadata (status {}): {}".
Task<Result<std::string>> touch_snapshot_access(const ipfs::NodeApi& node, std::string site, std::string snapshot);
/// touch_snapshot_access reading the time from `clock`.
Task<Result<std::string>> touch_snapshot_access(const ipfs::NodeApi& node, std::string site, std::string snapshot,
                                                WallClock clock);

// ============================================================================
// Maintenance
// ============================================================================

/// The cache's locally held size as text ("0 B", "1.50 KB", ...), from the first size
/// among "Local", "SizeLocal" and "CumulativeSize" of the root's stat. The reply's
/// status is not examined, so an error reply in JSON (no cache root yet) gives "0 B".
/// Errors: "Failed to stat MFS cache" (not sent / no reply), "Failed to parse MFS stat".
Task<Result<std::string>> total_storage_used(const ipfs::NodeApi& node);

/// A byte count with two decimals and the unit of its power of 1024 ("B" to "TB"); from
/// 1024^5 bytes on it stays in "TB".
std::string format_storage_size(std::uint64_t bytes);

/// Follows (enable) or stops following a site. Following writes the "autoseed" flag and
/// pins the site's newest snapshot, if it has one (that step never fails the call).
/// Stopping removes the flag and unpins nothing; it fails when there is no flag.
/// Errors: "Invalid cache domain" (a mapped name that is empty, "." or "..", before any
/// node call), "Failed to write autoseed flag", "Failed to write autoseed flag (status
/// {}): {}", "Failed to remove autoseed flag".
Task<Status> toggle_autoseed(const ipfs::NodeApi& node, std::string domain, bool enable);

/// Removes a site's directory, or one snapshot of it. Nothing is unpinned. Errors:
/// "Invalid cache domain" (as toggle_autoseed), "Invalid cache version" (a version that
/// is empty or holds anything but ASCII digits), both before any node call; "Failed to
/// remove cache".
Task<Status> clear_cache(const ipfs::NodeApi& node, std::string domain, std::optional<std::string> version);

}  // namespace tarvion::ipfs
