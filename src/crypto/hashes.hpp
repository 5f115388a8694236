#pragma once
// SHA-256 and RIPEMD-160 on OpenSSL's libcrypto: the one place the program computes them
// (Keccak-256 is our own, keccak.hpp).

#include "platform/bytes.hpp"

#include <array>
#include <cstdint>
#include <optional>

namespace tarvion::crypto {

using Hash32 = std::array<std::uint8_t, 32>;
using Hash20 = std::array<std::uint8_t, 20>;

Hash32 sha256(ByteView data);
/// nullopt when the library offers no RIPEMD-160 (OpenSSL builds may leave it out).
std::optional<Hash20> ripemd160(ByteView data);

}  // namespace tarvion::crypto
