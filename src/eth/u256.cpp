#include "eth/u256.hpp"

#include "platform/text.hpp"

#include <fmt/format.h>

namespace tarvion::eth {

std::string format_quantity(const U256& value) {
  if (value == 0) return "0x0";
  const Bytes bytes = to_big_endian_minimal(value);
  std::string hex = to_hex(bytes);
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
  U256 value = 0;
  for (char c : digits) value = (value << 4) | static_cast<unsigned>(text::hex_digit_value(c));
  return value;
}

Result<std::uint64_t> parse_quantity_u64(std::string_view text) {
  TRY(U256 value, parse_quantity(text));
  if (value > std::numeric_limits<std::uint64_t>::max()) return fail("invalid quantity: value exceeds 64 bits");
  return value.convert_to<std::uint64_t>();
}

Hash32 to_word(const U256& value) {
  Hash32 word{};
  U256 v = value;
  for (std::size_t i = word.size(); i-- > 0;) {
    word[i] = static_cast<std::uint8_t>(v & 0xFF);
    v >>= 8;
  }
  return word;
}

U256 from_big_endian(ByteView bytes) {
  U256 value = 0;
  for (std::uint8_t b : bytes) value = (value << 8) | b;
  return value;
}

Bytes to_big_endian_minimal(const U256& value) {
  const Hash32 word = to_word(value);
  std::size_t first = 0;
  while (first < word.size() && word[first] == 0) ++first;
  return Bytes(word.begin() + static_cast<std::ptrdiff_t>(first), word.end());
}

std::string to_decimal(const U256& value) { return value.str(); }

}  // namespace tarvion::eth
