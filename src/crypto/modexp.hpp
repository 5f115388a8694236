#pragma once
// Modular exponentiation of big-endian integers of any length (EIP-198, the precompile 0x05).

#include "crypto/stop.hpp"
#include "platform/bytes.hpp"

namespace tarvion::crypto {

/// base^exponent mod modulus as big-endian bytes of the modulus's length (all zeros when
/// the modulus is zero). Reads `stop` at every bit of the exponent (see stop.hpp).
Bytes modexp(ByteView base, ByteView exponent, ByteView modulus, const Stop& stop = {});

}  // namespace tarvion::crypto
