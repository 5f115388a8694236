// Site snapshots in the IPFS node's MFS: which CID a target names, the newest snapshot
// of a site, making a new dated snapshot only for new content, and pinning.

#include "cache.hpp"
#include "ens.hpp"
#include "ipfs.hpp"
#include "platform/text.hpp"
#include "state.hpp"

#include <fmt/format.h>

#include <utility>

namespace tarvion::ens {

namespace {

/// Name probes made after the first one before a snapshot name is used regardless.
constexpr unsigned kMaxSnapshotNameIncrements = 5;

std::string status_message(std::string_view what, const http::Response& reply) {
  return fmt::format("{} {}", what, text::status_text(reply.status));
}

}  // namespace

// Snapshot names are whole seconds since the Unix epoch, as update_mfs_cache writes them. A name
// that does not parse gives no number, and latest_mfs_entry skips it.
std::optional<std::uint64_t> parse_snapshot_name(std::string_view name) { return text::parse_u64(name); }

// The clock used by the shorter update_mfs_cache overload; the longer one takes any WallClock, so
// a caller can supply the time.
std::chrono::system_clock::time_point system_now() { return std::chrono::system_clock::now(); }

// An ipfs target already holds its CID and needs no request; an ipns name is looked up through the
// node. Like the other coroutines here, it takes its strings by value, so they live in the
// coroutine frame across each co_await, while state is a reference and must outlive the task.
Task<Result<std::string>> snapshot_cid(const state::AppState& state, ResolvedContenthash target) {
  if (target.protocol == ResolvedContenthash::Protocol::ipfs) co_return std::move(target.target);
  co_return co_await resolve_ipns_cid(state, std::move(target.target));
}

Task<Result<std::string>> resolve_ipns_cid(const state::AppState& state, std::string name) {
  auto reply = co_await ipfs::post_node(*state.http_client,
                                        fmt::format("{}/api/v0/name/resolve?arg={}&recursive=true", state.ipfs_api_url,
                                                    ipfs::encode_arg("/ipns/" + name)));
  if (!reply) co_return fail(std::move(reply).error().context("Failed to resolve IPNS target"));
  if (!ipfs::is_success_status(reply->status)) co_return fail(status_message("IPNS resolve failed with status", *reply));
  auto document = ipfs::parse_reply_json(*reply);
  if (!document) co_return fail(std::move(document).error().context("Failed to parse IPNS resolve response"));

  const auto* path = ipfs::string_member(*document, "Path");
  if (!path) co_return fail("IPNS resolve response missing Path");
  constexpr std::string_view kPrefix = "/ipfs/";
  const std::string_view text = *path;
  if (!text.starts_with(kPrefix)) co_return fail("IPNS resolve response missing root CID");
  const auto rest = text.substr(kPrefix.size());
  // Keeps the first path segment: "/ipfs/Root/docs" gives "Root". Without a further slash, find
  // returns npos and substr takes the whole rest. A bare "/ipfs/" leaves nothing and fails below.
  const auto root = rest.substr(0, rest.find('/'));
  if (root.empty()) co_return fail("IPNS resolve response missing root CID");
  co_return std::string(root);
}

Task<Result<std::optional<MfsEntry>>> latest_mfs_entry(const state::AppState& state, std::string dir) {
  auto reply = co_await ipfs::post_node(
      *state.http_client, fmt::format("{}/api/v0/files/ls?arg={}", state.ipfs_api_url, ipfs::encode_arg(dir)));
  if (!reply) co_return fail(std::move(reply).error().context("Failed to list MFS directory"));
  // A refusal by the node, such as for a directory that does not exist yet, means no snapshot
  // rather than an error, so a site's first update can go ahead. A request that fails outright is
  // still an error.
  if (!ipfs::is_success_status(reply->status)) co_return std::nullopt;
  auto document = ipfs::parse_reply_json(*reply);
  if (!document) co_return fail(std::move(document).error().context("Failed to parse MFS ls response"));

  std::optional<MfsEntry> best;
  // Rises only after a successful stat, so an unreadable snapshot does not hide older ones. With
  // names 100, 300, 200 and 300 unreadable, it stays at 100 past 300, and 200 becomes the best.
  std::uint64_t threshold = 0;
  for (const auto& text : cache::mfs_entry_names(*document)) {
    const auto number = parse_snapshot_name(text);  // refuses the empty name too
    // Entries older than the best one found so far cost no stat.
    if (!number || *number < threshold) continue;
    auto cid = co_await mfs_stat_hash(state, dir + "/" + text);
    if (!cid) continue;  // an unreadable snapshot is passed over
    best = MfsEntry{text, std::move(*cid)};
    threshold = *number;
  }
  co_return best;
}

// Here a refusal is an error, unlike in the directory listing; latest_mfs_entry takes any failure
// as a reason to skip the entry.
Task<Result<std::string>> mfs_stat_hash(const state::AppState& state, std::string path) {
  auto reply = co_await ipfs::post_node(
      *state.http_client, fmt::format("{}/api/v0/files/stat?arg={}", state.ipfs_api_url, ipfs::encode_arg(path)));
  if (!reply) co_return fail(std::move(reply).error().context("Failed to stat MFS path"));
  if (!ipfs::is_success_status(reply->status)) co_return fail(status_message("MFS stat failed with status", *reply));
  auto document = ipfs::parse_reply_json(*reply);
  if (!document) co_return fail(std::move(document).error().context("Failed to parse MFS stat response"));
  const auto* hash = ipfs::string_member(*document, "Hash");
  if (!hash) co_return fail("MFS stat missing Hash");
  co_return *hash;
}

// An empty optional means the site has no readable snapshot; an error means the listing itself
// failed.
Task<Result<std::optional<std::string>>> latest_cached_cid(const state::AppState& state, std::string site) {
  CO_TRY(auto newest, co_await latest_mfs_entry(state, cache_base_path(site)));
  if (!newest) co_return std::nullopt;
  co_return std::move(newest->cid);
}

Task<Result<bool>> update_mfs_cache(const state::AppState& state, std::string site, ResolvedContenthash target,
                                    bool touch) {
  co_return co_await update_mfs_cache(state, std::move(site), std::move(target), touch, system_now);
}

// Returns true when a new snapshot was copied and false when the newest one already holds the same
// CID. The target is resolved before MFS is touched, so a failed lookup changes nothing there.
Task<Result<bool>> update_mfs_cache(const state::AppState& state, std::string site, ResolvedContenthash target,
                                    bool touch, WallClock clock) {
  const auto base = cache_base_path(site);
  CO_TRY(auto cid, co_await snapshot_cid(state, std::move(target)));
  CO_TRY(auto newest, co_await latest_mfs_entry(state, base));
  if (newest && newest->cid == cid) {
    // Unchanged content still counts as an access, recorded under the existing snapshot's name.
    if (touch) CO_TRY_VOID(co_await cache::touch_snapshot_access(state, site, newest->name, clock));
    co_return false;
  }

  const auto since_epoch = clock().time_since_epoch();
  // A clock set before 1970 gives a negative count, which the cast below would turn into a huge
  // number.
  if (since_epoch.count() < 0) co_return fail("Failed to get timestamp");
  auto ts = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());

