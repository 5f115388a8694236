// One mainnet sync-committee signature and the committee's keys, by this program's BLS12-381
// and by blst (npm @chainsafe/blst, through bench/bls_blst_bench.js) in the same run, with the
// same work on both sides:
// - signature check: FastAggregateVerify of the signers' keys (decoded once, summed on every
//   run), the signature decoded and group-checked, the signing root hashed to G2, the pairing;
// - key decoding: every key of the 512-key committee decoded and validated (subgroup check).
// Both sides run on one CPU (the least busy one over a short sample at start, or
// BLS_BENCH_CPU): left to the scheduler, the freshly started node process lands on an idle
// CPU while this long-running one may share its CPU with other work, which on a partly
// busy machine favours one side. The two sides alternate over several cycles (which one
// goes first alternates too). Prints
// medians over all runs, the ratio tarvion / blst beside its target (at most 1.0x for both),
// and exits with status 1 when a target is missed.
//
//   bls_bench [iterations=100] [cycles=5] [decode-iterations=5]

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "crypto/bls.hpp"
#include "crypto/bls_pairing.hpp"
#include "crypto/hash_to_curve.hpp"
#include "light_client/beacon_json.hpp"
#include "light_client/network.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "support/paths.hpp"

namespace {

using namespace tarvion;
namespace bls = tarvion::crypto::bls;
using Json = nlohmann::json;

std::string hex(std::span<const std::uint8_t> bytes) {
  return "0x" + text::to_hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot open " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Microseconds of each of `runs` runs after `warmup` untimed ones.
std::vector<double> time_runs(int runs, int warmup, const std::function<void()>& body) {
  for (int i = 0; i < warmup; ++i) body();
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    body();
    times.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  return times;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void append(std::vector<double>& to, const std::vector<double>& from) { to.insert(to.end(), from.begin(), from.end()); }

// Idle time of each CPU from /proc/stat (idle + iowait, in clock ticks).
std::vector<long long> idle_ticks() {
  std::ifstream in("/proc/stat");
  std::vector<long long> idle;
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("cpu", 0) != 0 || line.size() < 4 || line[3] < '0' || line[3] > '9') continue;
    std::istringstream fields(line);
    std::string name;
    long long user, nice, system, idle_time, iowait;
    fields >> name >> user >> nice >> system >> idle_time >> iowait;
    idle.push_back(idle_time + iowait);
  }
  return idle;
}

// The CPU both sides run on: BLS_BENCH_CPU, else the one idle longest over half a second
// (among those this process may use).
int choose_cpu() {
  if (const char* chosen = std::getenv("BLS_BENCH_CPU")) return std::stoi(chosen);
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof(allowed), &allowed) != 0) return -1;
  auto before = idle_ticks();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto after = idle_ticks();
  int best = -1;
  long long best_idle = -1;
  for (std::size_t cpu = 0; cpu < before.size() && cpu < after.size(); ++cpu) {
    if (!CPU_ISSET(cpu, &allowed)) continue;
    if (after[cpu] - before[cpu] > best_idle) {
      best_idle = after[cpu] - before[cpu];
      best = int(cpu);
    }
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  int iterations = argc > 1 ? std::stoi(argv[1]) : 100;
  int cycles = argc > 2 ? std::stoi(argv[2]) : 5;
  int decode_iterations = argc > 3 ? std::stoi(argv[3]) : 5;
  auto fixtures = std::filesystem::path(test::shared_dir()) / "fixtures" / "lightclient" / "mainnet-capella";
  auto network = light_client::NetworkConfig::mainnet();
  auto bootstrap =
      light_client::beacon_json::parse_bootstrap(read_file(fixtures / "bootstrap.json"), network.sync_committee_size);
  auto updates =
      light_client::beacon_json::parse_updates(read_file(fixtures / "updates.json"), network.sync_committee_size);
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
  light_client::Root message =
      light_client::compute_signing_root(light_client::hash_tree_root(update.attested_header.beacon),
                                         network.compute_domain(light_client::kDomainSyncCommittee, fork_version));

  int cpu = choose_cpu();
  if (cpu >= 0) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(std::size_t(cpu), &one);
    if (::sched_setaffinity(0, sizeof(one), &one) != 0) cpu = -1;
  }
  double load[3] = {0, 0, 0};
  ::getloadavg(load, 3);
  if (cpu >= 0) {
    std::printf("both sides on CPU %d (load average %.2f)\n", cpu, load[0]);
  } else {
    std::printf("both sides where the scheduler puts them (load average %.2f)\n", load[0]);
  }
  std::printf("mainnet update at slot %llu: %zu of %zu committee keys signed\n",
              static_cast<unsigned long long>(update.attested_header.beacon.slot), signers.size(), committee.size());
#if defined(__x86_64__)
  std::printf("Montgomery product: %s\n", bls::detail::use_mulx_adx ? "MULX/ADX" : "portable");
