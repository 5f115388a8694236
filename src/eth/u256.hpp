#pragma once
// 256-bit unsigned quantities and their JSON-RPC hexadecimal forms.

#include "eth/bytes.hpp"

#include <boost/multiprecision/cpp_int.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace tarvion::eth {

using U256 = boost::multiprecision::uint256_t;

/// JSON-RPC quantity: "0x" and lower-case hex digits without leading zeros ("0x0" for zero).
std::string format_quantity(const U256& value);
std::string format_quantity(std::uint64_t value);

/// Reads a JSON-RPC quantity: "0x" followed by 1 to 64 significant hex digits of either
/// case. Leading zeros are tolerated (some nodes send them); "0x" alone, a sign, white
/// space or a value above 2^256 - 1 is refused.
Result<U256> parse_quantity(std::string_view text);
/// The same, for values that must fit in 64 bits.
Result<std::uint64_t> parse_quantity_u64(std::string_view text);

/// Big-endian 32-byte word.
Hash32 to_word(const U256& value);
/// Big-endian bytes (an empty view is zero); of more than 32 bytes the last 32 count.
U256 from_big_endian(ByteView bytes);
/// Minimal big-endian bytes (none for zero).
Bytes to_big_endian_minimal(const U256& value);

/// Decimal text.
std::string to_decimal(const U256& value);

}  // namespace tarvion::eth
