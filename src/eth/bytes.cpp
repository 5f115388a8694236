/*
 * Converts between bytes and hex text, leaving the digits themselves to text::to_hex and
 * text::decode_hex. decode_hex deals with the prefix and words the decoder's errors; parse_address
 * reaches it through decode_hex_fixed<20> and puts its own context on a failure.
 */
#include "eth/bytes.hpp"

#include "platform/text.hpp"

namespace tarvion::eth {

std::string to_hex(ByteView bytes) {
  return text::to_hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string to_hex_data(ByteView bytes) { return "0x" + to_hex(bytes); }

Result<Bytes> decode_hex(std::string_view text, HexPrefix prefix) {
  if (text.starts_with("0x")) {
    text.remove_prefix(2);
  } else if (prefix == HexPrefix::required) {
    return fail("missing 0x prefix");
  }
  auto bytes = text::decode_hex(text);
  if (bytes) return std::move(*bytes);
  if (bytes.error().kind == text::HexError::Kind::odd_count) return fail("Odd number of digits");
  // The position indexes the text after the prefix was cut: in "0x12g4" the 'g' is at 2. Bytes
  // outside printable ASCII are shown as a number to keep the message readable.
  const std::size_t i = bytes.error().position;
  const auto c = static_cast<unsigned char>(text[i]);
  if (c >= 0x20 && c < 0x7F) return fail(fmt::format("Invalid character '{}' at position {}", text[i], i));
  return fail(fmt::format("Invalid character 0x{:02x} at position {}", c, i));
}

std::string to_hex_address(const Address& address) { return to_hex_data(address); }

Result<Address> parse_address(std::string_view text, HexPrefix prefix) {
  auto parsed = decode_hex_fixed<20>(text, prefix);
  if (!parsed) return fail(std::move(parsed).error().context("invalid address"));
  return *parsed;
}

}  // namespace tarvion::eth
