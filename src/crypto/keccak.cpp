// Keccak-f[1600] with rate 1088 bits and the Keccak pad10*1 (domain byte 0x01),
// as in the Keccak reference and the Ethereum Yellow Paper.
#include "crypto/keccak.hpp"

#include <cstring>

namespace tarvion::crypto {
namespace {

constexpr std::uint64_t kRoundConstants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL, 0x000000000000808bULL,
    0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL, 0x000000000000008aULL, 0x0000000000000088ULL,
    0x0000000080008009ULL, 0x000000008000000aULL, 0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL,
    0x8000000000008003ULL, 0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL,
};

// Rotation offsets and lane order of the combined rho and pi steps.
constexpr unsigned kRotations[24] = {1,  3,  6,  10, 15, 21, 28, 36, 45, 55, 2,  14,
                                     27, 41, 56, 8,  25, 43, 62, 18, 39, 61, 20, 44};
// Entry i is the lane that receives the value carried from the entry before: lane 1 moves to 10,
// 10 to 7, and the final 1 closes the cycle. Lane 0 is absent because it neither moves nor
// rotates.
constexpr unsigned kPiLanes[24] = {10, 7,  11, 17, 18, 3, 5,  16, 8,  21, 24, 4,
                                   15, 23, 19, 13, 12, 2, 20, 14, 22, 9,  6,  1};

// Needs n from 1 to 63; zero would shift by 64 bits, which is undefined.
inline std::uint64_t rotl(std::uint64_t x, unsigned n) { return (x << n) | (x >> (64 - n)); }

void keccak_f1600(std::array<std::uint64_t, 25>& a) {
  for (std::uint64_t rc : kRoundConstants) {
    std::uint64_t c[5];
#pragma GCC unroll 5
    // All five column parities are taken before any lane changes, since each column is mixed with
    // the parities of two others.
    for (std::size_t x = 0; x < 5; ++x) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
#pragma GCC unroll 5
    for (std::size_t x = 0; x < 5; ++x) {
      const std::uint64_t d = c[(x + 4) % 5] ^ rotl(c[(x + 1) % 5], 1);
#pragma GCC unroll 5
      for (std::size_t y = 0; y < 25; y += 5) a[y + x] ^= d;
    }
    std::uint64_t carry = a[1];
#pragma GCC unroll 24
    for (std::size_t i = 0; i < 24; ++i) {
      const unsigned j = kPiLanes[i];
      const std::uint64_t next = a[j];
      a[j] = rotl(carry, kRotations[i]);
      carry = next;
    }
#pragma GCC unroll 5
    for (std::size_t y = 0; y < 25; y += 5) {
      // The row is copied because the last two lanes read lanes 0 and 1, which are overwritten by
      // then.
      std::uint64_t row[5];
#pragma GCC unroll 5
      for (std::size_t x = 0; x < 5; ++x) row[x] = a[y + x];
#pragma GCC unroll 5
      for (std::size_t x = 0; x < 5; ++x) a[y + x] = row[x] ^ (~row[(x + 1) % 5] & row[(x + 2) % 5]);
    }
    a[0] ^= rc;
  }
}

}  // namespace

void Keccak256::absorb_block() {
  // Input reaches only the first 136 / 8 = 17 lanes; the other 8 are changed by the permutation
  // alone. Bytes are assembled in little-endian order whatever the host's order.
  for (std::size_t i = 0; i < block_.size() / 8; ++i) {
    std::uint64_t lane = 0;
    for (unsigned b = 0; b < 8; ++b) lane |= std::uint64_t{block_[8 * i + b]} << (8 * b);
    state_[i] ^= lane;
  }
  keccak_f1600(state_);
  filled_ = 0;
}

Keccak256& Keccak256::update(ByteView data) {
  while (!data.empty()) {
    const std::size_t n = std::min(block_.size() - filled_, data.size());
    std::memcpy(block_.data() + filled_, data.data(), n);
    filled_ += n;
    data = data.subspan(n);
    // A full block is absorbed at once, so filled_ stays below 136 between calls and finish() has
    // room for padding. On a fresh hasher, 200 bytes absorb one block and leave 64.
    if (filled_ == block_.size()) absorb_block();
  }
  return *this;
}

Hash32 Keccak256::finish() {
  std::memset(block_.data() + filled_, 0, block_.size() - filled_);
  // XOR lets both padding marks share a byte: with filled_ = 135 the last byte becomes 0x81. The
  // clearing above must come first, as the buffer may still hold bytes of an earlier block.
  block_[filled_] ^= 0x01;
  block_[block_.size() - 1] ^= 0x80;
  absorb_block();
  Hash32 out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<std::uint8_t>(state_[i / 8] >> (8 * (i % 8)));
  }
  return out;
}

Hash32 keccak256(ByteView data) { return Keccak256().update(data).finish(); }
Hash32 keccak256(std::string_view data) { return Keccak256().update(data).finish(); }

}  // namespace tarvion::crypto
