/*
 * Turns a light client store into JSON text and back. Writing nests small per-type objects, with
 * 64-bit integers as decimal strings and byte fields as hex. Reading checks the format and the
 * network's genesis validators root first, then parses each header under the fork its slot
 * implies, then the committees, and finally hands all four to LightClientStore::restore. A failure
 * at any step ends the read and comes back under one shared message.
 */
#include "light_client/store_file.hpp"

#include "eth/bytes.hpp"
#include "eth/u256.hpp"
#include "light_client/beacon_json.hpp"
#include "platform/json_record.hpp"
#include "platform/text.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace tarvion::light_client {

namespace {

using nlohmann::json;

// parse_store refuses any other value, so raising this makes existing files unreadable.
constexpr int kFormat = 1;

// parse_store compares the genesis validators root with this function's output, so changing the
// spelling here would make it refuse stores already on disk.
std::string store_hex(std::span<const std::uint8_t> bytes) { return eth::to_hex_data(bytes); }

json beacon_json_of(const BeaconBlockHeader& h) {
  return {{"slot", std::to_string(h.slot)},
          {"proposer_index", std::to_string(h.proposer_index)},
          {"parent_root", store_hex(h.parent_root)},
          {"state_root", store_hex(h.state_root)},
          {"body_root", store_hex(h.body_root)}};
}

json execution_json_of(const ExecutionPayloadHeader& h) {
  eth::Hash32 be{};
  // The header holds the fee little-endian while from_big_endian wants the high byte first. A fee
  // stored as 07 00 ... 00 is reversed to 00 ... 00 07 and written as "7".
  std::reverse_copy(h.base_fee_per_gas.begin(), h.base_fee_per_gas.end(), be.begin());
  return {{"parent_hash", store_hex(h.parent_hash)},
          {"fee_recipient", store_hex(h.fee_recipient)},
          {"state_root", store_hex(h.state_root)},
          {"receipts_root", store_hex(h.receipts_root)},
          {"logs_bloom", store_hex(h.logs_bloom)},
          {"prev_randao", store_hex(h.prev_randao)},
          {"block_number", std::to_string(h.block_number)},
          {"gas_limit", std::to_string(h.gas_limit)},
          {"gas_used", std::to_string(h.gas_used)},
          {"timestamp", std::to_string(h.timestamp)},
          {"extra_data", store_hex(h.extra_data)},
          {"base_fee_per_gas", eth::to_decimal(eth::from_big_endian(be))},
          {"block_hash", store_hex(h.block_hash)},
          {"transactions_root", store_hex(h.transactions_root)},
          {"withdrawals_root", store_hex(h.withdrawals_root)},
          {"blob_gas_used", std::to_string(h.blob_gas_used)},
          {"excess_blob_gas", std::to_string(h.excess_blob_gas)}};
}

json header_json_of(const LightClientHeader& h) {
  json branch = json::array();
  for (const auto& node : h.execution_branch) branch.push_back(store_hex(node));
  return {{"beacon", beacon_json_of(h.beacon)},
          {"execution", execution_json_of(h.execution)},
          {"execution_branch", std::move(branch)}};
}

// An empty committee becomes null, which committee_from reads back as empty only where its caller
// allows it.
json committee_json_of(const SyncCommittee& c) {
  if (c.is_empty()) return nullptr;
  json keys = json::array();
  for (const auto& k : c.pubkeys) keys.push_back(store_hex(k));
  return {{"pubkeys", std::move(keys)}, {"aggregate_pubkey", store_hex(c.aggregate_pubkey)}};
}

// The result points into `o`, which must outlive it. A key holding null counts as present, so
// callers test for null themselves.
Result<const json*> member(const json& o, std::string_view key) {
  if (!o.is_object()) return fail("not a JSON object");
  const auto it = o.find(key);
  if (it == o.end()) return fail(fmt::format("{} is missing", key));
  return &*it;
}

Result<LightClientHeader> header_from(const json& o, std::string_view key, const NetworkConfig& network) {
  TRY(const json* h, member(o, key));
  // Each step confirms the type and the key before indexing, because operator[] on a const JSON
  // object must not be given an absent key.
  const json* beacon = h->is_object() && h->contains("beacon") ? &(*h)["beacon"] : nullptr;
  const json* slot = beacon && beacon->is_object() && beacon->contains("slot") ? &(*beacon)["slot"] : nullptr;
  // Only a decimal string is accepted; a JSON number ends up as "has no slot", like an absent
  // field.
  const auto slot_value = slot && slot->is_string() ? text::parse_u64(slot->get<std::string>()) : std::nullopt;
  if (!slot_value) return fail(fmt::format("{} has no slot", key));
  // The header's fields depend on its fork, so the slot is read ahead of the full parse to find
  // it.
  const Fork fork = network.fork_at_epoch(network.epoch_at_slot(*slot_value));
  return with_context(beacon_json::parse_header(*h, fork), fmt::format("unreadable {}", key));
}

Result<SyncCommittee> committee_from(const json& o, std::string_view key, const NetworkConfig& network, bool optional) {
  TRY(const json* c, member(o, key));
  // `optional` permits a null value, not an absent key: member() has already failed on the latter.
  if (c->is_null() && optional) return SyncCommittee{};
  TRY(const json* keys, member(*c, "pubkeys"));
  // The count must match the network's configured committee size exactly, so a store with a
  // shorter or longer list is refused before any key is decoded.
  if (!keys->is_array() || keys->size() != network.sync_committee_size) {
    return fail(fmt::format("{} does not hold {} keys", key, network.sync_committee_size));
  }
  SyncCommittee out;
  out.pubkeys.reserve(keys->size());
  for (const auto& k : *keys) {
    if (!k.is_string()) return fail(fmt::format("{} holds a key that is not a string", key));
    TRY(auto bytes, eth::decode_hex_fixed<48>(k.get<std::string>()));
    out.pubkeys.push_back(bytes);
  }
  TRY(const json* aggregate, member(*c, "aggregate_pubkey"));
  if (!aggregate->is_string()) return fail(fmt::format("{}.aggregate_pubkey is not a string", key));
  TRY(out.aggregate_pubkey, eth::decode_hex_fixed<48>(aggregate->get<std::string>()));
  return out;
}

}  // namespace

