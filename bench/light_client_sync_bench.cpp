// Light-client sync on the mainnet Capella fixtures: the beacon API replies parsed, the store
// bootstrapped from the trusted root, then the six updates (one per sync-committee period),
// the finality update and the optimistic update processed. Prints the median wall and CPU
// (process) time of the whole sync over several runs, the share of each stage, and the
// figure beside its target (at most 150 ms wall); exits with status 1 when it is missed.
// The costly stages inside update processing (decoding the committees' keys, the signature
// checks) are timed on their own in each run, on the same committees and signatures.
//
//   light_client_sync_bench [runs=7]

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "crypto/bls.hpp"
#include "light_client/beacon_json.hpp"
#include "light_client/network.hpp"
#include "light_client/sync.hpp"
#include "platform/thread_stop.hpp"
#include "support/paths.hpp"

namespace {

using namespace tarvion;
namespace lc = tarvion::light_client;

// The slot every process call is told is the current one. It is fixed so the fixtures are judged
// at the same moment in each run. With mainnet's 8192 slots per period, 7109432 / 8192 is about
// 867.85, so it lies in period 867, the period the finished store must reach.
constexpr lc::Slot kNow = 7109432;
constexpr double kTargetMs = 150;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot open " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The process clock adds up the CPU time of all threads, so a stage that spreads its work over
// several cores can show more CPU than wall time.
double cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  // Both parts become milliseconds: 1 s and 250,000,000 ns give 1000 + 250 = 1250.
  return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

// Wall and CPU milliseconds of one call.
struct Cost {
  double wall = 0, cpu = 0;
  Cost& operator+=(const Cost& other) {
    wall += other.wall;
    cpu += other.cpu;
    return *this;
  }
};

template <class Body>
Cost measure(Body&& body) {
  // The wall clock is the outer one at the start, but the braced result below is evaluated left to
  // right, so at the end it is read first, before the CPU clock.
  auto wall_start = std::chrono::steady_clock::now();
  double cpu_start = cpu_ms();
  body();
  return {std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall_start).count(),
          cpu_ms() - cpu_start};
}

// Takes a copy, so sorting leaves the caller's run order alone. Seven values give index 3, the
// middle one; an even count gives the upper of the two middle values, such as index 2 of four.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Ends with status 1, the same status as a missed target; only the message on stderr tells the two
// apart. Being noreturn, it lets callers use a result straight after the check that calls it.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// Owns everything one parse yields. The committee and signature tables in main point into such an
// object, so the one they are built from must outlive them and stay unchanged.
struct Objects {
  lc::LightClientBootstrap bootstrap;
  std::vector<lc::LightClientUpdate> updates;
  lc::LightClientFinalityUpdate finality;
  lc::LightClientOptimisticUpdate optimistic;
};

}  // namespace

