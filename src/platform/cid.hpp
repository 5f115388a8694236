#pragma once
// IPFS content identifiers: binary CIDv0/CIDv1 (unsigned varints, multicodec,
// multihash) and their multibase text forms (base58btc, base32, base36, base16).

#include "platform/bytes.hpp"
#include "platform/report.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarvion::cid {

/// Multicodec numbers met in content identifiers.
namespace codec {
inline constexpr std::uint64_t kRaw = 0x55;
inline constexpr std::uint64_t kDagPb = 0x70;
inline constexpr std::uint64_t kDagCbor = 0x71;
inline constexpr std::uint64_t kLibp2pKey = 0x72;
inline constexpr std::uint64_t kIdentityHash = 0x00;
inline constexpr std::uint64_t kSha256 = 0x12;
}  // namespace codec

struct Multihash {
  std::uint64_t code = 0;
  Bytes digest;
  friend bool operator==(const Multihash&, const Multihash&) = default;
};

struct Cid {
  std::uint64_t version = 1;  // 0 or 1
  std::uint64_t codec = 0;    // content multicodec; dag-pb for version 0
  Multihash hash;

  /// CIDv1 of a codec and multihash.
  static Cid v1(std::uint64_t codec, Multihash hash) { return Cid{1, codec, std::move(hash)}; }

  /// Binary form: the bare multihash for version 0; version, codec and multihash varints for 1.
  Bytes to_bytes() const;
  /// Standard text: version 0 in base58btc without a multibase prefix ("Qm..."),
  /// version 1 in lower-case base32 with the prefix "b".
  std::string to_string() const;
  /// Lower-case base36 with the prefix "k", the form IPNS key names are usually given in
  /// (version 1 only; a version 0 CID gives its standard text).
  std::string to_base36_string() const;

  friend bool operator==(const Cid&, const Cid&) = default;
};

/// Reads one binary CID from the start of `in` (bytes after it are left alone) and sets
/// `consumed`. Version 0 is the 34-byte sha2-256 multihash 0x12 0x20 ...; version 1 is
/// the version varint 1, the codec varint and a multihash. Other versions, a cut-short
/// input and non-minimal varints are refused.
Result<Cid> read_binary(ByteView in, std::size_t& consumed);
/// Exactly one binary CID.
Result<Cid> from_bytes(ByteView in);

/// Reads a CID text: a 46-character base58btc "Qm..." (version 0), or a multibase text
/// with the prefix b/B (base32), z (base58btc), k/K (base36) or f/F (base16).
Result<Cid> parse(std::string_view text);

/// Unsigned varint of the multiformats: LEB128, at most 9 bytes, minimally encoded.
Result<std::uint64_t> read_uvarint(ByteView in, std::size_t& consumed);
void append_uvarint(Bytes& out, std::uint64_t value);

std::string encode_base58btc(ByteView bytes);
Result<Bytes> decode_base58btc(std::string_view text);
/// RFC 4648 base32 without padding, lower case.
std::string encode_base32(ByteView bytes);
/// Lower- or upper-case letters; no padding; unused trailing bits must be zero.
Result<Bytes> decode_base32(std::string_view text);
std::string encode_base36(ByteView bytes);
Result<Bytes> decode_base36(std::string_view text);

}  // namespace tarvion::cid
