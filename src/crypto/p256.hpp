#pragma once
// ECDSA verification on secp256r1 (P-256) on OpenSSL's libcrypto, in the input form of
// EIP-7951 (the precompile 0x100).

#include <cstdint>
#include <span>

namespace tarvion::crypto {

/// `input`: the message hash, r, s and the public key's x and y, 32 big-endian bytes
/// each. True when r and s are in [1, n), the key is a point of the curve other than
/// infinity (coordinates below p) and the signature verifies.
bool p256_verify(std::span<const std::uint8_t, 160> input);

}  // namespace tarvion::crypto
