/*
 * Drives the light client store with recorded beacon data and checks which headers it ends up
 * holding. The spec cases initialize a store from a bootstrap, replay their steps in order and
 * compare header roots after every step. The mainnet tests share one set of parsed replies and
 * apply them in the order bootstrap, updates, finality, optimistic, because later replies are
 * signed by committees that earlier ones bring in. The last test copies the store as it stands
 * between those stages, edits one object per case and checks that the store refuses it for the
 * expected reason.
 */
#include "light_client/beacon_json.hpp"
#include "light_client/containers.hpp"
#include "light_client/network.hpp"
#include "light_client/sync.hpp"
#include "support/light_client_fixtures.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace lc = tarvion::light_client;
namespace fx = tarvion::light_client::fixtures;

namespace {

// Compares slot, beacon root and execution root instead of field by field; the beacon root already
// covers all fields of the beacon header. The checks are non-fatal, so one wrong header shows all
// of its mismatches, and which tells the finalized header from the optimistic one.
void expect_header(const lc::LightClientHeader& header, const fx::HeaderCheck& want, const lc::NetworkConfig& net,
                   const char* which) {
  EXPECT_EQ(header.beacon.slot, want.slot) << which;
  EXPECT_EQ(fx::hex_of(lc::hash_tree_root(header.beacon)), fx::hex_of(want.beacon_root)) << which;
  EXPECT_EQ(fx::hex_of(lc::execution_root(header, net)), fx::hex_of(want.execution_root)) << which;
}

}  // namespace

TEST(LightClientSync, SpecCasesReachTheExpectedHeadersAtEveryStep) {
  for (const auto& c : fx::spec_cases()) {
    SCOPED_TRACE(c.first + "/" + c.second);
    const auto [dir, fork, net, meta, trusted_root] = fx::open_spec_case(c);

    // The last argument is the sync committee size: 32 for the spec cases, against 512 for the
    // mainnet replies further down.
    const auto bootstrap = lc::decode_bootstrap(fx::read_ssz_snappy(dir / "bootstrap.ssz_snappy"), fork, 32);
    // A failed ASSERT leaves the whole test, not just this case, so the cases after it do not run;
    // the scoped trace names the one that stopped it.
    ASSERT_TRUE(bootstrap) << bootstrap.error().alternate();
    auto store = lc::LightClientStore::initialize(net, trusted_root, *bootstrap);
    ASSERT_TRUE(store) << store.error().alternate();

    const auto steps = fx::read_steps(dir);
    // Without steps the loop below would check nothing and the case would pass.
    ASSERT_FALSE(steps.empty());
    // One store lives through all steps of a case, so the order matters: a step is judged on the
    // state that the earlier ones left behind.
    for (std::size_t i = 0; i < steps.size(); ++i) {
      const auto& step = steps[i];
      SCOPED_TRACE(fmt::format("step {} ({})", i, step.force ? "force_update" : step.update));
      // A forced step has no update file. It hands the store nothing but the current slot, and its
      // effect shows in the header checks below.
      if (step.force) {
        store->process_force_update(step.current_slot);
      } else {
        // The step names its update without the extension, and the file lies beside the bootstrap.
        const auto update = lc::decode_update(fx::read_ssz_snappy(dir / (step.update + ".ssz_snappy")), fork, 32);
        ASSERT_TRUE(update) << update.error().alternate();
        const auto processed = store->process_update(*update, step.current_slot);
        ASSERT_TRUE(processed) << processed.error().alternate();
      }
      expect_header(store->finalized_header(), step.finalized, net, "finalized");
      // The optimistic header is compared just where the step gives one; the finalized header is
      // compared after every step.
      if (step.optimistic) expect_header(store->optimistic_header(), *step.optimistic, net, "optimistic");
    }
  }
}