int main(int argc, char** argv) {
  // Every runtime thread stops before the libraries' teardown at exit.
  const tarvion::rt::StopThreadsAtExit stop_threads;
  int runs = argc > 1 ? std::stoi(argv[1]) : 7;
  const auto dir = std::filesystem::path(test::shared_dir()) / "fixtures" / "lightclient" / "mainnet-capella";
  const std::string bootstrap_json = read_file(dir / "bootstrap.json");
  const std::string updates_json = read_file(dir / "updates.json");
  const std::string finality_json = read_file(dir / "finality.json");
  const std::string optimistic_json = read_file(dir / "optimistic.json");
  const auto network = lc::NetworkConfig::mainnet();
  const std::size_t size = network.sync_committee_size;

  // Works on text already in memory, so file reading stays out of the timed parse. One reply that
  // does not parse ends the program.
  auto parse_all = [&] {
    auto bootstrap = lc::beacon_json::parse_bootstrap(bootstrap_json, size);
    auto updates = lc::beacon_json::parse_updates(updates_json, size);
    auto finality = lc::beacon_json::parse_finality_update(finality_json, size);
    auto optimistic = lc::beacon_json::parse_optimistic_update(optimistic_json, size);
    if (!bootstrap || !updates || !finality || !optimistic) die("cannot parse the mainnet fixtures");
    return Objects{std::move(*bootstrap), std::move(*updates), std::move(*finality), std::move(*optimistic)};
  };
  // Parsed once outside the timing, for the stages timed alone. Each run parses its own objects
  // for the sync.
  const Objects objects = parse_all();

  // The committees that sign something during the sync, by period, and what they sign.
  std::map<std::uint64_t, const lc::SyncCommittee*> committees;
  // The bootstrap's committee signs in the bootstrap's own period. An update carries the committee
  // of the period after its attested header, hence the + 1 below: one attested in period 866 files
  // its committee under 867.
  committees[network.sync_committee_period_at_slot(objects.bootstrap.header.beacon.slot)] =
      &objects.bootstrap.current_sync_committee;
  for (const auto& u : objects.updates) {
    committees[network.sync_committee_period_at_slot(u.attested_header.beacon.slot) + 1] = &u.next_sync_committee;
  }
  struct Signed {
    const lc::SyncCommittee* committee;
    lc::Root root;
    const lc::SyncAggregate* aggregate;
  };
  std::vector<Signed> signatures;
  auto add_signed = [&](const lc::LightClientHeader& attested, lc::Slot signature_slot,
                        const lc::SyncAggregate& aggregate) {
    // The fork version is taken from the slot before the signature slot. Raising the slot to at
    // least 1 first keeps the subtraction from going below zero: slots 0 and 1 both give 0.
    auto fork_version = network.fork_version_at_epoch(network.epoch_at_slot(std::max<lc::Slot>(signature_slot, 1) - 1));
    auto root = lc::compute_signing_root(lc::hash_tree_root(attested.beacon),
                                         network.compute_domain(lc::kDomainSyncCommittee, fork_version));
    // The signer is looked up by the signature's slot, not the attested header's, because the two
    // can fall on either side of a period boundary. A period without a known committee makes at()
    // throw.
    signatures.push_back({committees.at(network.sync_committee_period_at_slot(signature_slot)), root, &aggregate});
  };
  for (const auto& u : objects.updates) add_signed(u.attested_header, u.signature_slot, u.sync_aggregate);
  add_signed(objects.finality.attested_header, objects.finality.signature_slot, objects.finality.sync_aggregate);
  add_signed(objects.optimistic.attested_header, objects.optimistic.signature_slot, objects.optimistic.sync_aggregate);
  std::map<const lc::SyncCommittee*, std::shared_ptr<tarvion::crypto::bls::PublicKeySet>> decoded;
  // Indexing alone inserts an empty entry, so a committee that signs several times is decoded once
  // per run.
  for (const auto& s : signatures) decoded[s.committee];

  // Each run: the whole sync, then its two costly stages on their own.
  std::vector<double> total_wall, total_cpu, parse_wall, parse_cpu, decode_wall, decode_cpu, verify_wall, verify_cpu;
  for (int run = 0; run < runs; ++run) {
    Objects o;
    Cost parse = measure([&] { o = parse_all(); });
    // Optional because the store is created inside the timed lambda but checked after it.
    std::optional<lc::LightClientStore> store;
    Cost rest = measure([&] {
      // The trusted root is computed from the bootstrap's own header, and that hashing counts
      // towards the sync time.
      auto initialized =
          lc::LightClientStore::initialize(network, lc::hash_tree_root(o.bootstrap.header.beacon), o.bootstrap);
      if (!initialized) die(fmt::format("bootstrap failed: {:#}", initialized.error()));
      store.emplace(std::move(*initialized));
      for (const auto& update : o.updates) {
        if (auto r = store->process_update(update, kNow); !r) die(fmt::format("update failed: {:#}", r.error()));
      }
      if (auto r = store->process_finality_update(o.finality, kNow); !r) die(fmt::format("{:#}", r.error()));
      if (auto r = store->process_optimistic_update(o.optimistic, kNow); !r) die(fmt::format("{:#}", r.error()));
    });
    // Checked outside the timing: a sync that stopped short of the last period would give a time
    // for less work.
    if (store->finalized_period() != 867) die("the store did not reach period 867");
    Cost total = parse;
    total += rest;
    Cost decode = measure([&] {
      for (auto& [committee, keys] : decoded) {
        auto set = tarvion::crypto::bls::PublicKeySet::from_bytes(committee->pubkeys);
        if (!set) die("a committee key does not decode");
        keys = std::make_shared<tarvion::crypto::bls::PublicKeySet>(std::move(*set));
      }
    });
    // Uses the key sets decoded just above, so this figure holds no key decoding.
    Cost verify = measure([&] {
      for (const auto& s : signatures) {
        // One flag per committee member, in the order of its keys, tells the check which keys take
        // part in the aggregate.
        std::vector<bool> participants(s.committee->pubkeys.size());
        for (std::size_t i = 0; i < participants.size(); ++i) participants[i] = s.aggregate->bit(i);
        if (!decoded[s.committee]->fast_aggregate_verify(participants, s.root, s.aggregate->sync_committee_signature)) {
          die("a sync committee signature did not verify");
        }
      }
    });
    total_wall.push_back(total.wall);
    total_cpu.push_back(total.cpu);
    parse_wall.push_back(parse.wall);
    parse_cpu.push_back(parse.cpu);
    decode_wall.push_back(decode.wall);
    decode_cpu.push_back(decode.cpu);
    verify_wall.push_back(verify.wall);
    verify_cpu.push_back(verify.cpu);
    std::printf(
        "run %d: sync %.1f ms wall, %.1f ms CPU; alone: key decoding %.1f ms wall, %.1f ms CPU, "
        "signature checks %.1f ms\n",
        run + 1, total.wall, total.cpu, decode.wall, decode.cpu, verify.wall);
  }

  // Each median is taken on its own, so the wall and CPU figures may come from different runs.
  const double wall = median(total_wall), cpu = median(total_cpu);
  std::printf("\nsync, median of %d runs: %.1f ms wall, %.1f ms CPU (all threads)\n", runs, wall, cpu);
  std::printf("  %-40s %9s %9s %8s\n", "stage", "wall ms", "CPU ms", "CPU share");
  auto stage = [&](const std::string& what, double stage_wall, double stage_cpu) {
    std::printf("  %-40s %9.1f %9.1f %7.1f %%\n", what.c_str(), stage_wall, stage_cpu, 100 * stage_cpu / cpu);
  };
  const double pw = median(parse_wall), pc = median(parse_cpu), dw = median(decode_wall), dc = median(decode_cpu),
               vw = median(verify_wall), vc = median(verify_cpu);
  stage("parsing the beacon API replies", pw, pc);
  stage(fmt::format("decoding {} committees' keys", decoded.size()), dw, dc);
  stage(fmt::format("{} sync-committee signature checks", signatures.size()), vw, vc);
  // The stages were timed apart from the sync, so their medians can add up to more than the total;
  // the remainder is then shown as zero.
  stage("the rest (hashing, Merkle branches)", std::max(0.0, wall - pw - dw - vw), std::max(0.0, cpu - pc - dc - vc));
  // Exactly 150 ms still meets the target. A sync of 75 ms prints as 0.50x.
  bool ok = wall <= kTargetMs;
  std::printf("\nsync wall time %.1f ms: %.2fx of the %.0f ms target, %s\n", wall, wall / kTargetMs, kTargetMs,
              ok ? "met" : "MISSED");
  return ok ? 0 : 1;
}
