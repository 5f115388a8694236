// Verifying one mainnet sync-committee signature: the participating keys of the 512 aggregated,
// the signing root hashed to G2, one pairing check. Runs the same FastAggregateVerify through
// blst (npm @chainsafe/blst) in the same run for comparison.
//
//   bls_bench [iterations]

#include <openssl/sha.h>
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
#include "light_client/bls_pairing.hpp"
#include "light_client/hash_to_curve.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"

namespace {

using namespace tarvion;
using Json = nlohmann::json;
using Bytes32 = std::array<std::uint8_t, 32>;

std::vector<std::uint8_t> from_hex(std::string_view hex) {
  if (hex.starts_with("0x")) hex.remove_prefix(2);
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(std::uint8_t(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

template <std::size_t N>
std::array<std::uint8_t, N> fixed_from_hex(std::string_view hex) {
  auto bytes = from_hex(hex);
  std::array<std::uint8_t, N> out{};
  if (bytes.size() != N) throw std::runtime_error("wrong length: " + std::string(hex));
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

std::string hex(std::span<const std::uint8_t> bytes) {
  return "0x" + text::to_hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

Json read_json(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot open " + path.string());
  return Json::parse(in);
}

Bytes32 sha256_pair(const Bytes32& a, const Bytes32& b) {
  std::uint8_t buffer[64];
  std::copy(a.begin(), a.end(), buffer);
  std::copy(b.begin(), b.end(), buffer + 32);
  Bytes32 out;
  SHA256(buffer, sizeof buffer, out.data());
  return out;
}

Bytes32 uint64_leaf(std::uint64_t value) {
  Bytes32 leaf{};
  for (int k = 0; k < 8; ++k) leaf[std::size_t(k)] = std::uint8_t(value >> (8 * k));
  return leaf;
}

// hash_tree_root of a BeaconBlockHeader (five fields padded to eight leaves).
Bytes32 header_root(const Json& beacon) {
  std::vector<Bytes32> leaves = {
      uint64_leaf(std::stoull(beacon["slot"].get<std::string>())),
      uint64_leaf(std::stoull(beacon["proposer_index"].get<std::string>())),
      fixed_from_hex<32>(beacon["parent_root"].get<std::string>()),
      fixed_from_hex<32>(beacon["state_root"].get<std::string>()),
      fixed_from_hex<32>(beacon["body_root"].get<std::string>()),
      Bytes32{}, Bytes32{}, Bytes32{}};
  while (leaves.size() > 1) {
    std::vector<Bytes32> next;
    for (std::size_t i = 0; i < leaves.size(); i += 2) next.push_back(sha256_pair(leaves[i], leaves[i + 1]));
    leaves = std::move(next);
  }
  return leaves[0];
}

// The sync-committee signing root on mainnet at Capella (fork version 0x03000000).
Bytes32 signing_root(const Json& beacon) {
  Bytes32 version{};
  version[0] = 0x03;
  auto genesis_validators_root =
      fixed_from_hex<32>("0x4b363db94e286120d76eb905340fdd4e54bfe9f06bf33ff6cf5ad27f511bfe95");
  Bytes32 fork_data_root = sha256_pair(version, genesis_validators_root);
  Bytes32 domain{};
  domain[0] = 0x07;  // DOMAIN_SYNC_COMMITTEE
  std::copy(fork_data_root.begin(), fork_data_root.begin() + 28, domain.begin() + 4);
  return sha256_pair(header_root(beacon), domain);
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
  Json bootstrap = read_json(fixtures / "bootstrap.json");
  Json update = read_json(fixtures / "updates.json").at(0)["data"];

  std::vector<bls::PublicKeyBytes> committee;
  for (const auto& key : bootstrap["data"]["current_sync_committee"]["pubkeys"]) {
    committee.push_back(fixed_from_hex<48>(key.get<std::string>()));
  }
  auto bits = from_hex(update["sync_aggregate"]["sync_committee_bits"].get<std::string>());
  std::vector<bool> participants(committee.size());
  std::vector<bls::PublicKeyBytes> signers;
  for (std::size_t i = 0; i < committee.size(); ++i) {
    participants[i] = (bits[i / 8] >> (i % 8)) & 1;
    if (participants[i]) signers.push_back(committee[i]);
  }
  auto signature = fixed_from_hex<96>(update["sync_aggregate"]["sync_committee_signature"].get<std::string>());
  Bytes32 message = signing_root(update["attested_header"]["beacon"]);

  std::printf("mainnet update at slot %s: %zu of %zu committee keys signed, signing root %s\n",
              update["attested_header"]["beacon"]["slot"].get<std::string>().c_str(), signers.size(),
              committee.size(), hex(message).c_str());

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
  print_row("  aggregating the keys", time_runs(iterations, [&] {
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
  return 0;
}
