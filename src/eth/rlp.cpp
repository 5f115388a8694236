/*
 * Turns bytes into a tree of items and back. Decoding runs from decode through decode_item, which
 * asks decode_header for the bounds of an item and calls itself on the items of a list; the
 * integer readers then work on a finished item. Encoding runs bottom up: the items are encoded
 * first, and encode_list joins them behind a length prefix.
 */
#include "eth/rlp.hpp"

#include <fmt/format.h>

namespace tarvion::eth::rlp {
namespace {

tl::unexpected<Report> error(std::string message) { return fail("invalid RLP: " + message); }

Result<Item> decode_item(ByteView in, std::size_t depth, std::size_t& consumed) {
  if (depth > kMaxDepth) return error("nested too deeply");
  TRY(Header h, decode_header(in));
  Item item;
  item.list = h.list;
  // decode_header has already checked that both parts fit in the input, so this sum cannot
  // overflow and the views below stay inside it.
  consumed = h.header_size + h.payload_size;
  item.raw = in.first(consumed);
  item.payload = in.subspan(h.header_size, h.payload_size);
  if (h.list) {
    ByteView rest = item.payload;
    while (!rest.empty()) {
      std::size_t used = 0;
      TRY(Item child, decode_item(rest, depth + 1, used));
      item.items.push_back(std::move(child));
      // A child takes up at least one byte, as a bare byte or a prefix, so the rest shrinks and
      // the loop ends.
      rest = rest.subspan(used);
    }
  }
  return item;
}

void append_length_header(Bytes& out, std::size_t length, std::uint8_t short_base, std::uint8_t long_base) {
  if (length <= 55) {
    out.push_back(static_cast<std::uint8_t>(short_base + length));
    return;
  }
  // Past 55 bytes the prefix counts the bytes of the length, not of the payload: a string of 1024
  // bytes starts with B9 04 00.
  const Bytes len = to_big_endian_minimal(U256(length));
  out.push_back(static_cast<std::uint8_t>(long_base + len.size()));
  out.insert(out.end(), len.begin(), len.end());
}

}  // namespace

Result<Header> decode_header(ByteView in) {
  if (in.empty()) return error("input is empty");
  const std::uint8_t b = in[0];
  Header h;
  if (b < 0x80) {
    h.payload_size = 1;
    return h;
  }
  h.list = b >= 0xC0;
  const std::uint8_t base = h.list ? 0xC0 : 0x80;
  const std::uint8_t offset = static_cast<std::uint8_t>(b - base);
  if (offset <= 55) {
    h.header_size = 1;
    h.payload_size = offset;
    if (!h.list && offset == 1) {
      if (in.size() < 2) return error("string runs past the end of the input");
      if (in[1] < 0x80) return error("single byte below 0x80 must be encoded as itself");
    }
  } else {
    // Offsets 56 to 63 mean 1 to 8 length bytes, so the length fits 64 bits: 0xB8 has offset 56
    // and one length byte.
    const std::size_t length_size = offset - 55u;
    if (in.size() < 1 + length_size) return error("length runs past the end of the input");
    if (in[1] == 0) return error("length has leading zero bytes");
    std::size_t length = 0;
    for (std::size_t i = 0; i < length_size; ++i) length = length << 8 | in[1 + i];
    if (length <= 55) return error("long form used for a payload of 55 bytes or less");
    h.header_size = 1 + length_size;
    h.payload_size = length;
  }
  // header_size never exceeds the input here, and subtracting it avoids the overflow that adding
  // it to a huge payload_size could cause.
  if (h.payload_size > in.size() - h.header_size) {
    return error(fmt::format("payload of {} bytes runs past the end of the input", h.payload_size));
  }
  return h;
}

Result<Item> decode(ByteView in) {
  std::size_t consumed = 0;
  TRY(Item item, decode_item(in, 0, consumed));
  if (consumed != in.size()) return error(fmt::format("{} trailing bytes after the item", in.size() - consumed));
  return item;
}

Result<U256> decode_uint(const Item& item) {
  if (item.list) return error("expected an integer, found a list");
  if (item.payload.size() > 32) return error("integer longer than 32 bytes");
  if (!item.payload.empty() && item.payload[0] == 0) return error("integer has leading zero bytes");
  return from_big_endian(item.payload);
}

Result<std::uint64_t> decode_u64(const Item& item) {
  TRY(U256 v, decode_uint(item));
  if (item.payload.size() > 8) return error("integer does not fit 64 bits");
  return v.convert_to<std::uint64_t>();
}

Bytes encode_string(ByteView bytes) {
  Bytes out;
  if (bytes.size() == 1 && bytes[0] < 0x80) {
    out.push_back(bytes[0]);
    return out;
  }
  append_length_header(out, bytes.size(), 0x80, 0xB7);
  out.insert(out.end(), bytes.begin(), bytes.end());
  return out;
}

Bytes encode_uint(const U256& value) { return encode_string(to_big_endian_minimal(value)); }

Bytes encode_list(std::span<const Bytes> encoded_items) {
  std::size_t total = 0;
  for (const auto& i : encoded_items) total += i.size();
  Bytes out;
  // Nine bytes cover the longest prefix: one byte and up to eight of length.
  out.reserve(total + 9);
  append_length_header(out, total, 0xC0, 0xF7);
  for (const auto& i : encoded_items) out.insert(out.end(), i.begin(), i.end());
  return out;
}

}  // namespace tarvion::eth::rlp
