#pragma once
// A transaction's run over a State: validity checks, intrinsic gas, purchase of gas,
// EIP-2929 warm set, EIP-7702 authorizations, the message itself, refunds and fees.

#include "evm/interpreter.hpp"

#include <string>

namespace tarvion::evm {

struct AccessListEntry {
  Address address{};
  std::vector<Hash32> keys;
};

struct Authorization {
  U256 chain_id = 0;
  Address address{};
  U256 nonce = 0;
  U256 y_parity = 0;
  U256 r = 0;
  U256 s = 0;
};

struct Transaction {
  std::uint8_t type = 0;  // 0 legacy, 1 access list, 2 fee market, 3 blob, 4 set-code
  Address sender{};
  std::optional<Address> to;  // none: contract creation
  U256 nonce = 0;
  U256 value = 0;
  Bytes data;
  std::uint64_t gas_limit = 0;
  U256 gas_price = 0;                 // types 0 and 1
  U256 max_fee_per_gas = 0;           // types 2 to 4
  U256 max_priority_fee_per_gas = 0;  // types 2 to 4
  U256 max_fee_per_blob_gas = 0;
  std::vector<Hash32> blob_hashes;
  std::vector<AccessListEntry> access_list;
  std::vector<Authorization> authorizations;
};

enum class TxMode : std::uint8_t {
  /// Every check of block inclusion.
  full,
  /// A simulated call (eth_call, eth_estimateGas): no nonce, sender-code or fee checks,
  /// no fees paid (the gas price is zero); the intrinsic gas and the value are checked.
  simulate,
};

struct TxOutcome {
  /// Empty when the transaction is valid; else why it is refused.
  std::string invalid;
  ExecResult result;
  std::int64_t gas_used = 0;  // after refunds
  std::int64_t refunded = 0;
  std::vector<Log> logs;
};

std::int64_t intrinsic_gas(const Transaction& tx, Revision revision);
/// EIP-7623: the least gas a transaction with this data pays (Prague on).
std::int64_t floor_data_gas(const Transaction& tx);

/// Runs the transaction. A result with ExecStatus::missing_state leaves the state half
/// changed: the caller drops it and runs again on a fresh State. Raising `stop` (from
/// any thread) ends the run with ExecStatus::timed_out, the state likewise half changed.
TxOutcome apply_transaction(State& state, const BlockContext& block, const Transaction& tx, Revision revision,
                            TxMode mode = TxMode::full, const std::atomic<bool>* stop = nullptr);

}  // namespace tarvion::evm