namespace {

// The mainnet Capella replies, decoded once.
struct Mainnet {
  lc::NetworkConfig net = lc::NetworkConfig::mainnet();
  lc::LightClientBootstrap bootstrap;
  std::vector<lc::LightClientUpdate> updates;
  lc::LightClientFinalityUpdate finality;
  lc::LightClientOptimisticUpdate optimistic;
  // Taken from the bootstrap itself when the replies are loaded, so the unedited bootstrap matches
  // it.
  lc::Root trusted_root{};
  // The clock for all mainnet calls, one slot after the newest attested header (7109431). A
  // signature slot of kNow + 1 is already refused as lying in the future.
  static constexpr lc::Slot kNow = 7109432;
};

const Mainnet& mainnet() {
  // The static is filled on the first call and shared from then on, so tests must copy whatever
  // they want to edit. A reply that does not parse makes value() throw; the static then stays
  // uninitialized and the next caller tries again.
  static const Mainnet loaded = [] {
    Mainnet m;
    const auto dir = fx::mainnet_dir();
    m.bootstrap = lc::beacon_json::parse_bootstrap(fx::read_text(dir / "bootstrap.json"), 512).value();
    m.updates = lc::beacon_json::parse_updates(fx::read_text(dir / "updates.json"), 512).value();
    m.finality = lc::beacon_json::parse_finality_update(fx::read_text(dir / "finality.json"), 512).value();
    m.optimistic = lc::beacon_json::parse_optimistic_update(fx::read_text(dir / "optimistic.json"), 512).value();
    // The hash covers the beacon header alone. Changes to the committee or to the execution part
    // of the bootstrap leave this root as it is and have to be caught by their Merkle branches.
    m.trusted_root = lc::hash_tree_root(m.bootstrap.header.beacon);
    return m;
  }();
  return loaded;
}

}  // namespace

TEST(LightClientSync, MainnetBootstrapUpdatesFinalityAndOptimisticVerify) {
  const auto& m = mainnet();
  auto store = lc::LightClientStore::initialize(m.net, m.trusted_root, m.bootstrap);
  ASSERT_TRUE(store) << store.error().alternate();
  // A period is 8192 slots on mainnet, so period 862 starts at slot 7061504.
  EXPECT_EQ(store->finalized_period(), 862u);
  // A bootstrap proves the current committee but not the next one, so at this point the store can
  // check signatures of period 862 alone.
  EXPECT_FALSE(store->is_next_sync_committee_known());

  // The first update is older than the bootstrap but brings the next committee.
  for (const auto& u : m.updates) {
    // The order of the updates matters: one brings the committee that signs in the following
    // period, so skipping one would leave the store unable to verify the next.
    const auto r = store->process_update(u, Mainnet::kNow);
    ASSERT_TRUE(r) << "update at " << u.attested_header.beacon.slot << ": " << r.error().alternate();
    EXPECT_TRUE(store->is_next_sync_committee_known());
  }
  // Having taken the last update, the store must have followed its finalized header and not stayed
  // at an earlier one.
  EXPECT_EQ(store->finalized_header().beacon.slot, m.updates.back().finalized_header.beacon.slot);
  EXPECT_EQ(store->finalized_period(), 867u);
  // The committee of period 867 was announced a period earlier, as the next committee of the last
  // update but one. The last update itself carries the committee after that.
  EXPECT_EQ(store->current_sync_committee(), m.updates[m.updates.size() - 2].next_sync_committee);

  // This moves both headers: the finalized one to 7109344, which is still in period 867 (slots
  // 7102464 to 7110655), and the optimistic one to 7109430.
  const auto f = store->process_finality_update(m.finality, Mainnet::kNow);
  ASSERT_TRUE(f) << f.error().alternate();
  EXPECT_EQ(store->finalized_header().beacon.slot, 7109344u);
  EXPECT_EQ(store->finalized_header().execution.block_number, 17923026u);
  EXPECT_EQ(fx::hex_of(store->finalized_header().execution.block_hash),
            "0xbc8499537876e5406c7a65e25f99063f1cd85a17014a3aa5ade38271b1fbf64f");
  EXPECT_EQ(store->optimistic_header().beacon.slot, 7109430u);

  // An optimistic update carries no finalized header, so just the optimistic header advances, by
  // one slot from 7109430 to 7109431.
  const auto o = store->process_optimistic_update(m.optimistic, Mainnet::kNow);
  ASSERT_TRUE(o) << o.error().alternate();
  EXPECT_EQ(store->optimistic_header().beacon.slot, 7109431u);
  EXPECT_EQ(store->optimistic_header().execution.block_number, 17923113u);
  EXPECT_EQ(fx::hex_of(store->optimistic_header().execution.state_root),
            "0xb23aaefaa6757436f1e6054a7568d4e6bfbf54b7958e5be9f49b3389ef6694af");

  // A signature from an earlier period can no longer be checked by the store.
  auto stale = m.optimistic;
  // Header and signature slot are replaced together so that both belong to period 862, while the
  // store now stands at 867. The aggregate still belongs to the newer header, but the expected
  // error names the period, so that check is the one that reports.
  stale.attested_header = m.updates.front().attested_header;
  stale.signature_slot = m.updates.front().signature_slot;
  const auto s = store->process_optimistic_update(stale, Mainnet::kNow);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().chain_contains_ci("signed in sync committee period 862")) << s.error().alternate();
}