std::string serialize_store(const LightClientStore& store, std::string_view anchor) {
  // parse_store does not read `network` or the top-level `slot`: it tells networks apart by the
  // genesis validators root and takes slots from the headers.
  const json out = {{"format", kFormat},
                    {"network", store.network().name},
                    {"genesis_validators_root", store_hex(store.network().genesis_validators_root)},
                    {"slot", std::to_string(store.finalized_header().beacon.slot)},
                    {"anchor", std::string(anchor)},
                    {"finalized_header", header_json_of(store.finalized_header())},
                    {"optimistic_header", header_json_of(store.optimistic_header())},
                    {"current_sync_committee", committee_json_of(store.current_sync_committee())},
                    {"next_sync_committee", committee_json_of(store.next_sync_committee())}};
  return out.dump();
}

Result<SavedStore> parse_store(std::string_view text, const NetworkConfig& network) {
  // The lambda gives the early returns inside TRY one place to land, so the context below is added
  // to every failure.
  auto read = [&]() -> Result<SavedStore> {
    TRY(const json parsed, json_record::parse_tree(text));
    TRY(const json* format, member(parsed, "format"));
    // Compared as JSON values, so the string "1" does not pass for the number 1.
    if (*format != kFormat) return fail("unknown store format");
    TRY(const json* root, member(parsed, "genesis_validators_root"));
    if (!root->is_string() || *root != store_hex(network.genesis_validators_root)) {
      return fail("the store belongs to another network");
    }
    TRY(const json* anchor, member(parsed, "anchor"));
    if (!anchor->is_string()) return fail("anchor is not a string");
    TRY(auto finalized, header_from(parsed, "finalized_header", network));
    TRY(auto optimistic, header_from(parsed, "optimistic_header", network));
    // The current committee must be there, while the next one may be null, as serialize_store
    // writes it when the store holds none.
    TRY(auto current, committee_from(parsed, "current_sync_committee", network, false));
    TRY(auto next, committee_from(parsed, "next_sync_committee", network, true));
    // Parts that parsed well one by one can still be refused here, so a SavedStore exists only
    // once restore has accepted them together.
    TRY(auto store, LightClientStore::restore(network, finalized, optimistic, current, next));
    return SavedStore{std::move(store), anchor->get<std::string>()};
  };
  return with_context(read(), "Failed to read the stored light client store");
}

}  // namespace tarvion::light_client
