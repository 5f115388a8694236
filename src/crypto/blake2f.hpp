#pragma once
// The BLAKE2b compression function F (RFC 7693 section 3.2) with the number of rounds a
// parameter, as EIP-152 defines it for the precompile 0x09.

#include "crypto/stop.hpp"

#include <cstdint>
#include <span>

namespace tarvion::crypto {

/// Compresses the message block `m` into the state `h` in place: `t0`, `t1` the offset
/// counter, `last` the final-block flag. Reads `stop` every 1024 rounds (see stop.hpp).
void blake2b_compress(std::span<std::uint64_t, 8> h, std::span<const std::uint64_t, 16> m, std::uint64_t t0,
                      std::uint64_t t1, bool last, std::uint32_t rounds, const Stop& stop = {});

}  // namespace tarvion::crypto
