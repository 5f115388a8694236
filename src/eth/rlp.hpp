#pragma once
// Recursive Length Prefix encoding (Ethereum Yellow Paper, appendix B).
//
// The decoder accepts only canonical encodings: a single byte below 0x80 is never
// wrapped in a string header, the long forms are used only for payloads of more than
// 55 bytes, lengths have no leading zero bytes, and integers have no leading zeros.

#include "eth/bytes.hpp"
#include "eth/u256.hpp"
#include "platform/report.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace tarvion::eth::rlp {

struct Header {
  bool list = false;
  std::size_t header_size = 0;   // bytes of the prefix
  std::size_t payload_size = 0;  // bytes after it
};

/// Reads the header of the item at the start of `in` and checks that its payload fits.
/// For a single byte below 0x80 the header is empty and the payload is that byte.
Result<Header> decode_header(ByteView in);

/// One decoded item. Views point into the decoded input, which must outlive the item.
struct Item {
  bool list = false;
  ByteView raw;             // the whole encoding (header and payload)
  ByteView payload;         // a string's bytes, or a list's concatenated item encodings
  std::vector<Item> items;  // the list's items
};

/// Items nested deeper than this are refused (the structures of Ethereum need a few).
inline constexpr std::size_t kMaxDepth = 64;

/// Decodes exactly one item; bytes after it are an error.
Result<Item> decode(ByteView in);

/// A canonical integer: a string without leading zero bytes (empty for zero).
Result<U256> decode_uint(const Item& item);
Result<std::uint64_t> decode_u64(const Item& item);

Bytes encode_string(ByteView bytes);
Bytes encode_uint(const U256& value);
/// A list of already encoded items.
Bytes encode_list(std::span<const Bytes> encoded_items);

}  // namespace tarvion::eth::rlp
