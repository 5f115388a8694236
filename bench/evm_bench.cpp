// Solidity workloads (bench/evm_workloads.sol, compiled by solc-js) run by our interpreter,
// each call on a fresh State over the same pre-state as an eth_call is, beside the same
// calls run by @ethereumjs/evm (npm) in the same run. Target: at least 20x its speed.
//
//   evm_bench [iterations=20]

#include "crypto/keccak.hpp"
#include "eth/bytes.hpp"
#include "evm/transaction.hpp"
#include "platform/process.hpp"
#include "support/paths.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace tarvion;
using Json = nlohmann::json;

// Fills the first nineteen bytes with `byte` and sets the twentieth to `last`: filled(0xaa, 0x01)
// is nineteen 0xaa bytes followed by 0x01.
evm::Address filled(std::uint8_t byte, std::uint8_t last) {
  evm::Address a{};
  a.fill(byte);
  a[19] = last;
  return a;
}

// The contract holding the workload's code; every other account is absent.
class Source final : public evm::StateSource {
 public:
  // Members are initialised in the order they are declared, so code_hash_ must stay declared
  // before code_: the hash is taken from `code` before the bytes are moved out of it.
  Source(const evm::Address& contract, eth::Bytes code)
      : contract_(contract),
        code_hash_(crypto::keccak256(code)),
        code_(std::make_shared<const eth::Bytes>(std::move(code))) {}
  // An address other than the contract, the caller's included, gets a default AccountInfo rather
  // than nullopt.
  std::optional<evm::AccountInfo> read_account(const evm::Address& a) override {
    evm::AccountInfo info;
    if (a == contract_) {
      info.exists = true;
      info.nonce = 1;
      info.code_hash = code_hash_;
    }
    return info;
  }
  // Every slot reads as zero before a call, so a workload has to write any storage it relies on
  // within that same call.
  std::optional<evm::U256> read_storage(const evm::Address&, const evm::Hash32&) override { return evm::U256(0); }
  std::shared_ptr<const eth::Bytes> read_code(const evm::Address&, const evm::Hash32&) override { return code_; }
  std::optional<evm::Hash32> read_block_hash(std::uint64_t) override { return evm::Hash32{}; }

 private:
  evm::Address contract_;
  evm::Hash32 code_hash_;
  std::shared_ptr<const eth::Bytes> code_;
};

struct Workload {
  const char* contract;
  const char* what;
  unsigned n;  // the argument of run(n)
};

// ABI call data for run(n): the first 4 bytes of the signature's hash, then n as a 32-byte
// big-endian word. For n = 1000 (0x3e8), data[35] is 0xe8, data[34] is 0x03 and the rest of the
// word stays zero.
eth::Bytes calldata(unsigned n) {
  const evm::Hash32 selector = crypto::keccak256(std::string_view("run(uint256)"));
  eth::Bytes data(selector.begin(), selector.begin() + 4);
  data.resize(36, 0);
  for (unsigned i = 0; i < 4; ++i) data[35 - i] = static_cast<std::uint8_t>(n >> (8 * i));
  return data;
}

// Runs a node script; its standard output, or nullopt after saying why it failed.
std::optional<std::string> run_node(const char* what, std::vector<std::string> args) {
  process::Command node;
  node.program = "node";
  node.args = std::move(args);
  auto out = process::run(node);
  if (!out || !out->status.success()) {
    // Without a result the process error is printed; a script that ran but exited with a failure
    // is explained by its own standard error.
    std::fprintf(stderr, "%s failed: %s\n", what,
                 out ? out->stderr_text.c_str() : fmt::format("{:#}", out.error()).c_str());
    return std::nullopt;
  }
  return out->stdout_text;
}

