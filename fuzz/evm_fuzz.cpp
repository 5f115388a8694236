// libFuzzer target for the interpreter: random code and call data run as a simulated call
// (and, by the first byte, as the init code of a creation) with a bounded gas. Properties:
// nothing crashes, memory stays bounded by the gas, the gas used never exceeds the limit,
// and a run is deterministic.
//
// Input: a flag byte (bits 0-1 the rule set, bit 2 creation), two bytes of code length
// (big-endian), the code, then the call data.
//
// Build with -DTARVION_FUZZ=ON (clang); without libFuzzer, fuzz/replay_main.cpp runs
// saved inputs through the same entry point.
#include "crypto/keccak.hpp"
#include "evm/transaction.hpp"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>

namespace {

namespace evm = tarvion::evm;
using tarvion::eth::Bytes;

void check(bool ok) {
  if (!ok) std::abort();
}

constexpr std::uint64_t kGasLimit = 2'000'000;

evm::Address address(std::uint8_t last) {
  evm::Address a{};
  a[0] = 0xaa;
  a[19] = last;
  return a;
}

// The sender with ether, the contract holding the code; every other account is absent.
class Source final : public evm::StateSource {
 public:
  Source(const evm::Address& contract, Bytes code) : contract_(contract) {
    code_hash_ = tarvion::crypto::keccak256(code);
    code_ = std::make_shared<const Bytes>(std::move(code));
  }
  std::optional<evm::AccountInfo> read_account(const evm::Address& a) override {
    evm::AccountInfo info;
    if (a == contract_) {
      info.exists = true;
      info.nonce = 1;
      info.balance = 1000;
      info.code_hash = code_hash_;
    } else if (a == address(1)) {
      info.exists = true;
      info.balance = evm::U256(1) << 100;
    }
    return info;
  }
  std::optional<evm::U256> read_storage(const evm::Address&, const evm::Hash32& key) override {
    return evm::U256(key[31]);
  }
  std::shared_ptr<const Bytes> read_code(const evm::Address& a, const evm::Hash32&) override {
    return a == contract_ ? code_ : std::make_shared<const Bytes>();
  }
  std::optional<evm::Hash32> read_block_hash(std::uint64_t number) override {
    return tarvion::crypto::keccak256(std::to_string(number));
  }

 private:
  evm::Address contract_;
  evm::Hash32 code_hash_{};
  std::shared_ptr<const Bytes> code_;
};

struct Run {
  evm::ExecStatus status;
  std::int64_t gas_used;
  Bytes output;
  std::size_t logs;
};

Run run_once(evm::Revision revision, bool creation, const Bytes& code, const Bytes& data) {
  const evm::Address contract = address(2);
  Source source(contract, creation ? Bytes{} : code);
  evm::State state(source);
  evm::BlockContext block;
  block.number = 20'000'000;
  block.timestamp = 1'750'000'000;
  block.gas_limit = 30'000'000;
  block.coinbase = address(3);
  evm::Transaction tx;
  tx.type = 2;
  tx.sender = address(1);
  if (creation) {
    tx.data = code;
  } else {
    tx.to = contract;
    tx.data = data;
  }
  tx.gas_limit = kGasLimit;
  const evm::TxOutcome out = evm::apply_transaction(state, block, tx, revision, evm::TxMode::simulate);
  if (!out.invalid.empty()) return {evm::ExecStatus::success, -1, {}, 0};
  return {out.result.status, out.gas_used, out.result.output, out.logs.size()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3 || size > 64 * 1024) return 0;
  const evm::Revision revision = static_cast<evm::Revision>(std::min(data[0] & 3, 2));
  const bool creation = (data[0] & 4) != 0;
  const std::size_t code_size = std::min<std::size_t>((std::size_t{data[1]} << 8) | data[2], size - 3);
  const Bytes code(data + 3, data + 3 + code_size);
  const Bytes calldata(data + 3 + code_size, data + size);

  const Run first = run_once(revision, creation, code, calldata);
  // A simulated call with its intrinsic gas covered is always valid.
  check(first.gas_used >= 0 || creation || calldata.size() * 16 + 21000 > kGasLimit);
  check(first.gas_used <= static_cast<std::int64_t>(kGasLimit));
  check(first.status != evm::ExecStatus::missing_state);
  const Run second = run_once(revision, creation, code, calldata);
  check(first.status == second.status && first.gas_used == second.gas_used && first.output == second.output &&
        first.logs == second.logs);
  return 0;
}
