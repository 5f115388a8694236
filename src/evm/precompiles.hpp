#pragma once
// The precompiled contracts of the rule sets the interpreter knows.

#include "evm/host.hpp"

#include <atomic>

namespace tarvion::evm {

bool is_precompile(const Address& address, Revision revision);
/// Every precompile address of the rules (warm from the start of a transaction).
std::vector<Address> precompile_addresses(Revision revision);

struct PrecompileOutput {
  bool ok = false;  // false: out of gas or refused input (all gas is spent), or stopped
  std::int64_t gas_used = 0;
  Bytes output;
  bool stopped = false;  // the stop flag was raised while it ran: the output means nothing
};

/// `stop` (null: never) is the run's stop flag: the long ones (the pairings, the multi-scalar
/// products, modexp, blake2f) read it inside their loops, and a contract that ran while it
/// was raised answers `stopped`.
PrecompileOutput run_precompile(const Address& address, ByteView input, std::int64_t gas, Revision revision,
                                const std::atomic<bool>* stop = nullptr);

}  // namespace tarvion::evm
