#pragma once
// Decoders for the beacon API's JSON light-client replies:
//   /eth/v1/beacon/light_client/bootstrap/{block_root}   {"version": ..., "data": {...}}
//   /eth/v1/beacon/light_client/updates                  [{"version": ..., "data": {...}}, ...]
//   /eth/v1/beacon/light_client/finality_update          {"version": ..., "data": {...}}
//   /eth/v1/beacon/light_client/optimistic_update        {"version": ..., "data": {...}}
// Integers are decimal strings, byte fields 0x-prefixed hex of their exact length. The
// `version` names the fork whose container shapes `data` has. Unknown fields are ignored.

#include "light_client/containers.hpp"
#include "platform/report.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <string_view>
#include <vector>

namespace tarvion::light_client::beacon_json {

/// The most updates one updates request may ask for (MAX_REQUEST_LIGHT_CLIENT_UPDATES).
inline constexpr std::size_t kMaxUpdatesPerReply = 128;
/// The most JSON values a reply is read into. A mainnet update is about 600 values (512
/// of them the sync committee's keys), so a full updates reply needs some 80,000.
inline constexpr std::size_t kMaxReplyValues = 256 * 1024;
/// The largest light-client reply read from the consensus endpoint. A mainnet update
/// is about 55 KiB of JSON (25 KiB as SSZ, hex doubles it), 128 of them about 7 MiB.
inline constexpr std::size_t kMaxReplyBytes = 8 * 1024 * 1024;

/// parse_* take the reply body text, *_from_json an already parsed reply.
Result<LightClientBootstrap> parse_bootstrap(std::string_view body, std::size_t sync_committee_size);

Result<std::vector<LightClientUpdate>> parse_updates(std::string_view body, std::size_t sync_committee_size);

Result<LightClientFinalityUpdate> parse_finality_update(std::string_view body, std::size_t sync_committee_size);

Result<LightClientOptimisticUpdate> parse_optimistic_update(std::string_view body, std::size_t sync_committee_size);
Result<LightClientOptimisticUpdate> optimistic_update_from_json(const nlohmann::json& reply,
                                                                std::size_t sync_committee_size);

/// A single light-client header object ({"beacon": ..., "execution": ..., "execution_branch": ...}).
Result<LightClientHeader> parse_header(const nlohmann::json& header, Fork fork);

}  // namespace tarvion::light_client::beacon_json
