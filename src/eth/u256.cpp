/*
 * Converts 256-bit numbers to and from big-endian bytes and hexadecimal text. to_word and
 * from_big_endian do the byte work on the number's limbs, and the 256-bit hexadecimal functions
 * build on them: parsed digits are packed into a word before they become a number.
 */
#include "eth/u256.hpp"

#include "platform/text.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tarvion::eth {

std::string format_quantity(const U256& value) {
  if (value == 0) return "0x0";
  const Bytes bytes = to_big_endian_minimal(value);
  std::string hex = to_hex(bytes);
  // The first byte is not zero, so at most one zero digit leads: 15 gives 0f and then 0xf.
  if (hex.front() == '0') hex.erase(0, 1);
  return "0x" + hex;
}

std::string format_quantity(std::uint64_t value) { return fmt::format("0x{:x}", value); }

Result<U256> parse_quantity(std::string_view text) {
  if (!text.starts_with("0x")) return fail("invalid quantity: missing 0x prefix");
  std::string_view digits = text.substr(2);
  if (digits.empty()) return fail("invalid quantity: no digits after 0x");
  for (char c : digits) {
    if (text::hex_digit_value(c) < 0) return fail("invalid quantity: not a hex digit");
  }
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  if (digits.size() > 64) return fail("invalid quantity: value exceeds 256 bits");
  // Right-aligned in a 32-byte word, then read as one.
  Hash32 word{};
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // Digits fill the word from its end: the three of 0x1a3 take nibbles 61 to 63, so byte 30 is
    // 01 and byte 31 is a3.
    const std::size_t nibble = 64 - digits.size() + i;
    word[nibble / 2] |= static_cast<std::uint8_t>(text::hex_digit_value(digits[i]) << (nibble % 2 ? 0 : 4));
  }
  return from_big_endian(word);
}

Result<std::uint64_t> parse_quantity_u64(std::string_view text) {
  TRY(U256 value, parse_quantity(text));
  if (value > std::numeric_limits<std::uint64_t>::max()) return fail("invalid quantity: value exceeds 64 bits");
  return value.convert_to<std::uint64_t>();
}

// The value's 64-bit limbs, least significant first, are read and written in place:
// shifting a 256-bit number a byte at a time costs tens of times as much.
using Limb = boost::multiprecision::limb_type;
static_assert(sizeof(Limb) == 8, "U256 is kept in 64-bit limbs");
constexpr unsigned kLimbs = 4;

Hash32 to_word(const U256& value) {
  Hash32 word{};
  const auto& backend = value.backend();
  const Limb* limbs = backend.limbs();
  // Small values hold fewer than four limbs; the bytes of the absent ones stay zero.
  for (unsigned i = 0; i < backend.size() && i < kLimbs; ++i) {
    const Limb limb = limbs[i];
    for (unsigned b = 0; b < 8; ++b) word[31 - 8 * i - b] = static_cast<std::uint8_t>(limb >> (8 * b));
  }
  return word;
}

U256 from_big_endian(ByteView bytes) {
  if (bytes.size() > 32) bytes = bytes.subspan(bytes.size() - 32);
  Hash32 word{};
  std::copy(bytes.begin(), bytes.end(), word.end() - static_cast<std::ptrdiff_t>(bytes.size()));
  U256 value;
  auto& backend = value.backend();
  // Makes all four limbs available for writing, whatever the size of the value.
  backend.resize(kLimbs, kLimbs);
  Limb* limbs = backend.limbs();
  for (unsigned i = 0; i < kLimbs; ++i) {
    Limb limb = 0;
    for (unsigned b = 0; b < 8; ++b) limb = limb << 8 | word[8 * (kLimbs - 1 - i) + b];
    limbs[i] = limb;
  }
  // Drops the zero limbs at the top again, the form in which the library compares numbers.
  backend.normalize();
  return value;
}

Bytes to_big_endian_minimal(const U256& value) {
  const Hash32 word = to_word(value);
  // For zero the scan runs through the whole word, leaving first at 32 and the result empty.
  std::size_t first = 0;
  while (first < word.size() && word[first] == 0) ++first;
  return Bytes(word.begin() + static_cast<std::ptrdiff_t>(first), word.end());
}

std::string to_decimal(const U256& value) { return value.str(); }

}  // namespace tarvion::eth
