#pragma once
// The pairing-curve precompiles: bn254 (EIP-196, EIP-197 with the gas of EIP-1108),
// KZG point evaluation (EIP-4844) and the BLS12-381 operations (EIP-2537).

#include "crypto/stop.hpp"
#include "eth/bytes.hpp"

#include <cstdint>

namespace tarvion::evm {

struct CurveOutput {
  bool ok = false;  // false: out of gas or refused input
  std::int64_t gas_used = 0;
  eth::Bytes output;
};

CurveOutput bn254_add(eth::ByteView input, std::int64_t gas);
CurveOutput bn254_mul(eth::ByteView input, std::int64_t gas);
CurveOutput bn254_pairing(eth::ByteView input, std::int64_t gas, const crypto::Stop& stop);
CurveOutput kzg_point_evaluation(eth::ByteView input, std::int64_t gas);
/// The operation at address `n` (0x0b to 0x11).
CurveOutput bls12_operation(unsigned n, eth::ByteView input, std::int64_t gas, const crypto::Stop& stop);

}  // namespace tarvion::evm
