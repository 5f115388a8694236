#pragma once
// Byte strings of the Ethereum layer and their hexadecimal forms.

#include "platform/bytes.hpp"
#include "platform/report.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarvion::eth {

using tarvion::Bytes;
using tarvion::ByteView;
using Hash32 = std::array<std::uint8_t, 32>;
using Address = std::array<std::uint8_t, 20>;
using Selector = std::array<std::uint8_t, 4>;

/// The bytes of a text (no copy).
inline ByteView as_bytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }
/// A text holding the same bytes.
inline std::string to_string(ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }
inline Bytes to_bytes(std::string_view s) { return {s.begin(), s.end()}; }

/// "0x" and lower-case hex digits; "0x" alone for no bytes (the JSON-RPC data form).
std::string to_hex_data(ByteView bytes);
/// Lower-case hex digits without a prefix.
std::string to_hex(ByteView bytes);

enum class HexPrefix { required, optional };
/// Hex digits of either case, an even number of them, after "0x" (required or optional).
/// Errors: "missing 0x prefix", "Odd number of digits", "Invalid character 'g' at position 3"
/// (the position counts from the first digit).
Result<Bytes> decode_hex(std::string_view text, HexPrefix prefix = HexPrefix::required);

/// Exactly N bytes of hex data, as decode_hex takes it.
template <std::size_t N>
Result<std::array<std::uint8_t, N>> decode_hex_fixed(std::string_view text, HexPrefix prefix = HexPrefix::required) {
  TRY(auto bytes, decode_hex(text, prefix));
  if (bytes.size() != N) {
    return fail(fmt::format("expected {} bytes of hex data, got {}", N, bytes.size()));
  }
  std::array<std::uint8_t, N> out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

/// "0x" and 40 lower-case hex digits (no checksum casing).
std::string to_hex_address(const Address& address);
/// "0x" (required or optional) and 40 hex digits of either case; the checksum casing is not
/// checked.
Result<Address> parse_address(std::string_view text, HexPrefix prefix = HexPrefix::required);

template <std::size_t N>
bool is_zero(const std::array<std::uint8_t, N>& bytes) {
  for (auto b : bytes) {
    if (b != 0) return false;
  }
  return true;
}

}  // namespace tarvion::eth
