#pragma once
// The light-client sync protocol: a store initialised from a trusted block root and a
// bootstrap, advanced only by updates whose sync-committee signature, Merkle branches
// and execution payload proofs all verify. Pure code: the caller fetches the objects and
// supplies the current slot.
//
// A LightClientStore is a plain value: not synchronised, one thread at a time. A
// committee's keys are decoded when a signature by it is first checked; copies of a store
// share them (decoded once, whichever copy needs them first).

#include "light_client/containers.hpp"
#include "light_client/network.hpp"
#include "platform/report.hpp"

#include <cstdint>
#include <memory>
#include <optional>

namespace tarvion::light_client {

/// Whether an update carries a next sync committee (its branch is not all zero).
bool is_sync_committee_update(const LightClientUpdate& update);
/// Whether an update carries finality (its branch is not all zero).
bool is_finality_update(const LightClientUpdate& update);
/// The ranking that keeps the best update seen in a period, for a forced update.
bool is_better_update(const LightClientUpdate& new_update, const LightClientUpdate& old_update,
                      const NetworkConfig& network);

/// A finality or optimistic update as a full update without the missing parts.
LightClientUpdate to_update(const LightClientFinalityUpdate& finality_update);
LightClientUpdate to_update(const LightClientOptimisticUpdate& optimistic_update);

class LightClientStore {
 public:
  /// Verifies that the bootstrap header hashes to `trusted_block_root`, that its
  /// execution part is proven, and that its current sync committee is proven by its
  /// state root; then starts a store whose finalized and optimistic headers are the
  /// bootstrap header and whose next sync committee is unknown.
  static Result<LightClientStore> initialize(NetworkConfig network, const Root& trusted_block_root,
                                             const LightClientBootstrap& bootstrap);
  /// A store as saved: its finalized header, optimistic header and the two committees
  /// (the next one empty when unknown). Checks the headers' execution proofs and the
  /// committees' shapes; the contents were verified when the store reached them.
  static Result<LightClientStore> restore(NetworkConfig network, const LightClientHeader& finalized,
                                          const LightClientHeader& optimistic, const SyncCommittee& current,
                                          const SyncCommittee& next);

  /// Every check of an update against this store; changes nothing.
  Status validate_update(const LightClientUpdate& update, Slot current_slot) const;
  /// Validates an update, then keeps it as the best update, moves the optimistic header
  /// and, with a two-thirds majority, the finalized header and sync committees.
  Status process_update(const LightClientUpdate& update, Slot current_slot);
  Status process_finality_update(const LightClientFinalityUpdate& update, Slot current_slot);
  Status process_optimistic_update(const LightClientOptimisticUpdate& update, Slot current_slot);
  /// When a whole update timeout has passed since the finalized header without a
  /// normal finality step, applies the best update kept so far (its attested header
  /// taken as final when its finalized header is not newer). Returns whether it did.
  bool process_force_update(Slot current_slot);

  const NetworkConfig& network() const { return network_; }
  const LightClientHeader& finalized_header() const { return finalized_header_; }
  const LightClientHeader& optimistic_header() const { return optimistic_header_; }
  /// hash_tree_root of the finalized beacon block header (the checkpoint to keep).
  Root finalized_block_root() const { return hash_tree_root(finalized_header_.beacon); }
  const SyncCommittee& current_sync_committee() const { return current_sync_committee_; }
  const SyncCommittee& next_sync_committee() const { return next_sync_committee_; }
  bool is_next_sync_committee_known() const { return !next_sync_committee_.is_empty(); }
  /// Sync-committee period of the finalized header: updates for this period and later
  /// are the ones that can advance the store.
  std::uint64_t finalized_period() const {
    return network_.sync_committee_period_at_slot(finalized_header_.beacon.slot);
  }
  /// get_safety_threshold: participants an update needs to move the optimistic header.
  std::uint64_t safety_threshold() const;

 private:
  LightClientStore() = default;
  Status process(const LightClientUpdate& update, Slot current_slot);
  /// Applies a validated update; false (store unchanged) when its finalized period does
  /// not fit the store.
  bool apply_update(const LightClientUpdate& update);
  struct CommitteeKeys;
  /// Whether the participants of `aggregate` in `committee` signed `signing_root`.
  bool verify_signature(const SyncCommittee& committee, CommitteeKeys& keys, const SyncAggregate& aggregate,
                        const Root& signing_root) const;

  NetworkConfig network_;
  LightClientHeader finalized_header_;
  SyncCommittee current_sync_committee_;
  SyncCommittee next_sync_committee_;
  // The two committees' keys, decoded on first use: a committee the store moves past
  // before it signs anything is never decoded. Null while the committee is unknown.
  std::shared_ptr<CommitteeKeys> current_keys_;
  std::shared_ptr<CommitteeKeys> next_keys_;
  std::optional<LightClientUpdate> best_valid_update_;
  LightClientHeader optimistic_header_;
  std::uint64_t previous_max_active_participants_ = 0;
  std::uint64_t current_max_active_participants_ = 0;
};

}  // namespace tarvion::light_client
