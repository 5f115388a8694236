#pragma once
// The pairing-curve precompiles: bn254 (EIP-196, EIP-197 with the gas of EIP-1108),
// KZG point evaluation (EIP-4844) and the BLS12-381 operations (EIP-2537).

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
CurveOutput bn254_pairing(eth::ByteView input, std::int64_t gas);
CurveOutput kzg_point_evaluation(eth::ByteView input, std::int64_t gas);
/// The operation at address `n` (0x0b to 0x11).
CurveOutput bls12_operation(unsigned n, eth::ByteView input, std::int64_t gas);

/// The pairing check of a KZG opening (commitment and proof: compressed G1 points, z and
/// y: big-endian field elements below the BLS12-381 order), given by the layer that
/// holds the BLS12-381 code. Point evaluation fails while none is set.
using KzgVerifier = bool (*)(const std::uint8_t* commitment48, const std::uint8_t* z32, const std::uint8_t* y32,
                             const std::uint8_t* proof48);
void set_kzg_verifier(KzgVerifier verifier);

/// The BLS12-381 operation at address `n` on an input whose length and gas were checked:
/// the output, or false for a refused input. Given by the layer that holds the BLS12-381
/// code; the operations fail while none is set.
using Bls12Operations = bool (*)(unsigned n, eth::ByteView input, eth::Bytes& output);
void set_bls12_operations(Bls12Operations operations);

}  // namespace tarvion::evm
