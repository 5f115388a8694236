#pragma once
// The beacon-chain containers a light client reads (headers, sync committees, the
// light-client bootstrap and updates), their hash_tree_root, and their SSZ decoding.
//
// One C++ type serves every fork from Capella on: an ExecutionPayloadHeader always
// carries the Deneb blob fields (zero in Capella data), and the Merkle branches whose
// length changed in Electra are vectors whose length the decoder checks against the
// container's fork.

#include "light_client/ssz.hpp"
#include "platform/report.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace tarvion::light_client {

using Slot = std::uint64_t;
using Epoch = std::uint64_t;
using Version = std::array<std::uint8_t, 4>;
using Domain = Bytes32;
using BlsPublicKey = std::array<std::uint8_t, 48>;
using BlsSignature = std::array<std::uint8_t, 96>;
using ExecutionAddress = std::array<std::uint8_t, 20>;
using LogsBloom = std::array<std::uint8_t, 256>;

inline constexpr Epoch kFarFutureEpoch = ~Epoch{0};

/// Consensus forks in order. Light-client containers exist here from Capella on.
enum class Fork { Phase0, Altair, Bellatrix, Capella, Deneb, Electra, Fulu };

/// "capella", "deneb", ... (the beacon API's `version` texts).
std::string_view fork_name(Fork fork);
/// The fork of a beacon API `version` text (case-insensitive); nullopt when unknown.
std::optional<Fork> fork_from_name(std::string_view name);
/// Success for the forks whose light-client data this module reads (Capella and later).
Status check_light_client_fork(Fork fork);

// Generalized indices in BeaconState (Altair to Deneb, then Electra on) and BeaconBlockBody.
inline constexpr std::uint64_t kFinalizedRootGindex = 105;
inline constexpr std::uint64_t kCurrentSyncCommitteeGindex = 54;
inline constexpr std::uint64_t kNextSyncCommitteeGindex = 55;
inline constexpr std::uint64_t kFinalizedRootGindexElectra = 169;
inline constexpr std::uint64_t kCurrentSyncCommitteeGindexElectra = 86;
inline constexpr std::uint64_t kNextSyncCommitteeGindexElectra = 87;
inline constexpr std::uint64_t kExecutionPayloadGindex = 25;
inline constexpr std::size_t kExecutionBranchDepth = 4;
inline constexpr std::size_t kMaxExtraDataBytes = 32;

/// Number of nodes in each branch of a container of the given fork.
std::size_t finality_branch_depth(Fork fork);
std::size_t sync_committee_branch_depth(Fork fork);

struct BeaconBlockHeader {
  Slot slot = 0;
  std::uint64_t proposer_index = 0;
  Root parent_root{};
  Root state_root{};
  Root body_root{};
  bool operator==(const BeaconBlockHeader&) const = default;
};

struct ExecutionPayloadHeader {
  Bytes32 parent_hash{};
  ExecutionAddress fee_recipient{};
  Bytes32 state_root{};
  Bytes32 receipts_root{};
  LogsBloom logs_bloom{};
  Bytes32 prev_randao{};
  std::uint64_t block_number = 0;
  std::uint64_t gas_limit = 0;
  std::uint64_t gas_used = 0;
  std::uint64_t timestamp = 0;
  std::vector<std::uint8_t> extra_data;  // at most kMaxExtraDataBytes
  Bytes32 base_fee_per_gas{};            // uint256, little-endian
  Bytes32 block_hash{};
  Root transactions_root{};
  Root withdrawals_root{};
  std::uint64_t blob_gas_used = 0;    // Deneb on
  std::uint64_t excess_blob_gas = 0;  // Deneb on
  bool operator==(const ExecutionPayloadHeader&) const = default;
};

struct LightClientHeader {
  BeaconBlockHeader beacon;
  ExecutionPayloadHeader execution;
  std::array<Bytes32, kExecutionBranchDepth> execution_branch{};
  bool operator==(const LightClientHeader&) const = default;
};

struct SyncCommittee {
  std::vector<BlsPublicKey> pubkeys;  // the network's sync committee size, or empty for "none"
  BlsPublicKey aggregate_pubkey{};
  bool operator==(const SyncCommittee&) const = default;
  /// Whether this is the all-zero committee (SyncCommittee()): every key zero or none.
  bool is_empty() const;
};

struct SyncAggregate {
  std::vector<std::uint8_t> sync_committee_bits;  // bitvector, committee size / 8 bytes
  BlsSignature sync_committee_signature{};
  bool operator==(const SyncAggregate&) const = default;
  std::size_t size() const { return sync_committee_bits.size() * 8; }
  bool bit(std::size_t i) const { return ((sync_committee_bits[i / 8] >> (i % 8)) & 1) != 0; }
  std::uint64_t participants() const;
};

struct LightClientBootstrap {
  Fork fork = Fork::Capella;
  LightClientHeader header;
  SyncCommittee current_sync_committee;
  std::vector<Bytes32> current_sync_committee_branch;
};

struct LightClientUpdate {
  Fork fork = Fork::Capella;
  LightClientHeader attested_header;
  SyncCommittee next_sync_committee;
  std::vector<Bytes32> next_sync_committee_branch;
  LightClientHeader finalized_header;
  std::vector<Bytes32> finality_branch;
  SyncAggregate sync_aggregate;
  Slot signature_slot = 0;
};

struct LightClientFinalityUpdate {
  Fork fork = Fork::Capella;
  LightClientHeader attested_header;
  LightClientHeader finalized_header;
  std::vector<Bytes32> finality_branch;
  SyncAggregate sync_aggregate;
  Slot signature_slot = 0;
};

struct LightClientOptimisticUpdate {
  Fork fork = Fork::Capella;
  LightClientHeader attested_header;
  SyncAggregate sync_aggregate;
  Slot signature_slot = 0;
};

struct ForkData {
  Version current_version{};
  Root genesis_validators_root{};
};

struct SigningData {
  Root object_root{};
  Domain domain{};
};

// hash_tree_root of each container.
Root hash_tree_root(const BeaconBlockHeader& header);
/// The execution payload header as the given fork defines it (Capella: 15 fields,
/// Deneb and later: 17).
Root hash_tree_root(const ExecutionPayloadHeader& header, Fork fork);
Root hash_tree_root(const LightClientHeader& header, Fork fork);
Root hash_tree_root(const SyncCommittee& committee);
Root hash_tree_root(const SyncAggregate& aggregate);
Root hash_tree_root(const ForkData& data);
Root hash_tree_root(const SigningData& data);

// SSZ decoding. `sync_committee_size` is the network's (512 on mainnet, 32 in the
// minimal preset); the input must be exactly one value (no trailing bytes).
Result<BeaconBlockHeader> decode_beacon_block_header(std::span<const std::uint8_t> data);
Result<LightClientHeader> decode_light_client_header(std::span<const std::uint8_t> data, Fork fork);
Result<LightClientBootstrap> decode_bootstrap(std::span<const std::uint8_t> data, Fork fork,
                                              std::size_t sync_committee_size);
Result<LightClientUpdate> decode_update(std::span<const std::uint8_t> data, Fork fork, std::size_t sync_committee_size);
Result<LightClientFinalityUpdate> decode_finality_update(std::span<const std::uint8_t> data, Fork fork,
                                                         std::size_t sync_committee_size);
Result<LightClientOptimisticUpdate> decode_optimistic_update(std::span<const std::uint8_t> data, Fork fork,
                                                             std::size_t sync_committee_size);

}  // namespace tarvion::light_client
