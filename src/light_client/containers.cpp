/*
 * Turns the SSZ bytes of beacon light-client messages into structs and computes the Merkle roots
 * of those structs. Each public decoder first rejects unsupported forks and, where it applies,
 * committee sizes, then works out the length of the fixed part. It reads that part front to back
 * with a Reader and cuts the variable parts out by the offsets met on the way. Nested headers go
 * through the same helpers, down to the execution payload header. The fork picks branch depths and
 * payload layout, so decoding and hashing must be given the same one. No state is shared;
 * signatures and Merkle branches are only carried here, not checked.
 */
#include "light_client/containers.hpp"

#include "platform/text.hpp"

#include <algorithm>
#include <bit>

namespace tarvion::light_client {

namespace {

// Indexed by the numeric value of Fork, in both directions, so the order must match the enum and a
// new fork needs its name at the matching position.
constexpr std::array<std::string_view, 7> kForkNames = {"phase0", "altair",  "bellatrix", "capella",
                                                        "deneb",  "electra", "fulu"};

// Two 8-byte integers and three 32-byte roots: 16 + 96 = 112.
constexpr std::size_t kBeaconBlockHeaderSize = 112;
// Counts the 4-byte offset of the extra data but not the extra data itself, which follows the
// fixed part.
constexpr std::size_t kCapellaPayloadFixedSize = 568;
// The Capella layout plus two 8-byte blob gas fields: 568 + 16 = 584.
constexpr std::size_t kDenebPayloadFixedSize = 584;
// The 4 is the offset of the execution payload header, the one variable-size field of the
// container.
constexpr std::size_t kLightClientHeaderFixedSize = kBeaconBlockHeaderSize + 4 + 32 * kExecutionBranchDepth;
// Built on the larger Deneb payload, so for Capella the bound is 16 bytes loose; the payload
// decoder still applies its own limit to the extra data.
constexpr std::size_t kMaxLightClientHeaderSize =
    kLightClientHeaderFixedSize + kDenebPayloadFixedSize + kMaxExtraDataBytes;

// Relies on Fork values rising in release order; Electra and Fulu keep the Deneb payload header
// layout.
bool has_blob_fields(Fork fork) { return fork >= Fork::Deneb; }

// Left-aligns a short byte vector in a 32-byte leaf with zeros after it, as SSZ requires: a
// 20-byte address fills bytes 0 to 19 and leaves 20 to 31 zero.
template <std::size_t N>
Bytes32 chunk_of(const std::array<std::uint8_t, N>& bytes) {
  static_assert(N <= 32);
  Bytes32 out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

Root root_of_nodes(std::span<const Bytes32> nodes) { return ssz::merkleize(nodes); }

// A 48-byte key spans two 32-byte chunks, so it must be hashed to one root before it can serve as
// a leaf.
Root root_of_pubkey(const BlsPublicKey& key) { return ssz::merkleize_bytes(key); }

// The members' keys plus one aggregate key, 48 bytes each: 512 members give 48 * 513 = 24624.
std::size_t committee_bytes(std::size_t size) { return 48 * (size + 1); }
// One bit for each member, then a 96-byte signature: 512 members give 64 + 96 = 160. The division
// is exact only because check_committee_size demands a multiple of 8.
std::size_t aggregate_bytes(std::size_t size) { return size / 8 + 96; }

// Must run before the size is used for lengths or allocations. A multiple of 8 means the
// participation bits fill whole bytes, and the cap of 65536 bounds the memory for keys.
Status check_committee_size(std::size_t size) {
  if (size == 0 || size % 8 != 0 || size > 1 << 16) {
    return fail(fmt::format("unsupported sync committee size {}", size));
  }
  return {};
}

// Checked before any field is read, so no allocation is sized from a short input.
Status check_min_size(std::span<const std::uint8_t> data, std::size_t fixed) {
  if (data.size() < fixed) {
    return fail(fmt::format("truncated SSZ input: {} bytes, the fixed part alone is {}", data.size(), fixed));
  }
  return {};
}

// For containers of fixed size only: with no offsets to split by, nothing else would notice extra
// bytes at the end.
Status check_consumed(const ssz::Reader& r, std::string_view what) {
  if (r.remaining() != 0) return fail(fmt::format("{} has {} trailing bytes", what, r.remaining()));
  return {};
}

// Allocates all the keys up front, so callers check the size and the minimum input length first.
Result<SyncCommittee> read_sync_committee(ssz::Reader& r, std::size_t size) {
  SyncCommittee c;
  c.pubkeys.resize(size);
  for (auto& key : c.pubkeys) TRY_VOID(r.bytes(key, "sync committee public key"));
  TRY_VOID(r.bytes(c.aggregate_pubkey, "sync committee aggregate public key"));
  return c;
}

Result<SyncAggregate> read_sync_aggregate(ssz::Reader& r, std::size_t size) {
  SyncAggregate a;
  a.sync_committee_bits.resize(size / 8);
  TRY_VOID(r.bytes(a.sync_committee_bits, "sync committee bits"));
  TRY_VOID(r.bytes(a.sync_committee_signature, "sync committee signature"));
  return a;
}

Result<BeaconBlockHeader> read_beacon_block_header(ssz::Reader& r) {
  BeaconBlockHeader h;
  TRY(h.slot, r.u64("beacon header slot"));
  TRY(h.proposer_index, r.u64("beacon header proposer index"));
  TRY_VOID(r.bytes(h.parent_root, "beacon header parent root"));
  TRY_VOID(r.bytes(h.state_root, "beacon header state root"));
  TRY_VOID(r.bytes(h.body_root, "beacon header body root"));
  return h;
}

// Expects a span that starts at the payload header and ends with it, because the extra data offset
// counts from the span's start. Fields are read in wire order, which must not change; the blob
// fields are read only from Deneb on and otherwise keep their initial values.
Result<ExecutionPayloadHeader> decode_execution_payload_header(std::span<const std::uint8_t> data, Fork fork) {
  const std::size_t fixed = has_blob_fields(fork) ? kDenebPayloadFixedSize : kCapellaPayloadFixedSize;
  ssz::Reader r(data);
  ExecutionPayloadHeader h;
  TRY_VOID(r.bytes(h.parent_hash, "execution parent hash"));
  TRY_VOID(r.bytes(h.fee_recipient, "execution fee recipient"));
  TRY_VOID(r.bytes(h.state_root, "execution state root"));
  TRY_VOID(r.bytes(h.receipts_root, "execution receipts root"));
  TRY_VOID(r.bytes(h.logs_bloom, "execution logs bloom"));
  TRY_VOID(r.bytes(h.prev_randao, "execution prev randao"));
  TRY(h.block_number, r.u64("execution block number"));
  TRY(h.gas_limit, r.u64("execution gas limit"));
  TRY(h.gas_used, r.u64("execution gas used"));
  TRY(h.timestamp, r.u64("execution timestamp"));
  // Only the offset sits here among the fixed fields; the bytes it points to are copied after the
  // fixed part has been read.
  TRY(const std::uint32_t extra_offset, r.u32("execution extra data offset"));
  TRY_VOID(r.bytes(h.base_fee_per_gas, "execution base fee"));
  TRY_VOID(r.bytes(h.block_hash, "execution block hash"));
  TRY_VOID(r.bytes(h.transactions_root, "execution transactions root"));
  TRY_VOID(r.bytes(h.withdrawals_root, "execution withdrawals root"));
  if (has_blob_fields(fork)) {
    TRY(h.blob_gas_used, r.u64("execution blob gas used"));
    TRY(h.excess_blob_gas, r.u64("execution excess blob gas"));
  }
  const std::uint32_t offsets[] = {extra_offset};
  // Needs the fixed size of this very fork: with 568 in place of 584, the blob gas fields would
  // fall into the extra data's range.
  TRY(const auto parts, ssz::split_variable_parts(offsets, fixed, data.size()));
  const auto [begin, end] = parts[0];
  if (end - begin > kMaxExtraDataBytes) {
    return fail(fmt::format("execution extra data of {} bytes exceeds {}", end - begin, kMaxExtraDataBytes));
  }
  h.extra_data.assign(data.begin() + static_cast<std::ptrdiff_t>(begin),
                      data.begin() + static_cast<std::ptrdiff_t>(end));
  return h;
}

// A light-client header inside a container: the caller passes the header's bytes.
Result<LightClientHeader> read_light_client_header(std::span<const std::uint8_t> data, Fork fork) {
  // Bounds the input before any parsing; the largest valid header is one with a Deneb payload and
  // full extra data.
  if (data.size() > kMaxLightClientHeaderSize) {
    return fail(fmt::format("light client header of {} bytes exceeds {}", data.size(), kMaxLightClientHeaderSize));
  }
  ssz::Reader r(data);
  LightClientHeader h;
  TRY(h.beacon, read_beacon_block_header(r));
  TRY(const std::uint32_t exec_offset, r.u32("execution payload header offset"));
  for (auto& node : h.execution_branch) TRY_VOID(r.bytes(node, "execution branch"));
  const std::uint32_t offsets[] = {exec_offset};
  TRY(const auto parts, ssz::split_variable_parts(offsets, kLightClientHeaderFixedSize, data.size()));
  // The payload gets its own subspan so that its inner offset is counted from its own first byte,
  // not from the header's.
  TRY(h.execution,
      decode_execution_payload_header(data.subspan(parts[0].first, parts[0].second - parts[0].first), fork));
  return h;
}

std::span<const std::uint8_t> part(std::span<const std::uint8_t> data, std::pair<std::size_t, std::size_t> p) {
  return data.subspan(p.first, p.second - p.first);
}

}  // namespace

std::string_view fork_name(Fork fork) { return kForkNames[static_cast<std::size_t>(fork)]; }

// Ignores ASCII case, so "Deneb" and "deneb" both match; an unknown name gives nullopt rather than
// an error.
std::optional<Fork> fork_from_name(std::string_view name) {
  const std::string lower = text::ascii_lower(name);
  for (std::size_t i = 0; i < kForkNames.size(); ++i) {
    if (kForkNames[i] == lower) return static_cast<Fork>(i);
  }
  return std::nullopt;
}

// Light client headers carry an execution payload header only since Capella, and the decoders here
// read one in every header.
Status check_light_client_fork(Fork fork) {
  if (fork < Fork::Capella) {
    return fail(
        fmt::format("light client data of fork {} is not supported (Capella or later is needed)", fork_name(fork)));
  }
  return {};
}

// The depth of a leaf is the floor of log2 of its generalized index. Electra enlarged the beacon
// state, which moved the leaf one level down, from 6 to 7 branch nodes.
std::size_t finality_branch_depth(Fork fork) {
  return ssz::floorlog2(fork >= Fork::Electra ? kFinalizedRootGindexElectra : kFinalizedRootGindex);
}

// Serves the current committee as well as the next: the two are neighbouring leaves of the state
// tree, at the same depth. The branch has 5 nodes before Electra and 6 from it on.
std::size_t sync_committee_branch_depth(Fork fork) {
  return ssz::floorlog2(fork >= Fork::Electra ? kNextSyncCommitteeGindexElectra : kNextSyncCommitteeGindex);
}

// Empty means all bytes are zero, not that the list has no keys; a list without keys also counts
// as empty when the aggregate key is zero.
bool SyncCommittee::is_empty() const {
  return ssz::is_zero(aggregate_pubkey) &&
         std::all_of(pubkeys.begin(), pubkeys.end(), [](const BlsPublicKey& k) { return ssz::is_zero(k); });
}

// Counts set bits over whole bytes: 0xff followed by 0x01 gives 9.
std::uint64_t SyncAggregate::participants() const {
  std::uint64_t n = 0;
  for (std::uint8_t b : sync_committee_bits) n += static_cast<std::uint64_t>(std::popcount(b));
  return n;
}

Root hash_tree_root(const BeaconBlockHeader& h) {
  const Bytes32 fields[] = {ssz::chunk_u64(h.slot), ssz::chunk_u64(h.proposer_index), h.parent_root, h.state_root,
                            h.body_root};
  return root_of_nodes(fields);
}

// The leaves stand in SSZ field order. Capella has 15, padded to 16, while Deneb has 17, padded to
// 32, so the tree is one level deeper and a wrong fork changes the root even if both blob values
// are zero.
Root hash_tree_root(const ExecutionPayloadHeader& h, Fork fork) {
  std::vector<Bytes32> fields = {
      h.parent_hash,
      chunk_of(h.fee_recipient),
      h.state_root,
      h.receipts_root,
      ssz::merkleize_bytes(h.logs_bloom),
      h.prev_randao,
      ssz::chunk_u64(h.block_number),
      ssz::chunk_u64(h.gas_limit),
      ssz::chunk_u64(h.gas_used),
      ssz::chunk_u64(h.timestamp),
      ssz::mix_in_length(ssz::merkleize_bytes(h.extra_data, 1), h.extra_data.size()),
      h.base_fee_per_gas,
      h.block_hash,
      h.transactions_root,
      h.withdrawals_root,
  };
  if (has_blob_fields(fork)) {
    fields.push_back(ssz::chunk_u64(h.blob_gas_used));
    fields.push_back(ssz::chunk_u64(h.excess_blob_gas));
  }
  return root_of_nodes(fields);
}

// The branch is a fixed-length vector of roots, so it is merkleized without mixing in a length.
Root hash_tree_root(const LightClientHeader& h, Fork fork) {
  const Bytes32 fields[] = {hash_tree_root(h.beacon), hash_tree_root(h.execution, fork),
                            root_of_nodes(h.execution_branch)};
  return root_of_nodes(fields);
}

// Hashes in two stages: each key becomes a root, the key roots form one tree, and that tree's root
// is paired with the aggregate key's root.
Root hash_tree_root(const SyncCommittee& c) {
  std::vector<Bytes32> keys;
  keys.reserve(c.pubkeys.size());
  for (const auto& k : c.pubkeys) keys.push_back(root_of_pubkey(k));
  const Bytes32 fields[] = {ssz::merkleize(keys), root_of_pubkey(c.aggregate_pubkey)};
  return root_of_nodes(fields);
}

// The second argument is the number of 256-bit chunks, rounded up: 512 bits give (512 + 255) / 256
// = 2, and 8 bits give 1. The bits are a fixed-length vector, so no length is mixed in.
Root hash_tree_root(const SyncAggregate& a) {
  const Bytes32 fields[] = {ssz::merkleize_bytes(a.sync_committee_bits, (a.size() + 255) / 256),
                            ssz::merkleize_bytes(a.sync_committee_signature)};
  return root_of_nodes(fields);
}

Root hash_tree_root(const ForkData& d) {
  const Bytes32 fields[] = {chunk_of(d.current_version), d.genesis_validators_root};
  return root_of_nodes(fields);
}

Root hash_tree_root(const SigningData& d) {
  const Bytes32 fields[] = {d.object_root, d.domain};
  return root_of_nodes(fields);
}

Result<BeaconBlockHeader> decode_beacon_block_header(std::span<const std::uint8_t> data) {
  ssz::Reader r(data);
  TRY(auto h, read_beacon_block_header(r));
  TRY_VOID(check_consumed(r, "beacon block header"));
  return h;
}

Result<LightClientHeader> decode_light_client_header(std::span<const std::uint8_t> data, Fork fork) {
  TRY_VOID(check_light_client_fork(fork));
  return read_light_client_header(data, fork);
}

Result<LightClientBootstrap> decode_bootstrap(std::span<const std::uint8_t> data, Fork fork,
                                              std::size_t sync_committee_size) {
  TRY_VOID(check_light_client_fork(fork));
  TRY_VOID(check_committee_size(sync_committee_size));
  const std::size_t depth = sync_committee_branch_depth(fork);
  // Header offset, committee and branch; for 512 members on Deneb that is 4 + 24624 + 32 * 5 =
  // 24788 bytes.
  const std::size_t fixed = 4 + committee_bytes(sync_committee_size) + 32 * depth;
  // The body is a lambda so that an early return from any TRY lands in with_context below and gets
  // the message prefix. The fork and size errors above are returned without it.
  auto decode = [&]() -> Result<LightClientBootstrap> {
    TRY_VOID(check_min_size(data, fixed));
    ssz::Reader r(data);
    LightClientBootstrap b;
    b.fork = fork;
    TRY(const std::uint32_t header_offset, r.u32("bootstrap header offset"));
    TRY(b.current_sync_committee, read_sync_committee(r, sync_committee_size));
    TRY(b.current_sync_committee_branch, r.nodes(depth, "current sync committee branch"));
    const std::uint32_t offsets[] = {header_offset};
    TRY(const auto parts, ssz::split_variable_parts(offsets, fixed, data.size()));
    TRY(b.header, read_light_client_header(part(data, parts[0]), fork));
    return b;
  };
  return with_context(decode(), "Failed to decode light client bootstrap");
}

Result<LightClientUpdate> decode_update(std::span<const std::uint8_t> data, Fork fork,
                                        std::size_t sync_committee_size) {
  TRY_VOID(check_light_client_fork(fork));
  TRY_VOID(check_committee_size(sync_committee_size));
  const std::size_t sc_depth = sync_committee_branch_depth(fork);
  const std::size_t fin_depth = finality_branch_depth(fork);
  // The terms follow the order of the reads below, with a 4 for each header offset and a final 8
  // for the signature slot. For 512 members on Deneb the sum is 25152. A field added to the reads
  // must be added here too.
  const std::size_t fixed = 4 + committee_bytes(sync_committee_size) + 32 * sc_depth + 4 + 32 * fin_depth +
                            aggregate_bytes(sync_committee_size) + 8;
  auto decode = [&]() -> Result<LightClientUpdate> {
    TRY_VOID(check_min_size(data, fixed));
    ssz::Reader r(data);
    LightClientUpdate u;
    u.fork = fork;
    TRY(const std::uint32_t attested_offset, r.u32("attested header offset"));
    TRY(u.next_sync_committee, read_sync_committee(r, sync_committee_size));
    TRY(u.next_sync_committee_branch, r.nodes(sc_depth, "next sync committee branch"));
    TRY(const std::uint32_t finalized_offset, r.u32("finalized header offset"));
    TRY(u.finality_branch, r.nodes(fin_depth, "finality branch"));
    TRY(u.sync_aggregate, read_sync_aggregate(r, sync_committee_size));
    TRY(u.signature_slot, r.u64("signature slot"));
    // Kept in wire order, so part 0 is the attested header and part 1 the finalized one.
    const std::uint32_t offsets[] = {attested_offset, finalized_offset};
    TRY(const auto parts, ssz::split_variable_parts(offsets, fixed, data.size()));
    TRY(u.attested_header, read_light_client_header(part(data, parts[0]), fork));
    TRY(u.finalized_header, read_light_client_header(part(data, parts[1]), fork));
    return u;
  };
  return with_context(decode(), "Failed to decode light client update");
}

Result<LightClientFinalityUpdate> decode_finality_update(std::span<const std::uint8_t> data, Fork fork,
                                                         std::size_t sync_committee_size) {
  TRY_VOID(check_light_client_fork(fork));
  TRY_VOID(check_committee_size(sync_committee_size));
  const std::size_t fin_depth = finality_branch_depth(fork);
  // The update layout without the committee and its branch, so both offsets come first: 8 + 32 * 7
  // + 160 + 8 = 400 bytes for 512 members on Electra.
  const std::size_t fixed = 4 + 4 + 32 * fin_depth + aggregate_bytes(sync_committee_size) + 8;
  auto decode = [&]() -> Result<LightClientFinalityUpdate> {
    TRY_VOID(check_min_size(data, fixed));
    ssz::Reader r(data);
    LightClientFinalityUpdate u;
    u.fork = fork;
    TRY(const std::uint32_t attested_offset, r.u32("attested header offset"));
    TRY(const std::uint32_t finalized_offset, r.u32("finalized header offset"));
    TRY(u.finality_branch, r.nodes(fin_depth, "finality branch"));
    TRY(u.sync_aggregate, read_sync_aggregate(r, sync_committee_size));
    TRY(u.signature_slot, r.u64("signature slot"));
    const std::uint32_t offsets[] = {attested_offset, finalized_offset};
    TRY(const auto parts, ssz::split_variable_parts(offsets, fixed, data.size()));
    TRY(u.attested_header, read_light_client_header(part(data, parts[0]), fork));
    TRY(u.finalized_header, read_light_client_header(part(data, parts[1]), fork));
    return u;
  };
  return with_context(decode(), "Failed to decode light client finality update");
}

Result<LightClientOptimisticUpdate> decode_optimistic_update(std::span<const std::uint8_t> data, Fork fork,
                                                             std::size_t sync_committee_size) {
  TRY_VOID(check_light_client_fork(fork));
  TRY_VOID(check_committee_size(sync_committee_size));
  // No finalized header and no branch, so the length does not depend on the fork: 4 + 160 + 8 =
  // 172 bytes for 512 members.
  const std::size_t fixed = 4 + aggregate_bytes(sync_committee_size) + 8;
  auto decode = [&]() -> Result<LightClientOptimisticUpdate> {
    TRY_VOID(check_min_size(data, fixed));
    ssz::Reader r(data);
    LightClientOptimisticUpdate u;
    u.fork = fork;
    TRY(const std::uint32_t attested_offset, r.u32("attested header offset"));
    TRY(u.sync_aggregate, read_sync_aggregate(r, sync_committee_size));
    TRY(u.signature_slot, r.u64("signature slot"));
    const std::uint32_t offsets[] = {attested_offset};
    TRY(const auto parts, ssz::split_variable_parts(offsets, fixed, data.size()));
    // The fork still matters here, because it selects the payload layout inside the attested
    // header.
    TRY(u.attested_header, read_light_client_header(part(data, parts[0]), fork));
    return u;
  };
  return with_context(decode(), "Failed to decode light client optimistic update");
}

}  // namespace tarvion::light_client