  // A taken name moves the snapshot to the next second, at most five times; the last
  // candidate is used whatever its probe says, and the copy then decides.
  auto candidate = fmt::format("{}/{}", base, ts);
  // A successful stat means the name is taken. With 100 and 101 in use, the probes try 100, 101
  // and 102, and the copy goes to 102.
  for (unsigned increments = 0;; ++increments) {
    auto probe = co_await ipfs::post_node(
        *state.http_client,
        fmt::format("{}/api/v0/files/stat?arg={}", state.ipfs_api_url, ipfs::encode_arg(candidate)));
    // A probe that could not be sent also ends the search; the copy below then reports its own
    // result.
    if (!probe || !ipfs::is_success_status(probe->status)) break;
    if (increments >= kMaxSnapshotNameIncrements) break;
    // ts and candidate must advance together, since ts later names the snapshot for the access
    // record.
    ++ts;
    candidate = fmt::format("{}/{}", base, ts);
  }

  // parents=true lets the node create missing directories, so a site's first snapshot needs no
  // separate step.
  auto copied = co_await ipfs::post_node(
      *state.http_client, fmt::format("{}/api/v0/files/cp?arg={}&arg={}&parents=true", state.ipfs_api_url,
                                      ipfs::encode_arg("/ipfs/" + cid), ipfs::encode_arg(candidate)));
  if (!copied) co_return fail(std::move(copied).error().context("Failed to copy contenthash target into MFS"));
  if (!ipfs::is_success_status(copied->status)) co_return fail(status_message("MFS copy failed with status", *copied));
  // Comes after the copy, so a failed copy leaves no access record for a snapshot that does not
  // exist.
  if (touch) CO_TRY_VOID(co_await cache::touch_snapshot_access(state, site, std::to_string(ts), clock));
  co_return true;
}

Task<Result<std::string>> snapshot_ipfs_path(const state::AppState& state, ResolvedContenthash target) {
  CO_TRY(auto cid, co_await snapshot_cid(state, std::move(target)));
  co_return "/ipfs/" + cid;
}

// Resolves first, so for an ipns target the pin holds the content the name points to now and does
// not follow later changes of the name.
Task<Status> pin_content(const state::AppState& state, ResolvedContenthash target) {
  CO_TRY(auto path, co_await snapshot_ipfs_path(state, std::move(target)));
  auto reply = co_await ipfs::post_node(
      *state.http_client, fmt::format("{}/api/v0/pin/add?arg={}", state.ipfs_api_url, ipfs::encode_arg(path)));
  if (!reply) co_return fail(std::move(reply).error().context("Failed to pin contenthash target"));
  if (!ipfs::is_success_status(reply->status)) co_return fail(status_message("Pin failed with status", *reply));
  co_return Status{};
}

// Wraps the CID as an ipfs target, which snapshot_cid returns as it stands, so no name lookup is
// made.
Task<Status> pin_cid(const state::AppState& state, std::string cid) {
  co_return co_await pin_content(state, ResolvedContenthash::ipfs(std::move(cid)));
}

}  // namespace tarvion::ens
