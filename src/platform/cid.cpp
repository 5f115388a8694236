/*
 * Converts content identifiers between their binary form, their text forms and the Cid value.
 * parse strips the multibase prefix, decodes the rest and hands the bytes to from_bytes, which
 * reads them with read_binary and refuses leftovers; a 46-character Qm text is built into a
 * version 0 Cid directly. The way back runs through to_bytes and then a base encoder. Base 58 and
 * base 36 treat the input as one big number, while base 32 regroups bits. The binary readers set
 * consumed only on success.
 */
#include "platform/cid.hpp"

#include "platform/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace tarvion::cid {
namespace {

constexpr std::string_view kBase58Alphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
constexpr std::string_view kBase32Alphabet = "abcdefghijklmnopqrstuvwxyz234567";
constexpr std::string_view kBase36Alphabet = "0123456789abcdefghijklmnopqrstuvwxyz";

// The base-x conversion below is quadratic; CIDs are short, so longer texts are refused
// rather than let a hostile input keep a thread busy.
constexpr std::size_t kMaxBaseXText = 4096;

// Nine groups of 7 bits make 63, so the shift in read_uvarint stays within 64 bits.
constexpr std::size_t kMaxVarintBytes = 9;

// Builds the number byte by byte: the digits so far are multiplied by 256, the new byte is added
// and the carry runs upward. In base 58 the bytes 01 00 give 256 = 4 times 58 + 24, so the digits
// are 4 and 24 and the text is 5R.
std::string encode_base_x(ByteView bytes, std::string_view alphabet) {
  const unsigned base = static_cast<unsigned>(alphabet.size());
  std::size_t zeros = 0;
  while (zeros < bytes.size() && bytes[zeros] == 0) ++zeros;
  std::vector<std::uint8_t> digits;  // little-endian digits in `base`
  // 1.38 digits per byte is enough for base 58 (log 256 / log 58 is about 1.37); base 36 needs
  // about 1.55, and there the vector may grow past the reservation.
  digits.reserve((bytes.size() - zeros) * 138 / 100 + 1);
  for (std::size_t i = zeros; i < bytes.size(); ++i) {
    unsigned carry = bytes[i];
    for (auto& d : digits) {
      carry += static_cast<unsigned>(d) << 8;
      d = static_cast<std::uint8_t>(carry % base);
      carry /= base;
    }
    while (carry) {
      digits.push_back(static_cast<std::uint8_t>(carry % base));
      carry /= base;
    }
  }
  // Leading zero bytes add nothing to the number, so each is written as one zero digit of the
  // alphabet; decoding turns them back.
  std::string out(zeros, alphabet[0]);
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) out += alphabet[*it];
  return out;
}

// Reverses encode_base_x: each character multiplies the number so far by the base and adds its
// digit. In base 58, 5R gives 4, then 4 times 58 + 24 = 256, held as 00 01 and turned round to 01
// 00 at the end.
Result<Bytes> decode_base_x(std::string_view text, std::string_view alphabet, bool fold_case, const char* name) {
  if (text.size() > kMaxBaseXText) return fail(fmt::format("{} text is too long", name));
  const unsigned base = static_cast<unsigned>(alphabet.size());
  std::size_t zeros = 0;
  while (zeros < text.size() && text[zeros] == alphabet[0]) ++zeros;
  std::vector<std::uint8_t> bytes;  // little-endian
  for (std::size_t i = zeros; i < text.size(); ++i) {
    char c = text[i];
    if (fold_case && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const auto pos = alphabet.find(c);
    if (pos == std::string_view::npos) return fail(fmt::format("invalid {} character at position {}", name, i));
    unsigned carry = static_cast<unsigned>(pos);
    for (auto& b : bytes) {
      carry += static_cast<unsigned>(b) * base;
      b = static_cast<std::uint8_t>(carry & 0xFF);
      carry >>= 8;
    }
    while (carry) {
      bytes.push_back(static_cast<std::uint8_t>(carry & 0xFF));
      carry >>= 8;
    }
  }
  Bytes out(zeros, 0);
  out.insert(out.end(), bytes.rbegin(), bytes.rend());
  return out;
}

Result<Bytes> decode_base16(std::string_view text) {
  if (text.size() % 2) return fail("base16 text has an odd number of digits");
  auto bytes = text::decode_hex(text);
  if (!bytes) return fail(fmt::format("invalid base16 character at position {}", bytes.error().position));
  return std::move(*bytes);
}

Result<Multihash> read_multihash(ByteView in, std::size_t& consumed) {
  std::size_t n = 0;
  TRY(std::uint64_t code, read_uvarint(in, n));
  std::size_t pos = n;
  TRY(std::uint64_t length, read_uvarint(in.subspan(pos), n));
  pos += n;
  // Compared by subtraction because pos + length could wrap for a huge length; pos never exceeds
  // in.size() here.
  if (length > in.size() - pos) return fail("multihash digest is cut short");
  Multihash mh{code, Bytes(in.begin() + static_cast<std::ptrdiff_t>(pos),
                           in.begin() + static_cast<std::ptrdiff_t>(pos + length))};
  consumed = pos + length;
  return mh;
}

Bytes multihash_bytes(const Multihash& mh) {
  Bytes out;
  append_uvarint(out, mh.code);
  append_uvarint(out, mh.digest.size());
  out.insert(out.end(), mh.digest.begin(), mh.digest.end());
  return out;
}

}  // namespace

