#pragma once
// Parameters of a beacon-chain network (mainnet built in; tests pass others), the
// slot/epoch/sync-committee-period arithmetic, the signing domains built from them, and
// the rules that change with the fork at a slot (generalized indices, execution headers).

#include "light_client/containers.hpp"

#include <cstdint>
#include <string>

namespace tarvion::light_client {

inline constexpr std::array<std::uint8_t, 4> kDomainSyncCommittee = {0x07, 0x00, 0x00, 0x00};

struct ForkScheduleEntry {
  Version version{};
  Epoch epoch = kFarFutureEpoch;  // kFarFutureEpoch: not scheduled
};

struct NetworkConfig {
  std::string name;
  std::uint64_t genesis_time = 0;  // unix seconds
  Root genesis_validators_root{};
  /// Indexed by Fork; Phase0's entry is the genesis fork version at epoch 0.
  std::array<ForkScheduleEntry, 7> forks{};
  std::uint64_t seconds_per_slot = 12;
  std::uint64_t slots_per_epoch = 32;
  std::uint64_t epochs_per_sync_committee_period = 256;
  std::size_t sync_committee_size = 512;
  std::uint64_t min_sync_committee_participants = 1;

  /// Ethereum mainnet.
  static NetworkConfig mainnet();

  const ForkScheduleEntry& fork(Fork f) const { return forks[static_cast<std::size_t>(f)]; }
  /// UPDATE_TIMEOUT: the slots of one sync-committee period.
  std::uint64_t update_timeout() const { return slots_per_epoch * epochs_per_sync_committee_period; }
  Epoch epoch_at_slot(Slot slot) const { return slot / slots_per_epoch; }
  std::uint64_t sync_committee_period_at_slot(Slot slot) const {
    return epoch_at_slot(slot) / epochs_per_sync_committee_period;
  }
  /// First slot of a sync-committee period (saturating).
  Slot first_slot_of_period(std::uint64_t period) const;
  /// The latest fork active at `epoch`.
  Fork fork_at_epoch(Epoch epoch) const;
  Version fork_version_at_epoch(Epoch epoch) const { return fork(fork_at_epoch(epoch)).version; }
  /// The slot in progress at a unix time (0 before genesis).
  Slot slot_at_time(std::uint64_t unix_seconds) const;
  /// Unix time at which a slot starts (saturating).
  std::uint64_t time_at_slot(Slot slot) const;

  /// compute_domain(domain_type, fork_version, genesis_validators_root).
  Domain compute_domain(const std::array<std::uint8_t, 4>& domain_type, const Version& fork_version) const;
  /// compute_fork_digest for forks before Fulu: the first 4 bytes of the fork data root.
  std::array<std::uint8_t, 4> compute_fork_digest(const Version& fork_version) const;
};

/// Generalized index of the finalized checkpoint root in the state of a block at `slot`.
std::uint64_t finalized_root_gindex_at_slot(Slot slot, const NetworkConfig& network);
std::uint64_t current_sync_committee_gindex_at_slot(Slot slot, const NetworkConfig& network);
std::uint64_t next_sync_committee_gindex_at_slot(Slot slot, const NetworkConfig& network);

/// Root of a header's execution payload header in the shape of the fork at its slot
/// (zero before Capella).
Root execution_root(const LightClientHeader& header, const NetworkConfig& network);
/// Whether the header's execution part fits its fork and is proven by its body root.
bool is_valid_light_client_header(const LightClientHeader& header, const NetworkConfig& network);

/// compute_signing_root(object_root, domain).
Root compute_signing_root(const Root& object_root, const Domain& domain);

}  // namespace tarvion::light_client
