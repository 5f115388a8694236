/*
 * Keeps and reports the site cache by sending requests to the IPFS node's files API; nothing is
 * stored in this process, so each call sees what the node holds at that moment. Calls build a path
 * from the site name, post to the node and turn the reply into a record, a list or a status. The
 * dashboard list is the longest path: list_cached_domains reads the root's names,
 * list_site_versions collects the snapshots of each, and flag, sizes and last resolution are added
 * per site. Reads of optional files treat an unreachable node or an error status as absence, while
 * writes and removals report it. The coroutines hold the state by reference, so it must outlive
 * the tasks.
 */
#include "cache.hpp"

#include "constants.hpp"
#include "ipfs.hpp"
#include "platform/json_record.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"
#include "state.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>

namespace tarvion::cache {

std::string contenthash_metadata_path(std::string_view site) {
  return ens::cache_base_path(site) + "/contenthash";
}

std::string snapshot_access_metadata_path(std::string_view site, std::string_view snapshot) {
  return fmt::format("{}/snapshot-access/{}.json", ens::cache_base_path(site), snapshot);
}

Result<std::string> encode_snapshot_access_metadata(const SnapshotAccessMetadata& record) {
  try {
    return nlohmann::ordered_json{{"last_accessed_at", record.last_accessed_at}}.dump();
  } catch (const nlohmann::json::exception& e) {
    // dump throws on text that is not UTF-8; catching it here turns that into an ordinary error
    // result for the coroutine callers.
    return fail(e.what());
  }
}

Result<SnapshotAccessMetadata> parse_snapshot_access_metadata(std::string_view text) {
  TRY(auto object, json_record::parse_object(text, "struct SnapshotAccessMetadata", {"last_accessed_at"}));
  TRY(auto at, json_record::required_string(object, "last_accessed_at"));
  return SnapshotAccessMetadata{std::move(at)};
}

Result<StoredContenthashMetadata> StoredContenthashMetadata::parse(std::string_view text) {
  // Text that is not JSON at all fails with the parser's own message.
  try {
    // Parsed only for the syntax check and then dropped: the two readers below work from the text
    // again. JSON of the wrong shape passes this point and ends at the last error.
    const auto document = nlohmann::json::parse(text.begin(), text.end());
    (void)document;
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
  // The current form goes first, so a text that fits both forms keeps its recorded resolution
  // instead of being read as a bare target.
  if (auto current = ens::parse_resolved_contenthash_metadata(text)) {
    return StoredContenthashMetadata{std::move(*current)};
  }
  if (auto bare = ens::parse_resolved_contenthash(text)) {
    return StoredContenthashMetadata{std::move(*bare)};
  }
  return fail("data did not match any variant of untagged enum StoredContenthashMetadata");
}

ens::ResolvedContenthashMetadata StoredContenthashMetadata::metadata() const {
  if (const auto* current = std::get_if<ens::ResolvedContenthashMetadata>(&value)) return *current;
  // The variant has two alternatives, so once get_if has found no current form, the bare target is
  // the one held.
  return ens::ResolvedContenthashMetadata{std::get<ens::ResolvedContenthash>(value),
                                          ens::ContenthashResolution::onchain};
}

// ordered_json writes keys in the order they are first assigned, so moving a line here changes the
// output.
nlohmann::ordered_json to_json(const CachedVersion& version) {
  nlohmann::ordered_json out;
  out["timestamp"] = version.timestamp;
  out["cid"] = version.cid;
  out["cached_at"] = version.cached_at;
  out["last_accessed_at"] = version.last_accessed_at;
  out["local_size"] = version.local_size;
  out["full_size"] = version.full_size;
  out["visit_url"] = version.visit_url;
  return out;
}

nlohmann::ordered_json to_json(const CachedDomain& domain) {
  nlohmann::ordered_json out;
  out["domain"] = domain.domain;
  out["cached_at"] = domain.cached_at;
  out["last_accessed_at"] = domain.last_accessed_at;
  out["local_size"] = domain.local_size;
  out["full_size"] = domain.full_size;
  out["auto_seeding"] = domain.auto_seeding;
  // The key is written even without a value, so a reader finds the same set of keys for each site.
  out["contenthash"] = domain.contenthash ? ens::to_json(*domain.contenthash) : nlohmann::ordered_json(nullptr);
  out["contenthash_resolution"] =
      domain.contenthash_resolution ? ens::to_json(*domain.contenthash_resolution) : nlohmann::ordered_json(nullptr);
  out["visit_url"] = domain.visit_url;
  auto versions = nlohmann::ordered_json::array();
  for (const auto& version : domain.versions) versions.push_back(to_json(version));
  out["versions"] = std::move(versions);
  return out;
}

// The strings and the metadata are taken by value because a coroutine keeps its by-value
// parameters in its own frame; a reference to a caller's temporary could dangle after the first
// suspension.
Task<Status> write_contenthash_metadata(const state::AppState& state, std::string site,
                                        ens::ResolvedContenthashMetadata metadata) {
  auto encoded = ens::encode_metadata_json(metadata);
  if (!encoded) co_return fail(std::move(encoded).error().context("Failed to encode contenthash metadata"));
  std::vector<http::MultipartPart> parts;
  parts.push_back(ipfs::data_part(std::move(*encoded)));
  // truncate=true matters when the new record is shorter than the old one: without it the old tail
  // would stay behind the new text and the file would no longer parse.
  CO_TRY_VOID(co_await ipfs::post_node_checked(
      *state.http_client,
      fmt::format("{}/api/v0/files/write?arg={}&create=true&truncate=true&parents=true", state.ipfs_api_url,
                  ipfs::encode_arg(contenthash_metadata_path(site))),
      std::move(parts), "Failed to write contenthash metadata", "Failed to write contenthash metadata"));
  co_return Status{};
}

Task<Result<std::optional<ens::ResolvedContenthashMetadata>>> read_contenthash_metadata(
    const state::AppState& state, std::string site) {
  auto reply = co_await ipfs::post_node(
      *state.http_client,
      fmt::format("{}/api/v0/files/read?arg={}", state.ipfs_api_url, ipfs::encode_arg(contenthash_metadata_path(site))));
  if (!reply || !ipfs::is_success_status(reply->status)) co_return std::nullopt;
  auto stored = StoredContenthashMetadata::parse(ipfs::reply_text(*reply));
  if (!stored) co_return fail(std::move(stored).error().context("Failed to parse contenthash metadata"));
  co_return stored->metadata();
}

Task<std::optional<ens::ResolvedContenthashMetadata>> load_contenthash_metadata(const state::AppState& state,
                                                                                std::string site) {
  // The error is dropped here without a log line, so a caller that must tell a damaged file from a
  // missing one needs read_contenthash_metadata.
  auto read = co_await read_contenthash_metadata(state, std::move(site));
  if (!read) co_return std::nullopt;
  co_return std::move(*read);
}

namespace {

constexpr std::string_view kLogTarget = "tarvion::cache";

/// A member of a node reply that counts as a byte size: a JSON integer in 0..2^64-1.
std::optional<std::uint64_t> size_value(const nlohmann::json& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  // The unsigned test comes first because is_number_integer is also true for unsigned values, and
  // one above 2^63-1 would turn negative when read as int64. A parsed -1 fails both tests, and so
  // does 5.0, which is a floating-point number.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

/// The first of `keys` that holds a size.
template <std::size_t N>
std::optional<std::uint64_t> first_size(const nlohmann::json& object, const std::array<std::string_view, N>& keys) {
  if (!object.is_object()) return std::nullopt;
  for (const auto key : keys) {
    if (auto size = size_value(object, key)) return size;
  }
  return std::nullopt;
}

/// The follow flag of a site: "<root>/<mapped site>/autoseed".
std::string autoseed_flag_path(std::string_view site) { return ens::cache_base_path(site) + "/autoseed"; }

/// The mapped name of a domain given to a maintenance operation; refused when it names
/// no site directory (the root itself or its parent).
Result<std::string> maintenance_site(std::string_view domain) {
  std::string site(domain);
  // Replacing comes before the test, so the result is always a single path part: "a/b" becomes
  // "a_b" and "../x" becomes ".._x". What is left to refuse are the names that would resolve to
  // the root or its parent, which matters because clear_cache removes recursively.
  std::replace(site.begin(), site.end(), '/', '_');
  if (site.empty() || site == "." || site == "..") return fail("Invalid cache domain");
  return site;
}

bool all_digits(std::string_view text) {
  // all_of is true for an empty range, so the empty text has to be ruled out separately.
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

Task<Result<std::vector<std::string>>> list_mfs_dir(const state::AppState& state, std::string path) {
  auto reply = co_await ipfs::post_node(
      *state.http_client, fmt::format("{}/api/v0/files/ls?arg={}", state.ipfs_api_url, ipfs::encode_arg(path)));
  if (!reply) co_return fail(std::move(reply).error().context("Failed to list MFS directory"));
  // An error status reads as an empty directory, so a cache that does not exist yet lists as no
  // sites. Only a failed request or an unreadable body is an error.
  if (!ipfs::is_success_status(reply->status)) co_return std::vector<std::string>{};
  auto document = ipfs::parse_reply_json(*reply);
  if (!document) co_return fail(std::move(document).error().context("Failed to parse MFS ls"));
  co_return mfs_entry_names(*document);
}

std::vector<std::string> mfs_entry_names(const nlohmann::json& ls_reply) {
  std::vector<std::string> names;
  // For a reply that is not an object the iterator is set to end(), so the next line covers that
  // case together with a missing member. An "Entries" of null gives an empty list too.
  const auto entries = ls_reply.is_object() ? ls_reply.find("Entries") : ls_reply.end();
  if (entries == ls_reply.end() || !entries->is_array()) return names;
  for (const auto& entry : *entries) {
    if (const auto* name = ipfs::string_member(entry, "Name")) names.push_back(*name);
  }
  return names;
}

Task<Result<MfsLocalStat>> mfs_stat_with_local(const state::AppState& state, std::string path) {
  // The order of the keys is the preference. {"SizeLocal":40,"CumulativeSize":100} gives 40 local
  // and 100 full; without a local figure both come from "CumulativeSize", so the content counts as
  // wholly local.
  static constexpr std::array<std::string_view, 4> kLocalKeys = {"SizeLocal", "Local", "CumulativeSize", "Size"};
  static constexpr std::array<std::string_view, 3> kFullKeys = {"CumulativeSize", "Size", "SizeLocal"};
  auto reply = co_await ipfs::post_node(
      *state.http_client,
      fmt::format("{}/api/v0/files/stat?arg={}&with-local=true", state.ipfs_api_url, ipfs::encode_arg(path)));
  if (!reply) co_return fail(std::move(reply).error().context("Failed to stat MFS path"));
  if (!ipfs::is_success_status(reply->status)) co_return fail("MFS stat failed");
  auto document = ipfs::parse_reply_json(*reply);
  if (!document) co_return fail(std::move(document).error().context("Failed to parse MFS stat"));
  const auto* hash = ipfs::string_member(*document, "Hash");
  if (!hash) co_return fail("MFS stat missing Hash");
  MfsLocalStat stat;
  stat.hash = *hash;
  stat.local_size = first_size(*document, kLocalKeys).value_or(0);
  // Reached with no full size when the reply has, say, only "Local": 7; the full size is then 7 as
  // well, not 0.
  stat.full_size = first_size(*document, kFullKeys).value_or(stat.local_size);
  co_return stat;
}

std::string snapshot_cached_at(std::uint64_t timestamp) {
  // A larger value would turn negative in the cast below and be shown as a date before 1970. It
  // gets an empty text, as does a time that cannot be formatted.
  if (timestamp > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return "";
  return text::format_rfc3339(static_cast<std::int64_t>(timestamp)).value_or("");
}

Task<Result<std::optional<SnapshotAccessMetadata>>> read_snapshot_access_metadata(const state::AppState& state,
                                                                                  std::string site,
                                                                                  std::string snapshot) {
  auto reply = co_await ipfs::post_node(*state.http_client,
                                        fmt::format("{}/api/v0/files/read?arg={}", state.ipfs_api_url,
                                                    ipfs::encode_arg(snapshot_access_metadata_path(site, snapshot))));
  if (!reply || !ipfs::is_success_status(reply->status)) co_return std::nullopt;
  auto record = parse_snapshot_access_metadata(ipfs::reply_text(*reply));
  if (!record) co_return fail(std::move(record).error().context("Failed to parse snapshot access metadata"));
  co_return std::move(*record);
}

Task<bool> read_autoseed_flag(const state::AppState& state, std::string site) {
  auto reply = co_await ipfs::post_node(*state.http_client,
                                        fmt::format("{}/api/v0/files/read?arg={}", state.ipfs_api_url,
                                                    ipfs::encode_arg(autoseed_flag_path(site))));
  if (!reply || !ipfs::is_success_status(reply->status)) co_return false;
  // Only the word "true" turns following on; any other content, like a missing file, reads as off.
  co_return text::trim(ipfs::reply_text(*reply)) == "true";
}

Task<Result<std::vector<CachedVersion>>> list_site_versions(const state::AppState& state, std::string site) {
  const auto dir = ens::cache_base_path(site);
  CO_TRY(auto names, co_await list_mfs_dir(state, dir));
  std::vector<CachedVersion> versions;
  for (const auto& name : names) {
    const auto timestamp = ens::parse_snapshot_name(name);
    // The site directory also holds the metadata files, so names that do not parse as a snapshot
    // are expected here and skipped without a log line.
    if (!timestamp) continue;
    auto stat = co_await mfs_stat_with_local(state, dir + "/" + name);
    // One snapshot that cannot be read is left out and logged, and the rest of the site is still
    // listed.
    if (!stat) {
      log::warn(kLogTarget, "Failed to stat cache entry {}/{}: {}", site, name, stat.error());
      continue;
    }
    CachedVersion version;
    version.timestamp = *timestamp;
    version.cid = std::move(stat->hash);
    version.local_size = stat->local_size;
    version.full_size = stat->full_size;
    // Built from version.cid, so it must follow the assignment above; stat->hash has been moved
    // from by now.
    version.visit_url = fmt::format("https://{}.{}/", version.cid, kIpfsHost);
    version.cached_at = snapshot_cached_at(version.timestamp);
    auto access = co_await read_snapshot_access_metadata(state, site, name);
    // Three outcomes: a damaged record is logged, a missing one is passed over silently, and a
    // good one fills the time. The snapshot is listed in each case, with an empty time in the
    // first two.
    if (!access) {
      log::warn(kLogTarget, "Failed to read snapshot access metadata for {}/{}: {}", site, name, access.error());
    } else if (*access) {
      version.last_accessed_at = std::move((*access)->last_accessed_at);
    }
    versions.push_back(std::move(version));
  }
  // Newest first is relied on by list_cached_domains, which takes the front element as the site's
  // latest snapshot.
  std::stable_sort(versions.begin(), versions.end(),
                   [](const CachedVersion& a, const CachedVersion& b) { return a.timestamp > b.timestamp; });
  co_return versions;
}

Task<Result<std::vector<CachedDomain>>> list_cached_domains(const state::AppState& state) {
  CO_TRY(auto names, co_await list_mfs_dir(state, std::string(kCacheRoot)));
  std::vector<CachedDomain> domains;
  for (auto& name : names) {
    if (name.empty() || name == "." || name == "..") continue;
    // Unlike a failed stat, a failed directory listing for one site ends the whole call with that
    // error.
    CO_TRY(auto versions, co_await list_site_versions(state, name));
    // Besides leaving out sites without snapshots, this makes the calls to versions.front() below
    // valid.
    if (versions.empty()) continue;

    CachedDomain domain;
    domain.auto_seeding = co_await read_autoseed_flag(state, name);
    // The stat covers the whole site directory, so its sizes are not simply the sum over the
    // snapshots; that sum only stands in when the stat fails.
    auto stat = co_await mfs_stat_with_local(state, ens::cache_base_path(name));
    if (stat) {
      domain.local_size = stat->local_size;
      domain.full_size = stat->full_size;
    } else {
      log::warn(kLogTarget, "Failed to stat cache domain {}: {}", name, stat.error());
      // Sums of sizes that each fit in 64 bits; saturate rather than wrap.
      const auto add = [](std::uint64_t a, std::uint64_t b) {
        // The test is made before adding, because the sum itself would wrap. With b = 5 and a
        // three below the maximum, a is greater than the maximum minus 5, so the result is the
        // maximum.
        return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
      };
      for (const auto& version : versions) {
        domain.local_size = add(domain.local_size, version.local_size);
        domain.full_size = add(domain.full_size, version.full_size);
      }
    }
    domain.cached_at = versions.front().cached_at;
    domain.visit_url = versions.front().visit_url;
    for (const auto& version : versions) {
      // Comparing as text finds the later time because the records that touch_snapshot_access
      // writes share one layout and offset, with the largest unit first: "2024-01-02..." sorts
      // after "2024-01-01...".
      if (!version.last_accessed_at.empty() && domain.last_accessed_at < version.last_accessed_at) {
        domain.last_accessed_at = version.last_accessed_at;
      }
    }
    if (auto metadata = co_await load_contenthash_metadata(state, name)) {
      domain.contenthash = std::move(metadata->contenthash);
      domain.contenthash_resolution = metadata->resolution;
    }
    // Moved only now, since the calls and the log line above still need the name.
    domain.domain = std::move(name);
    domain.versions = std::move(versions);
    domains.push_back(std::move(domain));
  }
  // std::string compares its bytes as unsigned char: bytewise order.
  std::stable_sort(domains.begin(), domains.end(),
                   [](const CachedDomain& a, const CachedDomain& b) { return a.domain < b.domain; });
  co_return domains;
}

Task<Result<std::string>> touch_snapshot_access(const state::AppState& state, std::string site,
                                                std::string snapshot) {
  co_return co_await touch_snapshot_access(state, std::move(site), std::move(snapshot), ens::system_now);
}

Task<Result<std::string>> touch_snapshot_access(const state::AppState& state, std::string site,
                                                std::string snapshot, ens::WallClock clock) {
  // The same text is stored and returned, so the caller's value matches the file without reading
  // it back.
  auto now = text::format_rfc3339(clock());
  auto encoded = encode_snapshot_access_metadata(SnapshotAccessMetadata{now});
  if (!encoded) co_return fail(std::move(encoded).error().context("Failed to encode snapshot access metadata"));
  std::vector<http::MultipartPart> parts;
  parts.push_back(ipfs::data_part(std::move(*encoded)));
  CO_TRY_VOID(co_await ipfs::post_node_checked(
      *state.http_client,
      fmt::format("{}/api/v0/files/write?arg={}&create=true&truncate=true&parents=true", state.ipfs_api_url,
                  ipfs::encode_arg(snapshot_access_metadata_path(site, snapshot))),
      std::move(parts), "Failed to write snapshot access metadata", "Failed to write snapshot access metadata"));
  co_return now;
}

std::string format_storage_size(std::uint64_t bytes) {
  static constexpr std::array<std::string_view, 5> kUnits = {"B", "KB", "MB", "GB", "TB"};
  // Zero has no finite logarithm, and converting the resulting negative infinity to an integer
  // would be undefined.
  if (bytes == 0) return "0 B";
  const auto x = static_cast<double>(bytes);
  // The exponent as the logarithms give it (1024^5 - 3 already reaches 5); sizes past
  // the table stay in its last unit.
  auto exponent = static_cast<std::size_t>(std::floor(std::log(x) / std::log(1024.0)));
  // Without the cap the index would run past kUnits: 1024^6 bytes stays at exponent 4 and prints
  // as "1048576.00 TB".
  exponent = std::min(exponent, kUnits.size() - 1);
  const double value = x / std::pow(1024.0, static_cast<double>(exponent));
  return fmt::format("{:.2f} {}", value, kUnits[exponent]);
}

Task<Result<std::string>> total_storage_used(const state::AppState& state) {
  // "Local" is asked first here, unlike in mfs_stat_with_local, so a reply with integers in both
  // local members can give different figures in the two places.
  static constexpr std::array<std::string_view, 3> kKeys = {"Local", "SizeLocal", "CumulativeSize"};
  auto reply = co_await ipfs::post_node(*state.http_client,
                                        fmt::format("{}/api/v0/files/stat?arg={}&with-local=true", state.ipfs_api_url,
                                                    ipfs::encode_arg(kCacheRoot)));
  if (!reply) co_return fail(std::move(reply).error().context("Failed to stat MFS cache"));
  // Any reply's body is read: the node's JSON error for a missing root gives "0 B".
  auto document = ipfs::parse_reply_json(*reply);
  if (!document) co_return fail(std::move(document).error().context("Failed to parse MFS stat"));
  co_return format_storage_size(first_size(*document, kKeys).value_or(0));
}

Task<Status> toggle_autoseed(const state::AppState& state, std::string domain, bool enable) {
  // The mapped name is used for the flag path, so "a/b" and "a_b" share one flag.
  CO_TRY(auto site, maintenance_site(domain));
  const auto flag_path = autoseed_flag_path(site);
  if (!enable) {
    auto reply = co_await ipfs::post_node(
        *state.http_client, fmt::format("{}/api/v0/files/rm?arg={}", state.ipfs_api_url, ipfs::encode_arg(flag_path)));
    if (!reply) co_return fail(std::move(reply).error().context("Failed to remove autoseed flag"));
    // Any error status is reported, so turning following off succeeds only when the node confirms
    // the removal. Pins are not touched on this path.
    if (!ipfs::is_success_status(reply->status)) co_return fail("Failed to remove autoseed flag");
    co_return Status{};
  }

  // The directory may exist already; whatever the node answers, the flag write decides.
  (void)co_await ipfs::post_node(*state.http_client, fmt::format("{}/api/v0/files/mkdir?arg={}&parents=true",
                                                                 state.ipfs_api_url, ipfs::encode_arg(ens::cache_base_path(site))));
  std::vector<http::MultipartPart> parts;
  parts.push_back(ipfs::data_part("true"));
  CO_TRY_VOID(co_await ipfs::post_node_checked(
      *state.http_client,
      fmt::format("{}/api/v0/files/write?arg={}&create=true&truncate=true&parents=true", state.ipfs_api_url,
                  ipfs::encode_arg(flag_path)),
      std::move(parts), "Failed to write autoseed flag", "Failed to write autoseed flag"));

  // Seeding starts with the newest snapshot; a failure here leaves the site followed.
  auto newest = co_await ens::latest_cached_cid(state, domain);
  // Two tests for two layers: the lookup succeeded, and it found a snapshot. A site followed
  // before its first snapshot simply has nothing to pin yet.
  if (newest && *newest) (void)co_await ens::pin_cid(state, std::move(**newest));
  co_return Status{};
}

Task<Status> clear_cache(const state::AppState& state, std::string domain, std::optional<std::string> version) {
  CO_TRY(auto site, maintenance_site(domain));
  // Digits alone keep the version to one path part below the site, so "../x" cannot lead
  // elsewhere. An empty version is refused too; otherwise the path would end at the site directory
  // and remove everything in it.
  if (version && !all_digits(*version)) co_return fail("Invalid cache version");
  // "a/b" with version "1700000000" gives "/tarvion-cache/a_b/1700000000", which removes that
  // snapshot alone. Without a version the site directory goes as a whole, including its stored
  // resolution, follow flag and access records.
  const auto path = version ? fmt::format("{}/{}/{}", kCacheRoot, site, *version) : ens::cache_base_path(site);
  auto reply = co_await ipfs::post_node(
      *state.http_client,
      fmt::format("{}/api/v0/files/rm?arg={}&recursive=true&force=true", state.ipfs_api_url, ipfs::encode_arg(path)));
  if (!reply) co_return fail(std::move(reply).error().context("Failed to remove cache"));
  if (!ipfs::is_success_status(reply->status)) co_return fail("Failed to remove cache");
  co_return Status{};
}

}  // namespace tarvion::cache