// The low 7-bit group comes first: AC 02 gives 0x2C + (2 << 7) = 300, with consumed set to 2.
Result<std::uint64_t> read_uvarint(ByteView in, std::size_t& consumed) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < kMaxVarintBytes; ++i) {
    if (i >= in.size()) return fail("varint is cut short");
    const std::uint8_t b = in[i];
    value |= std::uint64_t{b & 0x7Fu} << (7 * i);
    if ((b & 0x80) == 0) {
      // A last zero byte adds no bits, so 81 00 would be a second spelling of 1; a lone 00 is the
      // value 0 and passes.
      if (b == 0 && i > 0) return fail("varint is not minimally encoded");
      consumed = i + 1;
      return value;
    }
  }
  return fail("varint is longer than 9 bytes");
}

void append_uvarint(Bytes& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

std::string encode_base58btc(ByteView bytes) { return encode_base_x(bytes, kBase58Alphabet); }
Result<Bytes> decode_base58btc(std::string_view text) {
  return decode_base_x(text, kBase58Alphabet, false, "base58btc");
}
std::string encode_base36(ByteView bytes) { return encode_base_x(bytes, kBase36Alphabet); }
Result<Bytes> decode_base36(std::string_view text) { return decode_base_x(text, kBase36Alphabet, true, "base36"); }

std::string encode_base32(ByteView bytes) {
  std::string out;
  out.reserve((bytes.size() * 8 + 4) / 5);
  unsigned buffer = 0;
  int bits = 0;
  for (std::uint8_t b : bytes) {
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += kBase32Alphabet[(buffer >> bits) & 0x1F];
    }
  }
  // One to four bits are left over and are filled up with zero bits on the right. The byte 0x66
  // splits into 01100 and 110, written as 01100 and 11000, which gives my.
  if (bits > 0) out += kBase32Alphabet[(buffer << (5 - bits)) & 0x1F];
  return out;
}

Result<Bytes> decode_base32(std::string_view text) {
  Bytes out;
  out.reserve(text.size() * 5 / 8);
  unsigned buffer = 0;
  int bits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const auto v = kBase32Alphabet.find(c);
    if (v == std::string_view::npos) return fail(fmt::format("invalid base32 character at position {}", i));
    // At most 7 bits are pending before a character, so 12 bits hold all that still counts.
    buffer = ((buffer << 5) | static_cast<unsigned>(v)) & 0xFFF;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(buffer >> bits));
    }
  }
  // Five or more bits left mean that the last character was not needed for any byte. Fewer must be
  // zero: my leaves 00 and passes, mz leaves 01 and is refused.
  if (bits >= 5 || (buffer & ((1u << bits) - 1)) != 0) return fail("base32 text ends with unused bits");
  return out;
}

Result<Cid> read_binary(ByteView in, std::size_t& consumed) {
  if (in.size() >= 2 && in[0] == codec::kSha256 && in[1] == 32) {
    if (in.size() < 34) return fail("CIDv0 multihash is cut short");
    consumed = 34;
    return Cid{0, codec::kDagPb, Multihash{codec::kSha256, Bytes(in.begin() + 2, in.begin() + 34)}};
  }
  std::size_t n = 0;
  auto version = read_uvarint(in, n);
  if (!version) return fail(std::move(version).error().context("invalid CID version"));
  if (*version == 0) return fail("CIDv0 must not carry an explicit version");
  if (*version != 1) return fail(fmt::format("unsupported CID version {}", *version));
  std::size_t pos = n;
  auto content_codec = read_uvarint(in.subspan(pos), n);
  if (!content_codec) return fail(std::move(content_codec).error().context("invalid CID codec"));
  pos += n;
  auto mh = read_multihash(in.subspan(pos), n);
  if (!mh) return fail(std::move(mh).error().context("invalid CID multihash"));
  consumed = pos + n;
  return Cid{1, *content_codec, std::move(*mh)};
}

Result<Cid> from_bytes(ByteView in) {
  std::size_t consumed = 0;
  TRY(Cid c, read_binary(in, consumed));
  if (consumed != in.size()) return fail(fmt::format("{} bytes after the CID", in.size() - consumed));
  return c;
}

Result<Cid> parse(std::string_view text) {
  if (text.size() == 46 && text.starts_with("Qm")) {
    TRY(Bytes bytes, decode_base58btc(text));
    // The length and first letters of the text do not settle what it decodes to, so the two header
    // bytes and the total size are checked.
    if (bytes.size() != 34 || bytes[0] != codec::kSha256 || bytes[1] != 32) return fail("invalid CIDv0");
    return Cid{0, codec::kDagPb, Multihash{codec::kSha256, Bytes(bytes.begin() + 2, bytes.end())}};
  }
  if (text.size() < 2) return fail("CID text is too short");
  const std::string_view body = text.substr(1);
  Result<Bytes> bytes = fail("");
  switch (text[0]) {
    case 'b':
    case 'B': bytes = decode_base32(body); break;
    case 'z': bytes = decode_base58btc(body); break;
    case 'k':
    case 'K': bytes = decode_base36(body); break;
    case 'f':
    case 'F': bytes = decode_base16(body); break;
    default: return fail("unsupported multibase prefix in CID text");
  }
  if (!bytes) return fail(std::move(bytes).error().context("invalid CID text"));
  return from_bytes(*bytes);
}

Bytes Cid::to_bytes() const {
  // The codec field is not written for version 0, so it cannot be recovered from the bytes:
  // read_binary fills in dag-pb.
  if (version == 0) return multihash_bytes(hash);
  Bytes out;
  append_uvarint(out, version);
  append_uvarint(out, codec);
  const Bytes mh = multihash_bytes(hash);
  out.insert(out.end(), mh.begin(), mh.end());
  return out;
}

std::string Cid::to_string() const {
  if (version == 0) return encode_base58btc(to_bytes());
  return "b" + encode_base32(to_bytes());
}

std::string Cid::to_base36_string() const {
  if (version == 0) return to_string();
  return "k" + encode_base36(to_bytes());
}

}  // namespace tarvion::cid
