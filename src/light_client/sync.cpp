/*
 * Moves a light client's view of the chain forward from one verified bootstrap or saved state.
 * Finality and optimistic updates are first widened to full updates, so one path validates them,
 * ranks them against the best candidate kept, and may move the optimistic header, the finalized
 * header and the committees. Validation reads the store without changing its headers or
 * committees, and applying assumes that validation has passed. Period arithmetic on the finalized
 * header ties it together: it decides which committee checks a signature and when the next
 * committee becomes the current one.
 */
#include "light_client/sync.hpp"

#include "crypto/bls.hpp"
#include "platform/text.hpp"

#include <algorithm>
#include <mutex>
#include <string_view>

namespace tarvion::light_client {

namespace bls = crypto::bls;

// Null keys when a key of the committee does not decode.
struct LightClientStore::CommitteeKeys {
  // A once_flag can be neither copied nor moved, so the stores hold this struct through a
  // shared_ptr. That keeps the store itself copyable and lets its copies share one decoding.
  std::once_flag decoded;
  std::shared_ptr<const bls::PublicKeySet> keys;
};

namespace {

std::string sync_hex(std::span<const std::uint8_t> bytes) {
  return "0x" + text::to_hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// `which` names the header's role in the error, since the bootstrap, restore and update paths
// share this check.
Status check_header(const LightClientHeader& header, const NetworkConfig& network, std::string_view which) {
  if (!is_valid_light_client_header(header, network)) {
    return fail(
        fmt::format("{} header at slot {} is invalid: its execution payload header is not proven by its "
                    "block body root",
                    which, header.beacon.slot));
  }
  return {};
}

// Equal sizes matter beyond the message: signature checking uses a key's index as its bit index in
// the aggregate, whose size is held to the same network value.
Status check_committee_shape(const SyncCommittee& committee, const NetworkConfig& network, std::string_view which) {
  if (committee.pubkeys.size() != network.sync_committee_size) {
    return fail(fmt::format("{} sync committee has {} keys, the network's committees have {}", which,
                            committee.pubkeys.size(), network.sync_committee_size));
  }
  return {};
}

// Null stands for both an empty committee and a failed decode; verify_signature then turns to the
// signers' keys alone.
std::shared_ptr<const bls::PublicKeySet> decode_keys(const SyncCommittee& committee) {
  if (committee.is_empty()) return nullptr;
  auto set = bls::PublicKeySet::from_bytes(committee.pubkeys);
  if (!set) return nullptr;
  return std::make_shared<const bls::PublicKeySet>(std::move(*set));
}

}  // namespace

// Presence is judged by the branch, not by the committee field. validate_update rejects an update
// whose branch is zero while its committee is filled, so later steps can rely on this answer.
bool is_sync_committee_update(const LightClientUpdate& update) {
  return !ssz::is_zero_branch(update.next_sync_committee_branch);
}

bool is_finality_update(const LightClientUpdate& update) { return !ssz::is_zero_branch(update.finality_branch); }

// Compares criterion by criterion, and the first difference decides. Two updates equal in every
// criterion give false, so process keeps the one it already has.
bool is_better_update(const LightClientUpdate& new_update, const LightClientUpdate& old_update,
                      const NetworkConfig& network) {
  const auto period = [&](Slot s) { return network.sync_committee_period_at_slot(s); };

  // Supermajority (2/3) participation first.
  const std::uint64_t max_active = new_update.sync_aggregate.size();
  const std::uint64_t new_active = new_update.sync_aggregate.participants();
  const std::uint64_t old_active = old_update.sync_aggregate.participants();
  // Multiplying avoids the rounding of a division. With 512 bits, 342 participants pass (1026 >=
  // 1024) and 341 do not (1023 < 1024). The new update's size serves for both sides, as validation
  // holds both to the network's committee size.
  const bool new_super = new_active * 3 >= max_active * 2;
  const bool old_super = old_active * 3 >= max_active * 2;
  if (new_super != old_super) return new_super;
  // Below two thirds the participant count settles the matter at once. With both above it, the
  // count waits until the tie-breakers, so a useful committee or finality outweighs a few extra
  // signers.
  if (!new_super && new_active != old_active) return new_active > old_active;

  // Then a sync committee for the period the signature was made in.
  const auto relevant_committee = [&](const LightClientUpdate& u) {
    // An update attested in the last slot of period 7 but signed in period 8 does not count here,
    // even if its committee branch is filled.
    return is_sync_committee_update(u) && period(u.attested_header.beacon.slot) == period(u.signature_slot);
  };
  const bool new_relevant = relevant_committee(new_update);
  if (new_relevant != relevant_committee(old_update)) return new_relevant;

  // Then any finality, then finality within the attested period.
  const bool new_finality = is_finality_update(new_update);
  if (new_finality != is_finality_update(old_update)) return new_finality;
  if (new_finality) {
    // Finality from an earlier period than the attested header ranks lower: the committee carried
    // belongs to the attested period, so the two cannot advance the store together.
    const auto committee_finality = [&](const LightClientUpdate& u) {
      return period(u.finalized_header.beacon.slot) == period(u.attested_header.beacon.slot);
    };
    const bool new_committee_finality = committee_finality(new_update);
    if (new_committee_finality != committee_finality(old_update)) return new_committee_finality;
  }

  // Tie-breakers: more participants, then older data, then the earlier signature.
  if (new_active != old_active) return new_active > old_active;
  // Preferring the older attested header moves a forced update less far ahead, since that header
  // may be taken as final.
  if (new_update.attested_header.beacon.slot != old_update.attested_header.beacon.slot) {
    return new_update.attested_header.beacon.slot < old_update.attested_header.beacon.slot;
  }
  return new_update.signature_slot < old_update.signature_slot;
}

// The zero branch marks the next committee as absent, and the committee itself stays empty, which
// is the pairing validate_update demands. The branch length follows the fork.
LightClientUpdate to_update(const LightClientFinalityUpdate& f) {
  LightClientUpdate u;
  u.fork = f.fork;
  u.attested_header = f.attested_header;
  u.next_sync_committee_branch.assign(sync_committee_branch_depth(f.fork), Bytes32{});
  u.finalized_header = f.finalized_header;
  u.finality_branch = f.finality_branch;
  u.sync_aggregate = f.sync_aggregate;
  u.signature_slot = f.signature_slot;
  return u;
}

// Both branches are zero here. The finalized header keeps its default value, so its slot 0 passes
// the slot order check and can never count as newer finality.
LightClientUpdate to_update(const LightClientOptimisticUpdate& o) {
  LightClientUpdate u;
  u.fork = o.fork;
  u.attested_header = o.attested_header;
  u.next_sync_committee_branch.assign(sync_committee_branch_depth(o.fork), Bytes32{});
  u.finality_branch.assign(finality_branch_depth(o.fork), Bytes32{});
  u.sync_aggregate = o.sync_aggregate;
  u.signature_slot = o.signature_slot;
  return u;
}

Result<LightClientStore> LightClientStore::initialize(NetworkConfig network, const Root& trusted_block_root,
                                                      const LightClientBootstrap& bootstrap) {
  // The lambda gathers every early return, so the context below is added in one place to whichever
  // check failed.
  auto init = [&]() -> Result<LightClientStore> {
    TRY_VOID(check_header(bootstrap.header, network, "bootstrap"));
    // This comparison anchors the rest: the header's root covers its state root, so once it
    // matches, the committee can be proven against that state root.
    const Root header_root = hash_tree_root(bootstrap.header.beacon);
    if (header_root != trusted_block_root) {
      return fail(fmt::format("bootstrap header root {} does not match the trusted block root {}",
                              sync_hex(header_root), sync_hex(trusted_block_root)));
    }
    TRY_VOID(check_committee_shape(bootstrap.current_sync_committee, network, "current"));
    if (!ssz::is_valid_normalized_merkle_branch(
            hash_tree_root(bootstrap.current_sync_committee), bootstrap.current_sync_committee_branch,
            current_sync_committee_gindex_at_slot(bootstrap.header.beacon.slot, network),
            bootstrap.header.beacon.state_root)) {
      return fail("invalid current sync committee branch: the committee is not proven by the bootstrap state root");
    }
    LightClientStore store;
    // The move comes after the last check, because the lambda holds `network` by reference and the
    // checks above still read it.
    store.network_ = std::move(network);
    store.finalized_header_ = bootstrap.header;
    store.current_sync_committee_ = bootstrap.current_sync_committee;
    // An empty holder, not decoded keys: verify_signature dereferences this pointer, so it must
    // exist before the first update arrives.
    store.current_keys_ = std::make_shared<CommitteeKeys>();
    store.optimistic_header_ = bootstrap.header;
    return store;
  };
  return with_context(init(), "Failed to bootstrap the light client store");
}

Result<LightClientStore> LightClientStore::restore(NetworkConfig network, const LightClientHeader& finalized,
                                                   const LightClientHeader& optimistic, const SyncCommittee& current,
                                                   const SyncCommittee& next) {
  auto make = [&]() -> Result<LightClientStore> {
    TRY_VOID(check_header(finalized, network, "finalized"));
    TRY_VOID(check_header(optimistic, network, "optimistic"));
    // The optimistic header is never behind the finalized one; apply_update keeps the same rule
    // when it moves finality.
    if (optimistic.beacon.slot < finalized.beacon.slot) {
      return fail(fmt::format("optimistic header at slot {} is older than the finalized header at slot {}",
                              optimistic.beacon.slot, finalized.beacon.slot));
    }
    TRY_VOID(check_committee_shape(current, network, "current"));
    if (!next.is_empty()) TRY_VOID(check_committee_shape(next, network, "next"));
    // The best candidate and both participation maxima are not restored. They start empty and at
    // zero, so the safety threshold builds up again from the updates that follow.
    LightClientStore store;
    store.network_ = std::move(network);
    store.finalized_header_ = finalized;
    store.optimistic_header_ = optimistic;
    store.current_sync_committee_ = current;
    store.current_keys_ = std::make_shared<CommitteeKeys>();
    // With an empty next committee, next_keys_ stays null. Validation then accepts only signatures
    // from the finalized period, which use the current keys.
    if (!next.is_empty()) {
      store.next_sync_committee_ = next;
      store.next_keys_ = std::make_shared<CommitteeKeys>();
    }
    return store;
  };
  return with_context(make(), "Failed to restore the light client store");
}

// Half of the highest participation seen in the current or the previous window, rounded down.
// Maxima of 301 and 280 give 150, so an update needs 151 participants. Looking at both windows
// keeps the bar from falling to zero right after a rotation.
std::uint64_t LightClientStore::safety_threshold() const {
  return std::max(previous_max_active_participants_, current_max_active_participants_) / 2;
}

// Cheap checks on counts, slots and periods come first, then the Merkle branches, and the costly
// signature last. The order also matters for meaning: the period checks ensure that the committee
// picked at the end is known.
Status LightClientStore::validate_update(const LightClientUpdate& update, Slot current_slot) const {
  const NetworkConfig& net = network_;
  const SyncAggregate& aggregate = update.sync_aggregate;
  if (aggregate.size() != net.sync_committee_size) {
    return fail(fmt::format("sync aggregate has {} bits, the network's committees have {} members", aggregate.size(),
                            net.sync_committee_size));
  }
  const std::uint64_t participants = aggregate.participants();
  if (participants < net.min_sync_committee_participants) {
    return fail(fmt::format("sync committee participation {} is below the minimum of {}", participants,
                            net.min_sync_committee_participants));
  }

  // The update must not skip a sync committee period.
  TRY_VOID(check_header(update.attested_header, net, "attested"));
  const Slot attested_slot = update.attested_header.beacon.slot;
  const Slot finalized_slot = update.finalized_header.beacon.slot;
  // Tested apart from the full ordering below, so that an update ahead of the caller's clock gets
  // its own message.
  if (update.signature_slot > current_slot) {
    return fail(
        fmt::format("update signed at slot {} lies ahead of the clock (slot {})", update.signature_slot, current_slot));
  }
  if (!(current_slot >= update.signature_slot && update.signature_slot > attested_slot &&
        attested_slot >= finalized_slot)) {
    return fail(
        fmt::format("update slots out of order: needs current slot {} >= signature slot {} > attested slot {} "
                    ">= finalized slot {}",
                    current_slot, update.signature_slot, attested_slot, finalized_slot));
  }
  // The store's period comes from its finalized header, not from the clock. At period 10 it
  // accepts signatures from 10, and from 11 only once the next committee is known.
  const std::uint64_t store_period = finalized_period();
  const std::uint64_t signature_period = net.sync_committee_period_at_slot(update.signature_slot);
  if (is_next_sync_committee_known()) {
    if (signature_period != store_period && signature_period != store_period + 1) {
      return fail(fmt::format("update signed in sync committee period {}, the store can verify periods {} and {} only",
                              signature_period, store_period, store_period + 1));
    }
  } else if (signature_period != store_period) {
    return fail(fmt::format("update signed in sync committee period {}, the store can verify period {} only",
                            signature_period, store_period));
  }

  // The update must be relevant: newer than the finalized header, or bringing the
  // missing next sync committee.
  const std::uint64_t attested_period = net.sync_committee_period_at_slot(attested_slot);
  // Lets through an update whose attested header is no newer than the finalized one, when it can
  // fill the missing committee. The periods must match, because a committee attested in another
  // period would be the next one for the wrong period.
  const bool brings_next_committee =
      !is_next_sync_committee_known() && is_sync_committee_update(update) && attested_period == store_period;
  if (!(attested_slot > finalized_header_.beacon.slot || brings_next_committee)) {
    return fail(
        fmt::format("update is not relevant: attested slot {} is not after the finalized slot {} and it "
                    "brings no needed sync committee",
                    attested_slot, finalized_header_.beacon.slot));
  }

  // The finality branch, when present, proves the finalized header in the attested state
  // (the genesis checkpoint is the zero root).
  if (!is_finality_update(update)) {
    // A finalized header without a proof must not pass unnoticed: process reads its slot to decide
    // whether finality moves.
    if (!(update.finalized_header == LightClientHeader{})) {
      return fail("update without a finality branch carries a finalized header");
    }
  } else {
    // Stays zero for slot 0, where the proof is made over the zero root instead of a header's
    // hash.
    Root finalized_root{};
    if (finalized_slot == 0) {
      if (!(update.finalized_header == LightClientHeader{})) {
        return fail("update finalizing the genesis slot carries a non-empty finalized header");
      }
    } else {
      TRY_VOID(check_header(update.finalized_header, net, "finalized"));
      finalized_root = hash_tree_root(update.finalized_header.beacon);
    }
    // The position of the finalized root in the state depends on the fork, so it is looked up by
    // the attested slot, whose state root the branch leads to.
    if (!ssz::is_valid_normalized_merkle_branch(finalized_root, update.finality_branch,
                                                finalized_root_gindex_at_slot(attested_slot, net),
                                                update.attested_header.beacon.state_root)) {
      return fail("invalid finality branch: the finalized header is not proven by the attested state root");
    }
  }

  // The next sync committee, when present, is proven by the attested state.
  if (!is_sync_committee_update(update)) {
    if (!update.next_sync_committee.is_empty()) {
      return fail("update without a next sync committee branch carries a next sync committee");
    }
  } else {
    TRY_VOID(check_committee_shape(update.next_sync_committee, net, "next"));
    // Only an update attested in the store's own period names the same next committee. With the
    // store at period 10, one attested in 11 carries the committee for 12, which has nothing to be
    // compared with yet.
    if (attested_period == store_period && is_next_sync_committee_known() &&
        !(update.next_sync_committee == next_sync_committee_)) {
      return fail("update's next sync committee differs from the one already verified for this period");
    }
    if (!ssz::is_valid_normalized_merkle_branch(
            hash_tree_root(update.next_sync_committee), update.next_sync_committee_branch,
            next_sync_committee_gindex_at_slot(attested_slot, net), update.attested_header.beacon.state_root)) {
      return fail("invalid next sync committee branch: the committee is not proven by the attested state root");
    }
  }

  // The sync committee of the signature's period signed the attested header.
  const SyncCommittee& committee = signature_period == store_period ? current_sync_committee_ : next_sync_committee_;
  TRY_VOID(check_committee_shape(committee, net, signature_period == store_period ? "current" : "next"));
  // The fork version is that of the slot before the signature. With 32-slot epochs, a signature at
  // slot 96 uses slot 95 and so epoch 2, which matters at a fork boundary. The max keeps the
  // unsigned subtraction from wrapping at slot 0.
  const Slot fork_version_slot = std::max<Slot>(update.signature_slot, 1) - 1;
  const Version fork_version = net.fork_version_at_epoch(net.epoch_at_slot(fork_version_slot));
  const Domain domain = net.compute_domain(kDomainSyncCommittee, fork_version);
  const Root signing_root = compute_signing_root(hash_tree_root(update.attested_header.beacon), domain);
  if (!verify_signature(committee, signature_period == store_period ? *current_keys_ : *next_keys_, aggregate,
                        signing_root)) {
    return fail(fmt::format("invalid sync committee signature over the attested header at slot {} ({} signers)",
                            attested_slot, participants));
  }
  return {};
}

bool LightClientStore::verify_signature(const SyncCommittee& committee, CommitteeKeys& keys,
                                        const SyncAggregate& aggregate, const Root& signing_root) const {
  // Runs once per committee, also across copies of the store. A failed decode counts as done: the
  // null result stays and the slower path below serves each later signature.
  std::call_once(keys.decoded, [&] { keys.keys = decode_keys(committee); });
  if (keys.keys) {
    std::vector<bool> participants(committee.pubkeys.size());
    for (std::size_t i = 0; i < participants.size(); ++i) participants[i] = aggregate.bit(i);
    return keys.keys->fast_aggregate_verify(participants, signing_root, aggregate.sync_committee_signature);
  }
  // A committee with a key that does not decode: only the signers' keys matter.
  std::vector<BlsPublicKey> signers;
  // One undecodable key that did not sign therefore does not block the others' signature.
  for (std::size_t i = 0; i < committee.pubkeys.size(); ++i) {
    if (aggregate.bit(i)) signers.push_back(committee.pubkeys[i]);
  }
  return bls::fast_aggregate_verify(signers, signing_root, aggregate.sync_committee_signature);
}

// Expects a validated update. Both periods are read before anything changes, and a misfit returns
// before the first write.
bool LightClientStore::apply_update(const LightClientUpdate& update) {
  const std::uint64_t store_period = finalized_period();
  const std::uint64_t update_finalized_period =
      network_.sync_committee_period_at_slot(update.finalized_header.beacon.slot);
  if (!is_next_sync_committee_known()) {
    if (update_finalized_period != store_period) return false;
    next_sync_committee_ = update.next_sync_committee;
    next_keys_ = std::make_shared<CommitteeKeys>();
  } else if (update_finalized_period == store_period + 1) {
    // The old next committee and its keys move over before being overwritten; keys already decoded
    // for it stay in use.
    current_sync_committee_ = std::move(next_sync_committee_);
    current_keys_ = std::move(next_keys_);
    next_sync_committee_ = update.next_sync_committee;
    next_keys_ = std::make_shared<CommitteeKeys>();
    // The participation window turns with the committees: the finished maximum still counts
    // towards the threshold for one more period.
    previous_max_active_participants_ = current_max_active_participants_;
    current_max_active_participants_ = 0;
  }
  // An update applied only for its committee may finalize an older header, which must not pull the
  // store back.
  if (update.finalized_header.beacon.slot > finalized_header_.beacon.slot) {
    finalized_header_ = update.finalized_header;
    if (finalized_header_.beacon.slot > optimistic_header_.beacon.slot) optimistic_header_ = finalized_header_;
  }
  return true;
}

// Nothing is recorded until validation succeeds, so the best candidate and the participation
// maxima reflect verified signatures alone.
Status LightClientStore::process(const LightClientUpdate& update, Slot current_slot) {
  TRY_VOID(validate_update(update, current_slot));
  const std::uint64_t participants = update.sync_aggregate.participants();

  if (!best_valid_update_ || is_better_update(update, *best_valid_update_, network_)) best_valid_update_ = update;

  // Raised before the threshold is read, so the update counts towards its own bar. After one with
  // 400 participants, an update with 200 fails (200 > 200 is false) and one with 201 passes.
  current_max_active_participants_ = std::max(current_max_active_participants_, participants);

  if (participants > safety_threshold() && update.attested_header.beacon.slot > optimistic_header_.beacon.slot) {
    optimistic_header_ = update.attested_header;
  }

  // Covers an update that brings the missing committee without newer finality. Its finalized and
  // attested headers must share a period, so that the committee belongs to the period being
  // finalized.
  const bool finalizes_next_committee = !is_next_sync_committee_known() && is_sync_committee_update(update) &&
                                        is_finality_update(update) &&
                                        network_.sync_committee_period_at_slot(update.finalized_header.beacon.slot) ==
                                            network_.sync_committee_period_at_slot(update.attested_header.beacon.slot);
  // Unlike the optimistic header, finality needs two thirds of the whole committee, however low
  // recent participation was.
  if (participants * 3 >= update.sync_aggregate.size() * 2 &&
      (update.finalized_header.beacon.slot > finalized_header_.beacon.slot || finalizes_next_committee)) {
    if (!apply_update(update)) {
      return fail("update's finalized header lies outside the store's sync committee period");
    }
    // Candidates were collected in case finality stalled. It has just advanced, so collecting
    // starts afresh.
    best_valid_update_.reset();
  }
  return {};
}

Status LightClientStore::process_update(const LightClientUpdate& update, Slot current_slot) {
  return with_context(process(update, current_slot), "Failed to process light client update");
}

Status LightClientStore::process_finality_update(const LightClientFinalityUpdate& update, Slot current_slot) {
  return with_context(process(to_update(update), current_slot), "Failed to process light client finality update");
}

Status LightClientStore::process_optimistic_update(const LightClientOptimisticUpdate& update, Slot current_slot) {
  return with_context(process(to_update(update), current_slot), "Failed to process light client optimistic update");
}

// A forced step does not ask for two thirds: the candidate passed validation, but may have had
// only the minimum participation.
bool LightClientStore::process_force_update(Slot current_slot) {
  const Slot finalized_slot = finalized_header_.beacon.slot;
  // The middle test comes before the subtraction because slots are unsigned: a clock behind the
  // finalized slot would wrap to a huge gap. A gap equal to the timeout still waits.
  if (!best_valid_update_ || current_slot <= finalized_slot ||
      current_slot - finalized_slot <= network_.update_timeout()) {
    return false;
  }
  // Taken out before applying, so the candidate is spent even when apply_update refuses it.
  LightClientUpdate best = std::move(*best_valid_update_);
  best_valid_update_.reset();
  // Without this, a candidate lacking newer finality would leave the finalized header in place.
  // One with no finality at all has slot 0 here and takes its attested header.
  if (best.finalized_header.beacon.slot <= finalized_header_.beacon.slot) best.finalized_header = best.attested_header;
  return apply_update(best);
}

}  // namespace tarvion::light_client