// Sorts its own copy. An even count takes the upper of the two middle values, so 20 times give the
// eleventh smallest. The list must not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // atoi turns text that is no number into 0; the lower bound of 1 keeps the list of times
  // non-empty for median().
  const int iterations = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  const std::string peers = test::peers_dir();

  const auto compiled =
      run_node("solc-js", {peers + "/compile_sol.mjs", test::source_dir() + "/bench/evm_workloads.sol"});
  if (!compiled) return 1;
  const Json contracts = Json::parse(*compiled);

  const Workload workloads[] = {
      {"KeccakLoop", "keccak loop, 1000 rounds", 1000},
      {"Erc20Transfers", "ERC-20, 100 transfers", 100},
      {"EnsResolve", "ENS-shaped resolve, 50 names", 50},
  };
  const evm::Address contract = filled(0xcc, 0xcc);
  const evm::Address caller = filled(0xaa, 0x01);
  std::printf("%-32s %12s %14s %8s   (target >= 20x)\n", "workload", "tarvion us", "ethereumjs us", "ratio");
  bool all_met = true;
  for (const Workload& w : workloads) {
    const std::string code_hex = contracts.at(w.contract).at("runtime").get<std::string>();
    const eth::Bytes code = *eth::decode_hex(code_hex, eth::HexPrefix::optional);
    const eth::Bytes data = calldata(w.n);
    // One Source serves all runs of a workload; it is declared outside the loop so that it
    // outlives each State built on it.
    Source source(contract, code);
    evm::BlockContext block;
    block.number = 22'500'000;
    block.timestamp = 1'750'000'000;
    block.gas_limit = 60'000'000;
    evm::Transaction tx;
    tx.type = 2;
    tx.sender = caller;
    tx.to = contract;
    tx.data = data;
    tx.gas_limit = 50'000'000;

    std::vector<double> times;
    evm::TxOutcome out;
    // The first three runs warm up and are not recorded: 20 iterations make 23 runs and 20 times.
    for (int i = 0; i < iterations + 3; ++i) {
      // Built before the clock starts, so the time covers apply_transaction alone. A new State per
      // run keeps one run's writes out of the next.
      evm::State state(source);
      const auto start = std::chrono::steady_clock::now();
      out = evm::apply_transaction(state, block, tx, evm::Revision::prague, evm::TxMode::simulate);
      const auto end = std::chrono::steady_clock::now();
      if (i >= 3) times.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
    // `out` holds the last run only, so this check and the comparisons below rest on that run.
    if (!out.invalid.empty() || out.result.status != evm::ExecStatus::success) {
      std::fprintf(stderr, "%s failed: %s\n", w.contract,
                   out.invalid.empty() ? evm::describe(out.result).c_str() : out.invalid.c_str());
      return 1;
    }

    // The other EVM gets the same runtime code, call data and iteration count.
    const auto theirs_out = run_node("@ethereumjs/evm", {test::source_dir() + "/bench/evm_bench_ethereumjs.mjs", peers,
                                                         code_hex, eth::to_hex(data), std::to_string(iterations)});
    if (!theirs_out) return 1;
    const Json theirs = Json::parse(*theirs_out);
    // Times are compared only if both EVMs return the same bytes; a difference ends the benchmark
    // with status 1.
    if (theirs.at("output").get<std::string>() != eth::to_hex(out.result.output)) {
      std::fprintf(stderr, "%s: the two EVMs return different data\n", w.contract);
      return 1;
    }
    const double ours_us = median(times);
    const double theirs_us = theirs.at("us_per_run").get<double>();
    // How many times faster ours is: 2000 us against 100 us gives 20, which just meets the target.
    const double ratio = theirs_us / ours_us;
    all_met = all_met && ratio >= 20;
    // Their figure leaves out the transaction's intrinsic gas.
    const std::int64_t ours_gas = out.gas_used - evm::intrinsic_gas(tx, evm::Revision::prague);
    // A gas difference is printed beside the row but, unlike differing output, does not stop the
    // run.
    const auto theirs_gas = theirs.at("gas_used").get<std::int64_t>();
    std::printf("%-32s %12.1f %14.1f %7.1fx   execution gas %lld%s\n", w.what, ours_us, theirs_us, ratio,
                static_cast<long long>(ours_gas),
                ours_gas == theirs_gas ? " (same)" : fmt::format(" (theirs {})", theirs_gas).c_str());
  }
  // A missed target shows only in this line; the exit status is 0 either way.
  std::printf("target %s\n", all_met ? "met" : "not met");
  return 0;
}
