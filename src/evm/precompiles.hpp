#pragma once
// The precompiled contracts of the rule sets the interpreter knows.

#include "evm/host.hpp"

namespace tarvion::evm {

bool is_precompile(const Address& address, Revision revision);
/// Every precompile address of the rules (warm from the start of a transaction).
std::vector<Address> precompile_addresses(Revision revision);

struct PrecompileOutput {
  bool ok = false;  // false: out of gas or refused input (all gas is spent)
  std::int64_t gas_used = 0;
  Bytes output;
};

PrecompileOutput run_precompile(const Address& address, ByteView input, std::int64_t gas, Revision revision);

}  // namespace tarvion::evm
