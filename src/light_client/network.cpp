/*
 * Supplies the mainnet parameters and does the slot, epoch and time arithmetic on a network's
 * settings. The fork in force at a slot then decides which Merkle index and which execution header
 * shape apply. Header validation builds on that: it hashes the execution header in its fork's
 * shape and checks the result against the beacon body root. Signing goes from fork version to
 * domain to signing root. Multiplications that could overflow saturate, so a far-off slot or
 * period stays far off instead of wrapping to a small number.
 */
#include "light_client/network.hpp"

#include <algorithm>
#include <limits>

namespace tarvion::light_client {

namespace {

constexpr Root kMainnetGenesisValidatorsRoot = {0x4b, 0x36, 0x3d, 0xb9, 0x4e, 0x28, 0x61, 0x20, 0xd7, 0x6e, 0xb9,
                                                0x05, 0x34, 0x0f, 0xdd, 0x4e, 0x54, 0xbf, 0xe9, 0xf0, 0x6b, 0xf3,
                                                0x3f, 0xf6, 0xcf, 0x5a, 0xd2, 0x7f, 0x51, 0x1b, 0xfe, 0x95};

// Dividing the maximum by `a` detects overflow before multiplying; the test for zero keeps that
// division defined.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}

bool is_electra_at(Slot slot, const NetworkConfig& network) {
  return network.epoch_at_slot(slot) >= network.fork(Fork::Electra).epoch;
}

}  // namespace

NetworkConfig NetworkConfig::mainnet() {
  NetworkConfig n;
  n.name = "mainnet";
  n.genesis_time = 1606824023;
  n.genesis_validators_root = kMainnetGenesisValidatorsRoot;
  // Position is meaning here: fork() casts the enumerator to an index, so the entries must stay in
  // the order of Fork.
  n.forks = {{
      {{0x00, 0x00, 0x00, 0x00}, 0},
      {{0x01, 0x00, 0x00, 0x00}, 74240},
      {{0x02, 0x00, 0x00, 0x00}, 144896},
      {{0x03, 0x00, 0x00, 0x00}, 194048},
      {{0x04, 0x00, 0x00, 0x00}, 269568},
      {{0x05, 0x00, 0x00, 0x00}, 364032},
      {{0x06, 0x00, 0x00, 0x00}, 411392},
  }};
  return n;
}

// Period 2 with 256 epochs of 32 slots gives 512 epochs, hence slot 16384.
Slot NetworkConfig::first_slot_of_period(std::uint64_t period) const {
  return saturating_mul(saturating_mul(period, epochs_per_sync_committee_period), slots_per_epoch);
}

Fork NetworkConfig::fork_at_epoch(Epoch epoch) const {
  Fork current = Fork::Phase0;
  for (std::size_t i = 0; i < forks.size(); ++i) {
    // The scan goes on to the end, so the last match wins, also when several forks share an epoch.
    // Mainnet epoch 300000 passes entries 0 to 4 and yields index 4. Unscheduled entries are
    // skipped explicitly, or an epoch equal to kFarFutureEpoch would activate them.
    if (forks[i].epoch != kFarFutureEpoch && epoch >= forks[i].epoch) current = static_cast<Fork>(i);
  }
  return current;
}

Slot NetworkConfig::slot_at_time(std::uint64_t unix_seconds) const {
  if (unix_seconds < genesis_time || seconds_per_slot == 0) return 0;
  // Rounds down: 25 seconds after genesis, with 12-second slots, is slot 2.
  return (unix_seconds - genesis_time) / seconds_per_slot;
}

std::uint64_t NetworkConfig::time_at_slot(Slot slot) const {
  const std::uint64_t offset = saturating_mul(slot, seconds_per_slot);
  // Compares with the room left above genesis_time, since the sum itself could wrap.
  if (offset > std::numeric_limits<std::uint64_t>::max() - genesis_time) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return genesis_time + offset;
}

Domain NetworkConfig::compute_domain(const std::array<std::uint8_t, 4>& domain_type,
                                     const Version& fork_version) const {
  const Root fork_data_root = hash_tree_root(ForkData{fork_version, genesis_validators_root});
  Domain d{};
  std::copy(domain_type.begin(), domain_type.end(), d.begin());
  // The domain is the 4-byte type followed by the first 28 bytes of the fork data root; the root's
  // last 4 bytes are dropped.
  std::copy(fork_data_root.begin(), fork_data_root.begin() + 28, d.begin() + 4);
  return d;
}

std::array<std::uint8_t, 4> NetworkConfig::compute_fork_digest(const Version& fork_version) const {
  const Root fork_data_root = hash_tree_root(ForkData{fork_version, genesis_validators_root});
  return {fork_data_root[0], fork_data_root[1], fork_data_root[2], fork_data_root[3]};
}

// Electra grew the beacon state past 32 fields, which makes its Merkle tree one level deeper and
// moves these fields to other indices.
std::uint64_t finalized_root_gindex_at_slot(Slot slot, const NetworkConfig& network) {
  return is_electra_at(slot, network) ? kFinalizedRootGindexElectra : kFinalizedRootGindex;
}

std::uint64_t current_sync_committee_gindex_at_slot(Slot slot, const NetworkConfig& network) {
  return is_electra_at(slot, network) ? kCurrentSyncCommitteeGindexElectra : kCurrentSyncCommitteeGindex;
}

std::uint64_t next_sync_committee_gindex_at_slot(Slot slot, const NetworkConfig& network) {
  return is_electra_at(slot, network) ? kNextSyncCommitteeGindexElectra : kNextSyncCommitteeGindex;
}

Root execution_root(const LightClientHeader& header, const NetworkConfig& network) {
  const Epoch epoch = network.epoch_at_slot(header.beacon.slot);
  // The newest shape is tested first, because a Deneb epoch also satisfies the Capella test. Later
  // forks keep using the Deneb shape.
  if (epoch >= network.fork(Fork::Deneb).epoch) return hash_tree_root(header.execution, Fork::Deneb);
  if (epoch >= network.fork(Fork::Capella).epoch) return hash_tree_root(header.execution, Fork::Capella);
  return Root{};
}

bool is_valid_light_client_header(const LightClientHeader& header, const NetworkConfig& network) {
  const Epoch epoch = network.epoch_at_slot(header.beacon.slot);
  // The Capella shape has no blob gas fields, so its root would not cover them; non-zero values
  // are refused here.
  if (epoch < network.fork(Fork::Deneb).epoch &&
      (header.execution.blob_gas_used != 0 || header.execution.excess_blob_gas != 0)) {
    return false;
  }
  if (epoch < network.fork(Fork::Capella).epoch) {
    // Before Capella there is nothing to prove, so both the execution header and its branch must
    // be blank.
    return header.execution == ExecutionPayloadHeader{} && ssz::is_zero_branch(header.execution_branch);
  }
  return ssz::is_valid_merkle_branch(execution_root(header, network), header.execution_branch, kExecutionBranchDepth,
                                     ssz::get_subtree_index(kExecutionPayloadGindex), header.beacon.body_root);
}

Root compute_signing_root(const Root& object_root, const Domain& domain) {
  return hash_tree_root(SigningData{object_root, domain});
}

}  // namespace tarvion::light_client
