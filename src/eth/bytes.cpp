#include "eth/bytes.hpp"

#include "platform/text.hpp"

#include <array>

namespace tarvion::eth {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

// Each byte's hex digit value, 0xFF for a byte that is none.
constexpr std::array<std::uint8_t, 256> kHexValues = [] {
  std::array<std::uint8_t, 256> values{};
  for (std::size_t c = 0; c < values.size(); ++c) {
    const int v = text::hex_digit_value(static_cast<char>(c));
    values[c] = v < 0 ? 0xFF : static_cast<std::uint8_t>(v);
  }
  return values;
}();

}  // namespace

std::string to_hex(ByteView bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

std::string to_hex_data(ByteView bytes) { return "0x" + to_hex(bytes); }

Result<Bytes> decode_hex(std::string_view text, HexPrefix prefix) {
  if (text.starts_with("0x")) {
    text.remove_prefix(2);
  } else if (prefix == HexPrefix::required) {
    return fail("missing 0x prefix");
  }
  if (text.size() % 2 == 0) {
    // One pass over the digits (results are often tens of KiB); a bad one is found
    // and told below.
    Bytes out(text.size() / 2);
    std::uint8_t bad = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
      const std::uint8_t high = kHexValues[static_cast<unsigned char>(text[2 * i])];
      const std::uint8_t low = kHexValues[static_cast<unsigned char>(text[2 * i + 1])];
      bad |= static_cast<std::uint8_t>(high | low);
      out[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    if (!(bad & 0xF0)) return out;
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text::hex_digit_value(text[i]) < 0) {
      const auto c = static_cast<unsigned char>(text[i]);
      if (c >= 0x20 && c < 0x7F) return fail(fmt::format("Invalid character '{}' at position {}", text[i], i));
      return fail(fmt::format("Invalid character 0x{:02x} at position {}", c, i));
    }
  }
  return fail("Odd number of digits");  // every digit is good, so the count is odd
}

std::string to_hex_address(const Address& address) { return to_hex_data(address); }

Result<Address> parse_address(std::string_view text) {
  auto parsed = decode_hex_fixed<20>(text);
  if (!parsed) return fail(std::move(parsed).error().context("invalid address"));
  return *parsed;
}

}  // namespace tarvion::eth
