// Verifying one mainnet sync-committee signature: the participating keys of the 512 aggregated,
// the signing root hashed to G2, one pairing check. Runs the same FastAggregateVerify through
// blst (npm @chainsafe/blst) in the same run for comparison.
//
//   bls_bench [iterations]

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "light_client/bls.hpp"
#include "light_client/beacon_json.hpp"
#include "light_client/bls_pairing.hpp"
#include "light_client/hash_to_curve.hpp"
#include "light_client/network.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"

namespace {

using namespace tarvion;
namespace bls = tarvion::light_client::bls;
using Json = nlohmann::json;

std::string hex(std::span<const std::uint8_t> bytes) {
  return "0x" + text::to_hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot open " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Timing {
  double median_us;
  double min_us;
};

Timing time_runs(int iterations, const std::function<void()>& body) {
  for (int i = 0; i < std::min(iterations, 20); ++i) body();
  std::vector<double> times;
  for (int i = 0; i < iterations; ++i) {
    auto start = std::chrono::steady_clock::now();
    body();
    times.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return {times[times.size() / 2], times.front()};
}

void print_row(const char* what, const Timing& t) {
  std::printf("  %-44s median %9.1f us   min %9.1f us\n", what, t.median_us, t.min_us);
}

}  // namespace

int main(int argc, char** argv) {
  int iterations = argc > 1 ? std::stoi(argv[1]) : 200;
  auto fixtures = std::filesystem::path(TARVION_SHARED_DIR) / "fixtures" / "lightclient" / "mainnet-capella";
  auto network = light_client::NetworkConfig::mainnet();
  auto bootstrap = light_client::beacon_json::parse_bootstrap(read_file(fixtures / "bootstrap.json"), network.sync_committee_size);
  auto updates = light_client::beacon_json::parse_updates(read_file(fixtures / "updates.json"), network.sync_committee_size);
  if (!bootstrap || !updates || updates->empty()) {
    std::fprintf(stderr, "cannot read the mainnet fixtures\n");
    return 1;
  }
  // The first update lies in the bootstrap's sync-committee period.
  const light_client::LightClientUpdate& update = updates->front();
  const std::vector<bls::PublicKeyBytes>& committee = bootstrap->current_sync_committee.pubkeys;
  const light_client::SyncAggregate& aggregate = update.sync_aggregate;
  std::vector<bool> participants(committee.size());
  std::vector<bls::PublicKeyBytes> signers;
  for (std::size_t i = 0; i < committee.size(); ++i) {
    participants[i] = aggregate.bit(i);
    if (participants[i]) signers.push_back(committee[i]);
  }
  const bls::SignatureBytes& signature = aggregate.sync_committee_signature;
  auto fork_version = network.fork_version_at_epoch(network.epoch_at_slot(update.signature_slot - 1));
  light_client::Root message = light_client::compute_signing_root(
      light_client::hash_tree_root(update.attested_header.beacon),
      network.compute_domain(light_client::kDomainSyncCommittee, fork_version));

  std::printf("mainnet update at slot %llu: %zu of %zu committee keys signed, signing root %s\n",
              static_cast<unsigned long long>(update.attested_header.beacon.slot), signers.size(), committee.size(),
              hex(message).c_str());

  auto decode_start = std::chrono::steady_clock::now();
  auto set = bls::PublicKeySet::from_bytes(committee);
  double decode_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - decode_start).count();
  if (!set || !set->fast_aggregate_verify(participants, message, signature)) {
    std::fprintf(stderr, "the mainnet signature did not verify\n");
    return 1;
  }
  auto flipped = message;
  flipped[31] ^= 1;
  if (set->fast_aggregate_verify(participants, flipped, signature)) {
    std::fprintf(stderr, "a changed message verified\n");
    return 1;
  }
  std::printf("decoding and validating the %zu committee keys once: %.1f ms\n\n", committee.size(), decode_ms);

  std::printf("tarvion (%d runs):\n", iterations);
  Timing ours = time_runs(iterations, [&] {
    if (!set->fast_aggregate_verify(participants, message, signature)) std::abort();
  });
  print_row("FastAggregateVerify, keys decoded once", ours);
  print_row("  signature decoding + G2 subgroup check",
            time_runs(iterations, [&] { (void)bls::decode_g2(signature); }));
  print_row("  summing the signers' keys one by one*", time_runs(iterations, [&] {
              bls::G1 sum;
              for (std::size_t i = 0; i < set->size(); ++i) {
                if (participants[i]) sum += (*set)[i].point();
              }
              (void)sum.to_affine();
            }));
  print_row("  hash_to_G2", time_runs(iterations, [&] { (void)bls::hash_to_g2(message, bls::kSignatureDst); }));
  {
    bls::G1Affine ps[2] = {bls::g1_generator(), -bls::g1_generator()};
    bls::G2Affine qs[2] = {bls::g2_generator(), bls::g2_generator()};
    print_row("  two-pair pairing check", time_runs(iterations, [&] { (void)bls::pairing_product_is_one(ps, qs); }));
  }
  print_row("FastAggregateVerify from bytes (keys decoded each run)",
            time_runs(std::max(iterations / 20, 3), [&] { (void)bls::fast_aggregate_verify(signers, message, signature); }));

  // The same check by blst.
  Json input = {{"message", hex(message)}, {"signature", hex(signature)}, {"iterations", iterations}};
  for (const auto& key : signers) input["pubkeys"].push_back(hex(key));
  auto input_path = std::filesystem::temp_directory_path() / ("tarvion-bls-bench-" + std::to_string(getpid()) + ".json");
  std::ofstream(input_path) << input.dump();
  process::Command node;
  node.program = "node";
  node.args = {std::string(TARVION_SOURCE_DIR) + "/bench/bls_blst_bench.js", input_path.string(), TARVION_PEERS_DIR};
  auto output = process::run(node);
  std::filesystem::remove(input_path);
  if (!output || !output->status.success()) {
    std::fprintf(stderr, "\nblst run failed: %s\n",
                 output ? output->stderr_text.c_str() : fmt::format("{:#}", output.error()).c_str());
    return 1;
  }
  Json blst = Json::parse(output->stdout_text);
  Timing theirs{blst["median_us"].get<double>(), blst["min_us"].get<double>()};
  std::printf("\nblst via @chainsafe/blst (%d runs, result %s):\n", iterations, blst["result"].get<bool>() ? "true" : "false");
  print_row("FastAggregateVerify, keys decoded once", theirs);
  std::printf("\nratio tarvion / blst (median): %.2fx\n", ours.median_us / theirs.median_us);
  std::printf("* shown for scale: the key set starts from the sum of all its keys and subtracts the absent ones\n");
  return 0;
}
