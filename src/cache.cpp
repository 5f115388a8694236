#include "cache.hpp"

#include "ipfs.hpp"
#include "platform/json_record.hpp"
#include "platform/text.hpp"
#include "state.hpp"

#include <fmt/format.h>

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
    const auto document = nlohmann::json::parse(text.begin(), text.end());
    (void)document;
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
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
  return ens::ResolvedContenthashMetadata{std::get<ens::ResolvedContenthash>(value),
                                          ens::ContenthashResolution::onchain};
}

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
  out["contenthash"] = domain.contenthash ? ens::to_json(*domain.contenthash) : nlohmann::ordered_json(nullptr);
  out["contenthash_resolution"] =
      domain.contenthash_resolution ? ens::to_json(*domain.contenthash_resolution) : nlohmann::ordered_json(nullptr);
  out["visit_url"] = domain.visit_url;
  auto versions = nlohmann::ordered_json::array();
  for (const auto& version : domain.versions) versions.push_back(to_json(version));
  out["versions"] = std::move(versions);
  return out;
}

Task<Status> write_contenthash_metadata(const state::AppState& state, std::string site,
                                        ens::ResolvedContenthashMetadata metadata) {
  auto encoded = ens::encode_metadata_json(metadata);
  if (!encoded) co_return fail(std::move(encoded).error().context("Failed to encode contenthash metadata"));
  std::vector<http::MultipartPart> parts;
  parts.push_back(ipfs::data_part(std::move(*encoded)));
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
  auto read = co_await read_contenthash_metadata(state, std::move(site));
  if (!read) co_return std::nullopt;
  co_return std::move(*read);
}

Task<Result<std::string>> touch_snapshot_access(const state::AppState& state, std::string site,
                                                std::string snapshot) {
  co_return co_await touch_snapshot_access(state, std::move(site), std::move(snapshot), ens::system_now);
}

Task<Result<std::string>> touch_snapshot_access(const state::AppState& state, std::string site,
                                                std::string snapshot, ens::WallClock clock) {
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

}  // namespace tarvion::cache
