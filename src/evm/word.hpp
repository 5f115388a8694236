/*
 * Converts between big-endian 32-byte words and U256 by working on the number's 64-bit limbs,
 * lowest first. Results are normalized, without leading zero limbs, because fits_u64 and
 * is_negative judge by the limb count.
 */
#pragma once
// 256-bit word helpers of the interpreter: conversions to and from big-endian words,
// and the two's-complement operations of the signed opcodes.

#include "eth/bytes.hpp"
#include "eth/u256.hpp"

#include <cstdint>
#include <cstring>

namespace tarvion::evm {

using eth::U256;

inline bool fits_u64(const U256& x) { return x.backend().size() == 1; }
// Drops higher limbs silently; check fits_u64 first where they matter.
inline std::uint64_t low_u64(const U256& x) { return x.backend().limbs()[0]; }

inline U256 word_to_u256(const std::uint8_t* p) {
  U256 r;
  r.backend().resize(4, 4);
  auto* limbs = r.backend().limbs();
  for (int i = 0; i < 4; ++i) {
    std::uint64_t v;
    // The word's first eight bytes are its highest, so they land in limb 3.
    std::memcpy(&v, p + (3 - i) * 8, 8);
    limbs[i] = __builtin_bswap64(v);
  }
  r.backend().normalize();
  return r;
}
inline U256 word_to_u256(const eth::Hash32& w) { return word_to_u256(w.data()); }

inline void u256_to_word(const U256& x, std::uint8_t* out) {
  const auto* limbs = x.backend().limbs();
  const std::size_t n = x.backend().size();
  for (int i = 0; i < 4; ++i) {
    // Limbs beyond size() are not stored and count as zero.
    const std::uint64_t v = __builtin_bswap64(static_cast<std::size_t>(i) < n ? limbs[i] : 0);
    std::memcpy(out + (3 - i) * 8, &v, 8);
  }
}
inline eth::Hash32 u256_to_word(const U256& x) {
  eth::Hash32 w;
  u256_to_word(x, w.data());
  return w;
}

inline eth::Address u256_to_address(const U256& x) {
  const eth::Hash32 w = u256_to_word(x);
  eth::Address a;
  std::copy(w.begin() + 12, w.end(), a.begin());
  return a;
}
inline U256 address_to_u256(const eth::Address& a) {
  eth::Hash32 w{};
  std::copy(a.begin(), a.end(), w.begin() + 12);
  return word_to_u256(w);
}

inline bool is_negative(const U256& x) { return x.backend().size() == 4 && (x.backend().limbs()[3] >> 63) != 0; }
// Relies on wrapping modulo 2^256: negate(1) is the word of all ones.
inline U256 negate(const U256& x) { return U256(0) - x; }

}  // namespace tarvion::evm
