/*
 * Keeps numbered snapshots of IPFS content in the node's MFS, in one directory per site below
 * kCacheRoot, and lists, measures, pins and removes them. A snapshot's name is a decimal number of
 * seconds, and beside the snapshots a site directory can hold a contenthash record, an autoseed
 * flag and a snapshot-access directory of JSON records. An update resolves its target to a CID,
 * compares that with the newest snapshot and copies only when they differ. Listing goes from the
 * root to the sites to their snapshots and joins the side records on the way. Nothing is kept in
 * the process between calls, so what the node answers is the only state.
 */
#include "ipfs/cache.hpp"

#include "config/constants.hpp"
#include "ipfs/ipfs.hpp"
#include "ipfs/mfs.hpp"
#include "platform/json_record.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>

namespace tarvion::ipfs {

// Turns the site into a single path component: "a/b" becomes "<root>/a_b", which is also the
// directory of a site named "a_b". Mapping a name twice changes nothing, so directory names read
// back from the root can be passed in again as sites, as list_cached_domains does.
std::string cache_base_path(std::string_view site) {
  std::string mapped(site);
  std::replace(mapped.begin(), mapped.end(), '/', '_');
  return fmt::format("{}/{}", kCacheRoot, mapped);
}

std::string contenthash_metadata_path(std::string_view site) { return cache_base_path(site) + "/contenthash"; }

// The record sits beside the snapshot and not inside it, because writing into a snapshot would
// change its hash, which update_mfs_cache compares with the target's CID.
std::string snapshot_access_metadata_path(std::string_view site, std::string_view snapshot) {
  return fmt::format("{}/snapshot-access/{}.json", cache_base_path(site), snapshot);
}

Result<std::string> encode_snapshot_access_metadata(const SnapshotAccessMetadata& record) {
  try {
    // dump() throws on a string that is not valid UTF-8; the catch turns that into an ordinary
    // error so that no exception leaves through the calling coroutine.
    return nlohmann::ordered_json{{"last_accessed_at", record.last_accessed_at}}.dump();
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
}

Result<SnapshotAccessMetadata> parse_snapshot_access_metadata(std::string_view text) {
  TRY(auto object, json_record::parse_object(text, "struct SnapshotAccessMetadata", {"last_accessed_at"}));
  TRY(auto at, json_record::required_string(object, "last_accessed_at"));
  return SnapshotAccessMetadata{std::move(at)};
}

// Accepts two stored forms, the full record with a resolution and the bare contenthash. The full
// form is tried first, so a text that both readers accept keeps its resolution.
Result<StoredContenthashMetadata> StoredContenthashMetadata::parse(std::string_view text) {
  TRY_VOID(json_record::check_depth(text));
  // Text that is not JSON at all fails with the parser's own message.
  TRY(const json_record::Node document, json_record::parse_document(text));
  if (auto current = names::read_resolved_contenthash_metadata(document)) {
    return StoredContenthashMetadata{std::move(*current)};
  }
  if (auto bare = names::read_resolved_contenthash(document)) {
    return StoredContenthashMetadata{std::move(*bare)};
  }
  return fail("data did not match any variant of untagged enum StoredContenthashMetadata");
}

// Gives callers one type whichever form was stored: a bare contenthash has no resolution of its
// own and is reported as onchain.
names::ResolvedContenthashMetadata StoredContenthashMetadata::metadata() const {
  if (const auto* current = std::get_if<names::ResolvedContenthashMetadata>(&value)) return *current;
  return names::ResolvedContenthashMetadata{std::get<names::ResolvedContenthash>(value),
                                            names::ContenthashResolution::onchain};
}

nlohmann::ordered_json to_json(const CachedVersion& version) {
  // ordered_json keeps insertion order, so the order of these assignments is the key order of the
  // output.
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
  // An absent contenthash or resolution is written as null, so both keys are present in the output
  // whatever the domain holds.
  out["contenthash"] = domain.contenthash ? names::to_json(*domain.contenthash) : nlohmann::ordered_json(nullptr);
  out["contenthash_resolution"] =
      domain.contenthash_resolution ? names::to_json(*domain.contenthash_resolution) : nlohmann::ordered_json(nullptr);
  out["visit_url"] = domain.visit_url;
  auto versions = nlohmann::ordered_json::array();
  for (const auto& version : domain.versions) versions.push_back(to_json(version));
  out["versions"] = std::move(versions);
  return out;
}

// Encodes before calling the node, so a record that cannot be encoded leaves the stored file as it
// was. As in the other coroutines here, `node` is held by reference across suspension and must
// outlive the task, while the strings are taken by value and live in the coroutine frame.
Task<Status> write_contenthash_metadata(const ipfs::NodeApi& node, std::string site,
                                        names::ResolvedContenthashMetadata metadata) {
  auto encoded = names::encode_metadata_json(metadata);
  if (!encoded) co_return fail(std::move(encoded).error().context("Failed to encode contenthash metadata"));
  co_return co_await ipfs::write(node, contenthash_metadata_path(site), std::move(*encoded),
                                 "Failed to write contenthash metadata");
}

// An unreachable node and a non-2xx status both come back as an empty optional, the same as a site
// without a record. Only a body that was read but cannot be parsed is an error.
Task<Result<std::optional<names::ResolvedContenthashMetadata>>> read_contenthash_metadata(const ipfs::NodeApi& node,
                                                                                          std::string site) {
  auto reply = co_await ipfs::read(node, contenthash_metadata_path(site));
  if (!reply || !text::is_success_status(reply->status)) co_return std::nullopt;
  auto stored = StoredContenthashMetadata::parse(ipfs::reply_text(*reply));
  if (!stored) co_return fail(std::move(stored).error().context("Failed to parse contenthash metadata"));
  co_return stored->metadata();
}

// Goes one step further than read_contenthash_metadata and drops the parse error too, for callers
// to whom the record is optional.
Task<std::optional<names::ResolvedContenthashMetadata>> load_contenthash_metadata(const ipfs::NodeApi& node,
                                                                                  std::string site) {
  auto read = co_await read_contenthash_metadata(node, std::move(site));
  if (!read) co_return std::nullopt;
  co_return std::move(*read);
}

namespace {

constexpr std::string_view kCacheLog = "tarvion::cache";

/// A member of a node reply that counts as a byte size: a JSON integer in 0..2^64-1.
std::optional<std::uint64_t> size_value(const nlohmann::json& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  // The JSON parser stores non-negative integers as unsigned, so a parsed 5 returns here. A value
  // held as signed falls to the next test and passes from 0 upwards; -1, 1.5 and "5" end as no
  // size.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

/// The first of `keys` that holds a size.
template <std::size_t N>
std::optional<std::uint64_t> first_size(const nlohmann::json& object, const std::array<std::string_view, N>& keys) {
  if (!object.is_object()) return std::nullopt;
  for (const auto key : keys) {
    // A size of 0 is a hit and ends the search. A key that is missing or holds something other
    // than a size passes the turn to the next one.
    if (auto size = size_value(object, key)) return size;
  }
  return std::nullopt;
}

/// The follow flag of a site: "<root>/<mapped site>/autoseed".
std::string autoseed_flag_path(std::string_view site) { return cache_base_path(site) + "/autoseed"; }

/// The mapped name of a domain given to a maintenance operation; refused when it names
/// no site directory (the root itself or its parent).
Result<std::string> maintenance_site(std::string_view domain) {
  std::string site(domain);
  // Slashes go first, so "../x" becomes the plain name ".._x". After that only an empty name, "."
  // or ".." as a whole could still point outside a site directory, and the next line refuses
  // exactly those.
  std::replace(site.begin(), site.end(), '/', '_');
  if (site.empty() || site == "." || site == "..") return fail("Invalid cache domain");
  return site;
}

// Checks the characters without computing a number, so leading zeros and any length pass; the
// empty text does not.
bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// A non-2xx status gives an empty list, so a directory that does not exist yet reads as one
// without entries. No reply at all, or a body that is not JSON, is an error.
Task<Result<std::vector<std::string>>> list_mfs_dir(const ipfs::NodeApi& node, std::string path) {
  auto reply = co_await ipfs::ls(node, std::move(path));
  if (!reply) co_return fail(std::move(reply).error().context("Failed to list MFS directory"));
  if (!text::is_success_status(reply->status)) co_return std::vector<std::string>{};
  auto document = ipfs::parse_reply_json(*reply);
  if (!document) co_return fail(std::move(document).error().context("Failed to parse MFS ls"));
  co_return mfs_entry_names(*document);
}

std::vector<std::string> mfs_entry_names(const nlohmann::json& ls_reply) {
  std::vector<std::string> names;
  const auto entries = ls_reply.is_object() ? ls_reply.find("Entries") : ls_reply.end();
  // The end() test has to come first, since the iterator may be dereferenced only when "Entries"
  // was found. A null or otherwise non-array value gives no names. Names keep the node's order, on
  // which latest_mfs_entry relies to settle equal numbers.
  if (entries == ls_reply.end() || !entries->is_array()) return names;
  for (const auto& entry : *entries) {
    if (const auto* name = ipfs::string_member(entry, "Name")) names.push_back(*name);
  }
  return names;
}

Task<Result<MfsLocalStat>> mfs_stat_with_local(const ipfs::NodeApi& node, std::string path) {
  // The order of the keys is the order of preference. SizeLocal 10 with CumulativeSize 100 gives
  // local 10 and full 100; CumulativeSize 100 alone gives 100 for both. A "Local" that holds a
  // boolean is not a size and is passed over.
  static constexpr std::array<std::string_view, 4> kLocalKeys = {"SizeLocal", "Local", "CumulativeSize", "Size"};
  static constexpr std::array<std::string_view, 3> kFullKeys = {"CumulativeSize", "Size", "SizeLocal"};
  auto reply = co_await ipfs::stat(node, std::move(path), true);
  if (!reply) co_return fail(std::move(reply).error().context("Failed to stat MFS path"));
  if (!text::is_success_status(reply->status)) co_return fail("MFS stat failed");
  auto document = ipfs::parse_reply_json(*reply);
  if (!document) co_return fail(std::move(document).error().context("Failed to parse MFS stat"));
  const auto* hash = ipfs::string_member(*document, "Hash");
  if (!hash) co_return fail("MFS stat missing Hash");
  MfsLocalStat stat;
  stat.hash = *hash;
  stat.local_size = first_size(*document, kLocalKeys).value_or(0);
  // The other local keys also appear in kFullKeys, so this fallback matters when "Local" is the
  // only key with a size. Without any size both values are 0, which is not an error, whereas a
  // missing Hash is.
  stat.full_size = first_size(*document, kFullKeys).value_or(stat.local_size);
  co_return stat;
}

std::string snapshot_cached_at(std::uint64_t timestamp) {
  // Numbers above the signed 64-bit maximum would turn negative in the cast below and yield a
  // wrong date. They give an empty text instead, as does a time that the formatter cannot express.
  if (timestamp > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return "";
  return text::format_rfc3339(static_cast<std::int64_t>(timestamp)).value_or("");
}

Task<Result<std::optional<SnapshotAccessMetadata>>> read_snapshot_access_metadata(const ipfs::NodeApi& node,
                                                                                  std::string site,
                                                                                  std::string snapshot) {
  auto reply = co_await ipfs::read(node, snapshot_access_metadata_path(site, snapshot));
  if (!reply || !text::is_success_status(reply->status)) co_return std::nullopt;
  auto record = parse_snapshot_access_metadata(ipfs::reply_text(*reply));
  if (!record) co_return fail(std::move(record).error().context("Failed to parse snapshot access metadata"));
  co_return std::move(*record);
}

// The text is trimmed, so "true" followed by a newline still counts. Other content, a missing file
// and a failed read all mean not followed.
Task<bool> read_autoseed_flag(const ipfs::NodeApi& node, std::string site) {
  auto reply = co_await ipfs::read(node, autoseed_flag_path(site));
  if (!reply || !text::is_success_status(reply->status)) co_return false;
  co_return text::trim(ipfs::reply_text(*reply)) == "true";
}

Task<Result<std::vector<CachedVersion>>> list_site_versions(const ipfs::NodeApi& node, std::string site) {
  const auto dir = cache_base_path(site);
  CO_TRY(auto names, co_await list_mfs_dir(node, dir));
  std::vector<CachedVersion> versions;
  for (const auto& name : names) {
    // Leaves out the side entries such as contenthash, autoseed and snapshot-access, whose names
    // are not numbers.
    const auto timestamp = parse_snapshot_name(name);
    if (!timestamp) continue;
    auto stat = co_await mfs_stat_with_local(node, dir + "/" + name);
    // One snapshot that cannot be measured is logged and left out, and the rest of the list still
    // comes back. A bad access record further down costs less: the snapshot stays, with
    // last_accessed_at empty.
    if (!stat) {
      log::warn(kCacheLog, "Failed to stat cache entry {}/{}: {}", site, name, stat.error());
      continue;
    }
    CachedVersion version;
    version.timestamp = *timestamp;
    version.cid = std::move(stat->hash);
    version.local_size = stat->local_size;
    version.full_size = stat->full_size;
    version.visit_url = fmt::format("https://{}.{}/", version.cid, kIpfsHost);
    version.cached_at = snapshot_cached_at(version.timestamp);
    // Uses the name as listed and not the parsed number, so a snapshot "0200" finds its own record
    // "0200.json".
    auto access = co_await read_snapshot_access_metadata(node, site, name);
    if (!access) {
      log::warn(kCacheLog, "Failed to read snapshot access metadata for {}/{}: {}", site, name, access.error());
    } else if (*access) {
      version.last_accessed_at = std::move((*access)->last_accessed_at);
    }
    versions.push_back(std::move(version));
  }
  // Newest first; list_cached_domains takes front() as the newest snapshot, so this order must
  // hold. Equal numbers keep the order in which the node listed them.
  std::stable_sort(versions.begin(), versions.end(),
                   [](const CachedVersion& a, const CachedVersion& b) { return a.timestamp > b.timestamp; });
  co_return versions;
}

Task<Result<std::vector<CachedDomain>>> list_cached_domains(const ipfs::NodeApi& node) {
  CO_TRY(auto names, co_await list_mfs_dir(node, std::string(kCacheRoot)));
  std::vector<CachedDomain> domains;
  for (auto& name : names) {
    if (name.empty() || name == "." || name == "..") continue;
    // A site whose listing fails ends the whole call with that error, unlike the failed stats
    // below, which are only logged. A site without snapshots, for example one that holds just an
    // autoseed flag, is skipped.
    CO_TRY(auto versions, co_await list_site_versions(node, name));
    if (versions.empty()) continue;

    CachedDomain domain;
    domain.auto_seeding = co_await read_autoseed_flag(node, name);
    // The stat covers the whole site directory with its side records, while the fallback adds up
    // the snapshots alone, so the two ways can give different sizes for the same site.
    auto stat = co_await mfs_stat_with_local(node, cache_base_path(name));
    if (stat) {
      domain.local_size = stat->local_size;
      domain.full_size = stat->full_size;
    } else {
      log::warn(kCacheLog, "Failed to stat cache domain {}: {}", name, stat.error());
      // Sums of sizes that each fit in 64 bits; saturate rather than wrap.
      const auto add = [](std::uint64_t a, std::uint64_t b) {
        // The test is made by subtraction because a + b could already have wrapped: with b = 1 and
        // a at the maximum, a exceeds maximum - 1 and the result stays at the maximum.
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
      // Picks the latest access by comparing text, which follows time only as long as the
      // timestamps share one format and offset. touch_snapshot_access writes them all through the
      // same formatter.
      if (!version.last_accessed_at.empty() && domain.last_accessed_at < version.last_accessed_at) {
        domain.last_accessed_at = version.last_accessed_at;
      }
    }
    if (auto metadata = co_await load_contenthash_metadata(node, name)) {
      domain.contenthash = std::move(metadata->contenthash);
      domain.contenthash_resolution = metadata->resolution;
    }
    // The name and the versions are moved out last because the steps above still read them. What
    // is reported is the mapped directory name, so a site cached as "a/b" appears as "a_b".
    domain.domain = std::move(name);
    domain.versions = std::move(versions);
    domains.push_back(std::move(domain));
  }
  // std::string compares its bytes as unsigned char: bytewise order.
  std::stable_sort(domains.begin(), domains.end(),
                   [](const CachedDomain& a, const CachedDomain& b) { return a.domain < b.domain; });
  co_return domains;
}

Task<Result<std::string>> touch_snapshot_access(const ipfs::NodeApi& node, std::string site, std::string snapshot) {
  co_return co_await touch_snapshot_access(node, std::move(site), std::move(snapshot), system_now);
}

// Returns the same text it wrote, so the caller knows the stored time without reading it back. The
// clock is a parameter so that a caller can supply the time; the shorter overload passes
// system_now. Whether the snapshot exists is not checked.
Task<Result<std::string>> touch_snapshot_access(const ipfs::NodeApi& node, std::string site, std::string snapshot,
                                                WallClock clock) {
  auto now = text::format_rfc3339(clock());
  auto encoded = encode_snapshot_access_metadata(SnapshotAccessMetadata{now});
  if (!encoded) co_return fail(std::move(encoded).error().context("Failed to encode snapshot access metadata"));
  CO_TRY_VOID(co_await ipfs::write(node, snapshot_access_metadata_path(site, snapshot), std::move(*encoded),
                                   "Failed to write snapshot access metadata"));
  co_return now;
}

std::string format_storage_size(std::uint64_t bytes) {
  static constexpr std::array<std::string_view, 5> kUnits = {"B", "KB", "MB", "GB", "TB"};
  // Zero is answered first because its logarithm is minus infinity, which must not be converted to
  // an integer exponent.
  if (bytes == 0) return "0 B";
  const auto x = static_cast<double>(bytes);
  // The exponent as the logarithms give it (1024^5 - 3 already reaches 5); sizes past
  // the table stay in its last unit.
  auto exponent = static_cast<std::size_t>(std::floor(std::log(x) / std::log(1024.0)));
  // Keeps the index inside kUnits. 1536 has exponent 1 and prints "1.50 KB", 1023 stays at 0 as
  // "1023.00 B", and 1024^5 would be 5, is held at 4 and prints "1024.00 TB".
  exponent = std::min(exponent, kUnits.size() - 1);
  const double value = x / std::pow(1024.0, static_cast<double>(exponent));
  return fmt::format("{:.2f} {}", value, kUnits[exponent]);
}

// Measures the whole cache root with one stat, so side records and sites without snapshots count
// too, although list_cached_domains does not show them.
Task<Result<std::string>> total_storage_used(const ipfs::NodeApi& node) {
  static constexpr std::array<std::string_view, 3> kKeys = {"Local", "SizeLocal", "CumulativeSize"};
  auto reply = co_await ipfs::stat(node, std::string(kCacheRoot), true);
  if (!reply) co_return fail(std::move(reply).error().context("Failed to stat MFS cache"));
  // Any reply's body is read: the node's JSON error for a missing root gives "0 B".
  auto document = ipfs::parse_reply_json(*reply);
  if (!document) co_return fail(std::move(document).error().context("Failed to parse MFS stat"));
  co_return format_storage_size(first_size(*document, kKeys).value_or(0));
}

Task<Status> toggle_autoseed(const ipfs::NodeApi& node, std::string domain, bool enable) {
  CO_TRY(auto site, maintenance_site(domain));
  const auto flag_path = autoseed_flag_path(site);
  // Not followed is expressed by the absence of the flag file, so switching off removes it.
  // Nothing is unpinned and the snapshots stay.
  if (!enable) {
    auto reply = co_await ipfs::rm(node, flag_path);
    if (!reply) co_return fail(std::move(reply).error().context("Failed to remove autoseed flag"));
    if (!text::is_success_status(reply->status)) co_return fail("Failed to remove autoseed flag");
    co_return Status{};
  }

  // The directory may exist already; whatever the node answers, the flag write decides.
  (void)co_await ipfs::mkdir(node, cache_base_path(site));
  // The text must remain "true", which is what read_autoseed_flag compares with.
  CO_TRY_VOID(co_await ipfs::write(node, flag_path, "true", "Failed to write autoseed flag"));

  // Seeding starts with the newest snapshot; a failure here leaves the site followed.
  auto newest = co_await latest_cached_cid(node, domain);
  if (newest && *newest) (void)co_await pin_cid(node, std::move(**newest));
  co_return Status{};
}

// Without a version the whole site directory goes, including the autoseed flag and the contenthash
// record; with one, only the entry of that name.
Task<Status> clear_cache(const ipfs::NodeApi& node, std::string domain, std::optional<std::string> version) {
  CO_TRY(auto site, maintenance_site(domain));
  // The version becomes the last path component. An empty one would address the site directory
  // itself, ".." its parent, and "autoseed" a side record, so only digits are let through.
  if (version && !all_digits(*version)) co_return fail("Invalid cache version");
  const auto path = version ? fmt::format("{}/{}/{}", kCacheRoot, site, *version) : cache_base_path(site);
  auto reply = co_await ipfs::rm(node, path, true);
  if (!reply) co_return fail(std::move(reply).error().context("Failed to remove cache"));
  if (!text::is_success_status(reply->status)) co_return fail("Failed to remove cache");
  co_return Status{};
}

// ============================================================================
// Site snapshots and pinning
// ============================================================================

namespace {

/// Name probes made after the first one before a snapshot name is used regardless.
constexpr unsigned kMaxSnapshotNameIncrements = 5;

std::string status_message(std::string_view what, const http::Response& reply) {
  return fmt::format("{} {}", what, text::status_text(reply.status));
}

}  // namespace

// The one rule for which directory entries are snapshots, shared by the listing and the search for
// the newest. "0200" and "200" are different entries with the same number.
std::optional<std::uint64_t> parse_snapshot_name(std::string_view name) { return text::parse_u64(name); }

std::chrono::system_clock::time_point system_now() { return std::chrono::system_clock::now(); }

// An ipfs target already carries its CID and is returned without a node call. Any other target is
// taken as an IPNS name and resolved now.
Task<Result<std::string>> snapshot_cid(const ipfs::NodeApi& node, names::ResolvedContenthash target) {
  if (target.protocol == names::ResolvedContenthash::Protocol::ipfs) co_return std::move(target.target);
  co_return co_await resolve_ipns_cid(node, std::move(target.target));
}

Task<Result<std::string>> resolve_ipns_cid(const ipfs::NodeApi& node, std::string name) {
  auto reply = co_await ipfs::resolve_ipns(node, std::move(name));
  if (!reply) co_return fail(std::move(reply).error().context("Failed to resolve IPNS target"));
  if (!text::is_success_status(reply->status)) {
    co_return fail(status_message("IPNS resolve failed with status", *reply));
  }
  auto document = ipfs::parse_reply_json(*reply);
  if (!document) co_return fail(std::move(document).error().context("Failed to parse IPNS resolve response"));

  const auto* path = ipfs::string_member(*document, "Path");
  if (!path) co_return fail("IPNS resolve response missing Path");
  constexpr std::string_view kPrefix = "/ipfs/";
  const std::string_view text = *path;
  if (!text.starts_with(kPrefix)) co_return fail("IPNS resolve response missing root CID");
  const auto rest = text.substr(kPrefix.size());
  // Keeps the root CID and drops any subpath: "/ipfs/abc/docs" leaves "abc/docs" and then "abc".
  // Without a further slash find gives npos and the whole rest is taken; "/ipfs/" and "/ipfs//x"
  // leave nothing and are refused.
  const auto root = rest.substr(0, rest.find('/'));
  if (root.empty()) co_return fail("IPNS resolve response missing root CID");
  // `root` is a view into the parsed document, which ends with this coroutine, so the result has
  // to be a copy.
  co_return std::string(root);
}

Task<Result<std::optional<MfsEntry>>> latest_mfs_entry(const ipfs::NodeApi& node, std::string dir) {
  auto reply = co_await ipfs::ls(node, dir);
  if (!reply) co_return fail(std::move(reply).error().context("Failed to list MFS directory"));
  // A site without a directory has no newest entry, which lets update_mfs_cache go on to its first
  // copy instead of failing.
  if (!text::is_success_status(reply->status)) co_return std::nullopt;
  auto document = ipfs::parse_reply_json(*reply);
  if (!document) co_return fail(std::move(document).error().context("Failed to parse MFS ls response"));

  // The greatest number wins; of equal numbers ('0200', '200') the one listed later.
  std::optional<std::string> newest;
  std::uint64_t newest_number = 0;
  for (const auto& text : mfs_entry_names(*document)) {
    const auto number = parse_snapshot_name(text);  // refuses the empty name too
    if (!number || (newest && *number < newest_number)) continue;
    // The listed text is kept along with the number because the path needs the exact name. From
    // "100", "contenthash", "0200", "200", "150" the result is "200", and only that one entry is
    // then asked for its hash.
    newest = text;
    newest_number = *number;
  }
  if (!newest) co_return std::nullopt;
  CO_TRY(auto cid, co_await mfs_stat_hash(node, dir + "/" + *newest));
  co_return MfsEntry{std::move(*newest), std::move(cid)};
}

// Needs the hash alone, so unlike mfs_stat_with_local it does not ask for local sizes, and its
// error carries the node's status.
Task<Result<std::string>> mfs_stat_hash(const ipfs::NodeApi& node, std::string path) {
  auto reply = co_await ipfs::stat(node, std::move(path));
  if (!reply) co_return fail(std::move(reply).error().context("Failed to stat MFS path"));
  if (!text::is_success_status(reply->status)) co_return fail(status_message("MFS stat failed with status", *reply));
  auto document = ipfs::parse_reply_json(*reply);
  if (!document) co_return fail(std::move(document).error().context("Failed to parse MFS stat response"));
  const auto* hash = ipfs::string_member(*document, "Hash");
  if (!hash) co_return fail("MFS stat missing Hash");
  co_return *hash;
}

Task<Result<std::optional<std::string>>> latest_cached_cid(const ipfs::NodeApi& node, std::string site) {
  CO_TRY(auto newest, co_await latest_mfs_entry(node, cache_base_path(site)));
  if (!newest) co_return std::nullopt;
  co_return std::move(newest->cid);
}

Task<Result<bool>> update_mfs_cache(const ipfs::NodeApi& node, std::string site, names::ResolvedContenthash target,
                                    bool touch) {
  co_return co_await update_mfs_cache(node, std::move(site), std::move(target), touch, system_now);
}

// Returns true when a new snapshot was copied and false when the newest one already has the CID.
// The target is resolved first, so a failed IPNS lookup leaves the cache untouched. Only the
// newest snapshot is compared, and as text: content that goes from A to B and back to A gets three
// snapshots.
Task<Result<bool>> update_mfs_cache(const ipfs::NodeApi& node, std::string site, names::ResolvedContenthash target,
                                    bool touch, WallClock clock) {
  const auto base = cache_base_path(site);
  CO_TRY(auto cid, co_await snapshot_cid(node, std::move(target)));
  CO_TRY(auto newest, co_await latest_mfs_entry(node, base));
  if (newest && newest->cid == cid) {
    if (touch) CO_TRY_VOID(co_await touch_snapshot_access(node, site, newest->name, clock));
    co_return false;
  }

  const auto since_epoch = clock().time_since_epoch();
  // Tested before the conversion to seconds, which truncates toward zero and would turn half a
  // second before the epoch into 0. A negative count cast to unsigned would become a huge name
  // that stays the newest.
  if (since_epoch.count() < 0) co_return fail("Failed to get timestamp");
  auto ts = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());

  // A taken name moves the snapshot to the next second, at most five times; the last
  // candidate is used whatever its probe says, and the copy then decides.
  auto candidate = fmt::format("{}/{}", base, ts);
  for (unsigned increments = 0;; ++increments) {
    auto probe = co_await ipfs::stat(node, candidate);
    // A probe that fails or gets a non-2xx answer counts as a free name; if the node is really out
    // of reach, the copy below reports it. Starting at 100 with 100 and 101 taken, the loop stops
    // at 102. With 100 to 105 all taken it stops at 105.
    if (!probe || !text::is_success_status(probe->status)) break;
    if (increments >= kMaxSnapshotNameIncrements) break;
    ++ts;
    candidate = fmt::format("{}/{}", base, ts);
  }

  // The new entry has the CID as its hash, and that is what the next update compares with its own
  // target.
  auto copied = co_await ipfs::cp(node, "/ipfs/" + cid, candidate);
  if (!copied) co_return fail(std::move(copied).error().context("Failed to copy contenthash target into MFS"));
  if (!text::is_success_status(copied->status)) co_return fail(status_message("MFS copy failed with status", *copied));
  // `ts` has moved along with `candidate`, so the access record gets the name finally used. The
  // copy is already in place here: a failed write is returned as an error but does not remove the
  // snapshot.
  if (touch) CO_TRY_VOID(co_await touch_snapshot_access(node, site, std::to_string(ts), clock));
  co_return true;
}

Task<Result<std::string>> snapshot_ipfs_path(const ipfs::NodeApi& node, names::ResolvedContenthash target) {
  CO_TRY(auto cid, co_await snapshot_cid(node, std::move(target)));
  co_return "/ipfs/" + cid;
}

// An IPNS target is resolved before pinning, so the pin holds the CID the name had at this moment
// and does not follow later changes of the name.
Task<Status> pin_content(const ipfs::NodeApi& node, names::ResolvedContenthash target) {
  CO_TRY(auto path, co_await snapshot_ipfs_path(node, std::move(target)));
  auto reply = co_await ipfs::pin_add(node, std::move(path));
  if (!reply) co_return fail(std::move(reply).error().context("Failed to pin contenthash target"));
  if (!text::is_success_status(reply->status)) co_return fail(status_message("Pin failed with status", *reply));
  co_return Status{};
}

Task<Status> pin_cid(const ipfs::NodeApi& node, std::string cid) {
  co_return co_await pin_content(node, names::ResolvedContenthash::ipfs(std::move(cid)));
}

}  // namespace tarvion::ipfs