TEST(LightClientSync, RefusesABootstrapThatDoesNotMatchTheTrustedRoot) {
  const auto& m = mainnet();
  auto wrong = m.trusted_root;
  // One bit in the last of the 32 bytes is enough to make the roots differ.
  wrong[31] ^= 1;
  const auto r = lc::LightClientStore::initialize(m.net, wrong, m.bootstrap);
  ASSERT_FALSE(r);
  // message() gives the outermost context alone; the actual cause sits deeper and is looked for in
  // the whole chain.
  EXPECT_EQ(r.error().message(), "Failed to bootstrap the light client store");
  EXPECT_TRUE(r.error().chain_contains_ci("does not match the trusted block root")) << r.error().alternate();
}

namespace {

// Counts bits from the lowest bit of the first byte: bit 77 is byte 9 (77 / 8), mask 0x20 (77 % 8
// = 5). The index is not checked, so it must stay below eight times the size. Bit 380 is in the
// last byte of a 48-byte key, bit 2047 the very last of the logs bloom.
void flip(std::span<std::uint8_t> bytes, std::size_t bit) {
  bytes[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
}
// The bit must be below 64. Bit 0 turns slot 7061719 into 7061718.
void flip(std::uint64_t& v, unsigned bit) { v ^= std::uint64_t{1} << bit; }

// One object of the mainnet sequence, with one bit changed.
struct Objects {
  // The members are filled by position from the mainnet replies, so their order must match the
  // initializer in the loop below. All four are copied for a case, although just the one that its
  // target names is processed.
  lc::LightClientBootstrap bootstrap;
  std::vector<lc::LightClientUpdate> updates;
  lc::LightClientFinalityUpdate finality;
  lc::LightClientOptimisticUpdate optimistic;
};

// Names both the object to process and the stage of the store that receives it, since an object is
// accepted just after those before it have been applied.
enum class Target { Bootstrap, FirstUpdate, LaterUpdate, Finality, Optimistic };

struct FlipCase {
  const char* name;
  Target target;
  // Edits the case's own copy in place. It must touch the object that target names, or the case
  // would process an unchanged object and fail as accepted.
  std::function<void(Objects&)> edit;
  // A part of the expected reason, searched for anywhere in the error chain without regard to
  // case. It pins down which check refused the object, not merely that something did.
  const char* error;
};

}  // namespace

TEST(LightClientSync, RefusesAnySingleFlippedBit) {
  const auto& m = mainnet();
  // Stores as they stand before each object, so every case verifies one object.
  auto initial = lc::LightClientStore::initialize(m.net, m.trusted_root, m.bootstrap).value();
  // Each stage starts as a copy of the one before, so the earlier stores keep their state for the
  // cases that need them. This one ends up with the committees of periods 862 and 863.
  auto after_first = initial;
  ASSERT_TRUE(after_first.process_update(m.updates[0], Mainnet::kNow));
  auto after_updates = after_first;
  // Starts at 1 because the first update is already in the copied store.
  for (std::size_t i = 1; i < m.updates.size(); ++i)
    ASSERT_TRUE(after_updates.process_update(m.updates[i], Mainnet::kNow));
  auto after_finality = after_updates;
  ASSERT_TRUE(after_finality.process_finality_update(m.finality, Mainnet::kNow));

  const char* kSignature = "invalid sync committee signature";
  // The expected errors also fix the order of the checks. A flipped bootstrap body root changes
  // the block root too, yet the execution proof is what complains, so it comes before the trusted
  // root. A flipped attested state root breaks the finality branch before the signature is
  // reached. The same flip in an optimistic update, which has no such branch, gets as far as the
  // signature, as do slot, proposer and parent root, which no branch depends on.
  const FlipCase cases[] = {
      // Bootstrap.
      {"bootstrap slot", Target::Bootstrap, [](Objects& o) { flip(o.bootstrap.header.beacon.slot, 3); },
       "trusted block root"},
      {"bootstrap proposer", Target::Bootstrap, [](Objects& o) { flip(o.bootstrap.header.beacon.proposer_index, 0); },
       "trusted block root"},
      {"bootstrap parent root", Target::Bootstrap, [](Objects& o) { flip(o.bootstrap.header.beacon.parent_root, 77); },
       "trusted block root"},
      {"bootstrap state root", Target::Bootstrap, [](Objects& o) { flip(o.bootstrap.header.beacon.state_root, 0); },
       "trusted block root"},
      {"bootstrap body root", Target::Bootstrap, [](Objects& o) { flip(o.bootstrap.header.beacon.body_root, 255); },
       "not proven by its block body root"},
      {"bootstrap execution state root", Target::Bootstrap,
       [](Objects& o) { flip(o.bootstrap.header.execution.state_root, 9); }, "not proven by its block body root"},
      {"bootstrap execution branch", Target::Bootstrap,
       [](Objects& o) { flip(o.bootstrap.header.execution_branch[2], 100); }, "not proven by its block body root"},
      {"bootstrap committee key", Target::Bootstrap,
       [](Objects& o) { flip(o.bootstrap.current_sync_committee.pubkeys[300], 5); },
       "invalid current sync committee branch"},
      {"bootstrap aggregate key", Target::Bootstrap,
       [](Objects& o) { flip(o.bootstrap.current_sync_committee.aggregate_pubkey, 380); },
       "invalid current sync committee branch"},
      {"bootstrap committee branch", Target::Bootstrap,
       [](Objects& o) { flip(o.bootstrap.current_sync_committee_branch[4], 1); },
       "invalid current sync committee branch"},
      // A sync-committee update with finality.
      {"attested slot", Target::FirstUpdate, [](Objects& o) { flip(o.updates[0].attested_header.beacon.slot, 0); },
       kSignature},
      {"attested proposer", Target::FirstUpdate,
       [](Objects& o) { flip(o.updates[0].attested_header.beacon.proposer_index, 7); }, kSignature},
      {"attested parent root", Target::FirstUpdate,
       [](Objects& o) { flip(o.updates[0].attested_header.beacon.parent_root, 200); }, kSignature},
      {"attested state root", Target::FirstUpdate,
       [](Objects& o) { flip(o.updates[0].attested_header.beacon.state_root, 31); }, "invalid finality branch"},
      {"attested body root", Target::FirstUpdate,
       [](Objects& o) { flip(o.updates[0].attested_header.beacon.body_root, 64); },
       "attested header at slot 7061719 is invalid"},
      {"attested block hash", Target::FirstUpdate,
       [](Objects& o) { flip(o.updates[0].attested_header.execution.block_hash, 1); },
       "attested header at slot 7061719 is invalid"},
      {"attested logs bloom", Target::FirstUpdate,
       [](Objects& o) { flip(o.updates[0].attested_header.execution.logs_bloom, 2047); },
       "attested header at slot 7061719 is invalid"},
      {"attested extra data", Target::FirstUpdate,
       [](Objects& o) { flip(o.updates[0].attested_header.execution.extra_data, 0); },
       "attested header at slot 7061719 is invalid"},
      {"attested execution branch", Target::FirstUpdate,
       [](Objects& o) { flip(o.updates[0].attested_header.execution_branch[3], 0); },
       "attested header at slot 7061719 is invalid"},
      {"next committee key", Target::FirstUpdate,
       [](Objects& o) { flip(o.updates[0].next_sync_committee.pubkeys[0], 17); }, "invalid next sync committee branch"},
      {"next aggregate key", Target::FirstUpdate,
       [](Objects& o) { flip(o.updates[0].next_sync_committee.aggregate_pubkey, 0); },
       "invalid next sync committee branch"},
      {"next committee branch", Target::FirstUpdate,
       [](Objects& o) { flip(o.updates[0].next_sync_committee_branch[0], 0); }, "invalid next sync committee branch"},
      {"finalized slot", Target::FirstUpdate, [](Objects& o) { flip(o.updates[0].finalized_header.beacon.slot, 1); },
       "invalid finality branch"},
      {"finalized state root", Target::FirstUpdate,
       [](Objects& o) { flip(o.updates[0].finalized_header.beacon.state_root, 128); }, "invalid finality branch"},
      {"finalized block number", Target::FirstUpdate,
       [](Objects& o) { flip(o.updates[0].finalized_header.execution.block_number, 0); },
       "finalized header at slot 7061632 is invalid"},
      {"finality branch", Target::FirstUpdate, [](Objects& o) { flip(o.updates[0].finality_branch[5], 66); },
       "invalid finality branch"},
      {"signature", Target::FirstUpdate,
       [](Objects& o) { flip(o.updates[0].sync_aggregate.sync_committee_signature, 700); }, kSignature},
      {"participation bit", Target::FirstUpdate,
       [](Objects& o) { flip(o.updates[0].sync_aggregate.sync_committee_bits, 3); }, kSignature},
      // An update signed by the next committee.
      {"later signature", Target::LaterUpdate,
       [](Objects& o) { flip(o.updates[1].sync_aggregate.sync_committee_signature, 9); }, kSignature},
      {"later next committee key", Target::LaterUpdate,
       [](Objects& o) { flip(o.updates[1].next_sync_committee.pubkeys[511], 0); },
       "invalid next sync committee branch"},
      // Finality and optimistic updates.
      {"finality signature", Target::Finality,
       [](Objects& o) { flip(o.finality.sync_aggregate.sync_committee_signature, 380); }, kSignature},
      {"finality attested root", Target::Finality,
       [](Objects& o) { flip(o.finality.attested_header.beacon.parent_root, 3); }, kSignature},
      {"finality finalized body", Target::Finality,
       [](Objects& o) { flip(o.finality.finalized_header.beacon.body_root, 3); },
       "finalized header at slot 7109344 is invalid"},
      {"finality branch", Target::Finality, [](Objects& o) { flip(o.finality.finality_branch[0], 0); },
       "invalid finality branch"},
      {"optimistic signature", Target::Optimistic,
       [](Objects& o) { flip(o.optimistic.sync_aggregate.sync_committee_signature, 2); }, kSignature},
      {"optimistic state root", Target::Optimistic,
       [](Objects& o) { flip(o.optimistic.attested_header.beacon.state_root, 2); }, kSignature},
      {"optimistic participation", Target::Optimistic,
       [](Objects& o) { flip(o.optimistic.sync_aggregate.sync_committee_bits, 80); }, kSignature},
      {"optimistic execution", Target::Optimistic,
       [](Objects& o) { flip(o.optimistic.attested_header.execution.state_root, 2); },
       "attested header at slot 7109431 is invalid"},
      // Not bit flips, but the same kind of tampering: slots the store cannot accept.
      {"signature from the future", Target::Optimistic,
       [](Objects& o) { o.optimistic.signature_slot = Mainnet::kNow + 1; }, "lies ahead of the clock"},
      {"period skipped", Target::LaterUpdate, [](Objects& o) { o.updates[1] = o.updates[2]; },
       "the store can verify periods 862 and 863 only"},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh copies for each case keep one edit from leaking into the next.
    Objects o{m.bootstrap, m.updates, m.finality, m.optimistic};
    c.edit(o);
    tarvion::Status r;
    switch (c.target) {
      case Target::Bootstrap: {
        auto s = lc::LightClientStore::initialize(m.net, m.trusted_root, o.bootstrap);
        // Initializing yields a store or an error, the other calls a plain status. Dropping the
        // store here lets all targets share the checks below.
        r = s ? tarvion::Status{} : tarvion::Status(tl::unexpected(s.error()));
        break;
      }
      // Works on a temporary copy, as processing may change the store and later cases need this
      // stage untouched.
      case Target::FirstUpdate: r = lc::LightClientStore(initial).process_update(o.updates[0], Mainnet::kNow); break;
      case Target::LaterUpdate:
        // The second update is signed in period 863, by the committee that the first one brought,
        // so it needs the store after that first update. This is also why putting the third update
        // in its place fails: it lies outside periods 862 and 863.
        r = lc::LightClientStore(after_first).process_update(o.updates[1], Mainnet::kNow);
        break;
      case Target::Finality:
        r = lc::LightClientStore(after_updates).process_finality_update(o.finality, Mainnet::kNow);
        break;
      case Target::Optimistic:
        // The store already holds the optimistic header of slot 7109430 here, and the unedited
        // object would move it to 7109431.
        r = lc::LightClientStore(after_finality).process_optimistic_update(o.optimistic, Mainnet::kNow);
        break;
    }
    if (r) {
      // There is no error to look at when the object was accepted, so the case is recorded as
      // failed and the loop goes on with the others.
      ADD_FAILURE() << "accepted";
      continue;
    }
    EXPECT_TRUE(r.error().chain_contains_ci(c.error)) << r.error().alternate();
  }
}