#endif

  std::vector<bls::PublicKey> signer_keys;
  for (const auto& bytes : signers) signer_keys.push_back(*bls::PublicKey::from_bytes(bytes));
  auto verify = [&] {
    return bls::fast_aggregate_verify(std::span<const bls::PublicKey>(signer_keys), message, signature);
  };
  auto flipped = message;
  flipped[31] ^= 1;
  if (!verify() || bls::fast_aggregate_verify(std::span<const bls::PublicKey>(signer_keys), flipped, signature)) {
    std::fprintf(stderr, "the mainnet signature check gave a wrong answer\n");
    return 1;
  }
  auto decode = [&] {
    for (const auto& bytes : committee) {
      if (!bls::PublicKey::from_bytes(bytes)) std::abort();
    }
  };

  Json input = {{"message", hex(message)},
                {"signature", hex(signature)},
                {"iterations", iterations},
                {"decode_iterations", decode_iterations}};
  for (const auto& key : signers) input["pubkeys"].push_back(hex(key));
  for (const auto& key : committee) input["committee"].push_back(hex(key));
  auto input_path =
      std::filesystem::temp_directory_path() / ("tarvion-bls-bench-" + std::to_string(getpid()) + ".json");
  std::ofstream(input_path) << input.dump();

  std::vector<double> ours_verify, ours_decode, blst_verify, blst_decode;
  std::vector<double> verify_ratios, decode_ratios;
  for (int cycle = 0; cycle < cycles; ++cycle) {
    std::vector<double> ov, od, bv, bd;
    auto run_ours = [&] {
      ov = time_runs(iterations, 20, [&] {
        if (!verify()) std::abort();
      });
      od = time_runs(decode_iterations, 1, decode);
    };
    auto run_blst = [&]() -> bool {
      process::Command node;
      node.program = "node";
      node.args = {test::source_dir() + "/bench/bls_blst_bench.js", input_path.string(), test::peers_dir()};
      auto output = process::run(node);
      if (!output || !output->status.success()) {
        std::fprintf(stderr, "blst run failed: %s\n",
                     output ? output->stderr_text.c_str() : fmt::format("{:#}", output.error()).c_str());
        return false;
      }
      Json blst = Json::parse(output->stdout_text);
      if (!blst["result"].get<bool>()) {
        std::fprintf(stderr, "blst did not verify the signature\n");
        return false;
      }
      bv = blst["verify_us"].get<std::vector<double>>();
      bd = blst["decode_us"].get<std::vector<double>>();
      return true;
    };
    bool ok = true;
    if (cycle % 2 == 0) {
      run_ours();
      ok = run_blst();
    } else {
      ok = run_blst();
      run_ours();
    }
    if (!ok) {
      std::filesystem::remove(input_path);
      return 1;
    }
    verify_ratios.push_back(median(ov) / median(bv));
    decode_ratios.push_back(median(od) / median(bd));
    std::printf("cycle %d (%s first): signature check %.0f / %.0f us, key decoding %.1f / %.1f ms\n", cycle + 1,
                cycle % 2 == 0 ? "tarvion" : "blst", median(ov), median(bv), median(od) / 1000, median(bd) / 1000);
    append(ours_verify, ov);
    append(ours_decode, od);
    append(blst_verify, bv);
    append(blst_decode, bd);
  }
  std::filesystem::remove(input_path);

  // Where our signature check's time goes (shown for scale, not compared).
  std::printf("\ntarvion's signature check by part (medians of %d runs):\n", iterations);
  auto part = [&](const char* what, const std::function<void()>& body) {
    std::printf("  %-40s %8.1f us\n", what, median(time_runs(iterations, 5, body)));
  };
  part("signature decoding + G2 subgroup check", [&] { (void)bls::decode_g2(signature); });
  part("summing the signers' keys", [&] {
    std::vector<bls::G1Affine> points;
    for (const auto& key : signer_keys) points.push_back(key.point());
    (void)bls::sum_affine(std::move(points)).to_affine();
  });
  part("hash_to_G2", [&] { (void)bls::hash_to_g2(message, bls::kSignatureDst); });
  {
    bls::G1Affine ps[2] = {bls::g1_generator(), -bls::g1_generator()};
    bls::G2Affine qs[2] = {bls::g2_generator(), bls::g2_generator()};
    part("two-pair pairing check", [&] { (void)bls::pairing_product_is_one(ps, qs); });
  }

  struct Row {
    const char* what;
    double ours, theirs;
    const std::vector<double>& ratios;
    const char* unit;
    double scale;
  };
  const Row rows[] = {
      {"signature check (511 signers)", median(ours_verify), median(blst_verify), verify_ratios, "us", 1},
      {"key decoding (512 keys)", median(ours_decode), median(blst_decode), decode_ratios, "ms", 1000},
  };
  constexpr double kLogTarget = 1.0;
  bool missed = false;
  std::printf("\n%-32s %12s %12s %8s %14s %8s\n", "", "tarvion", "blst", "ratio", "cycles", "target");
  for (const auto& row : rows) {
    double ratio = row.ours / row.theirs;
    auto [low, high] = std::minmax_element(row.ratios.begin(), row.ratios.end());
    bool ok = ratio <= kLogTarget;
    missed = missed || !ok;
    std::printf("%-32s %9.2f %s %9.2f %s %7.2fx %6.2f-%.2fx  <= %.1fx %s\n", row.what, row.ours / row.scale, row.unit,
                row.theirs / row.scale, row.unit, ratio, *low, *high, kLogTarget, ok ? "met" : "MISSED");
  }
  return missed ? 1 : 0;
}
