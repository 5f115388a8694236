// The pairing precompiles' time per unit of gas: BN254's pairing check (0x08) against the
// anchor, BLS12-381's (0x0f), in the same run over the same numbers of pairs (the
// generators' pairs, each point checked as a call's would be). Target: BN254's ns per gas at
// most 3x the anchor's at every size. Also the time of one 1,374-pair BN254 call, the
// largest the 50,000,000 gas cap of a verified call lets through. Prints medians and exits
// with status 1 when the target is missed.
//
//   pairing_bench [rounds=7]

#include "crypto/bls_curve.hpp"
#include "evm/precompiles.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace tarvion;

// The generators of BN254's G1 and G2 in the precompile's form (G2: x.imaginary, x.real,
// y.imaginary, y.real).
const char* const kBnPair =
    "0000000000000000000000000000000000000000000000000000000000000001"
    "0000000000000000000000000000000000000000000000000000000000000002"
    "198e9393920d483a7260bfb731fb5d25f1aa493335a9e71297e485b7aef312c2"
    "1800deef121f1e76426a00665e5c4479674322d4f75edadd46debd5cd992f6ed"
    "090689d0585ff075ec9e99ad690c3395bc4b313370b38ef355acdadcd122975b"
    "12c85ea5db8c6deb4aab71808dcb408fe3d1e7690c43d37b4ce6cc0166fa7daa";

evm::Bytes from_hex(const std::string& hex) {
  evm::Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// 64-byte field elements of EIP-2537: 16 zero bytes and the 48 of the value.
void put_fp(const crypto::bls::Fp& v, evm::Bytes& out) {
  out.insert(out.end(), 16, 0);
  std::array<std::uint8_t, 48> b{};
  v.to_bytes(b);
  out.insert(out.end(), b.begin(), b.end());
}

evm::Bytes bls_pair() {
  const crypto::bls::G1Affine p = crypto::bls::g1_generator();
  const crypto::bls::G2Affine q = crypto::bls::g2_generator();
  evm::Bytes out;
  for (const auto& c : {p.x, p.y, q.x.c0, q.x.c1, q.y.c0, q.y.c1}) put_fp(c, out);
  return out;
}

evm::Bytes repeated(const evm::Bytes& pair, std::size_t pairs) {
  evm::Bytes out;
  for (std::size_t i = 0; i < pairs; ++i) out.insert(out.end(), pair.begin(), pair.end());
  return out;
}

evm::Address precompile(unsigned n) {
  evm::Address a{};
  a[18] = static_cast<std::uint8_t>(n >> 8);
  a[19] = static_cast<std::uint8_t>(n & 0xff);
  return a;
}

struct Timing {
  double seconds;  // median of the rounds
  std::int64_t gas;
};

Timing time_call(unsigned n, const evm::Bytes& input, int rounds) {
  std::vector<double> runs;
  std::int64_t gas = 0;
  for (int r = 0; r < rounds; ++r) {
    const auto start = std::chrono::steady_clock::now();
    const evm::PrecompileOutput out =
        evm::run_precompile(precompile(n), input, std::int64_t{1} << 40, evm::Revision::osaka);
    runs.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (!out.ok) {
      std::fprintf(stderr, "pairing_bench: precompile 0x%02x refused its input\n", n);
      std::exit(2);
    }
    gas = out.gas_used;
  }
  std::sort(runs.begin(), runs.end());
  return {runs[runs.size() / 2], gas};
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  const evm::Bytes bn = from_hex(kBnPair);
  const evm::Bytes bls = bls_pair();
  constexpr double kTarget = 3.0;
  bool missed = false;
  std::printf("%-8s %14s %14s %8s %10s\n", "pairs", "bn254 ns/gas", "bls ns/gas", "ratio", "target");
  for (const std::size_t pairs : std::initializer_list<std::size_t>{1, 2, 8, 32, 128}) {
    const Timing b = time_call(0x08, repeated(bn, pairs), rounds);
    const Timing a = time_call(0x0f, repeated(bls, pairs), rounds);
    const double bn_ns = b.seconds * 1e9 / static_cast<double>(b.gas);
    const double bls_ns = a.seconds * 1e9 / static_cast<double>(a.gas);
    const double ratio = bn_ns / bls_ns;
    const bool ok = ratio <= kTarget;
    missed = missed || !ok;
    std::printf("%-8zu %14.2f %14.2f %7.2fx  ratio <= %.1fx %s\n", pairs, bn_ns, bls_ns, ratio, kTarget,
                ok ? "met" : "MISSED");
  }
  const Timing big = time_call(0x08, repeated(bn, 1374), std::max(1, rounds / 3));
  std::printf("one 1,374-pair bn254 call: %.3f s for %lld gas (%.2f ns/gas)\n", big.seconds,
              static_cast<long long>(big.gas), big.seconds * 1e9 / static_cast<double>(big.gas));
  return missed ? 1 : 0;
}
