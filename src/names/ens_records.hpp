#pragma once
// The records of name resolution: what a contenthash record points at, how it was
// obtained, their JSON forms, and the reading of a raw contenthash record. Pure.

#include "eth/bytes.hpp"
#include "platform/json_record.hpp"
#include "platform/report.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace tarvion::names {

// ============================================================================
// Name records: what a contenthash record points at, how it was obtained, and
// their JSON forms (a stored file format: files of earlier runs stay readable).
// ============================================================================

/// What a contenthash record points at: immutable IPFS content (codec ipfs-ns 0xe3)
/// or an IPNS name (codec ipns-ns 0xe5), each with the CID's standard text.
struct ResolvedContenthash {
  enum class Protocol { ipfs, ipns };

  Protocol protocol = Protocol::ipfs;
  std::string target;

  static ResolvedContenthash ipfs(std::string cid_text) { return {Protocol::ipfs, std::move(cid_text)}; }
  static ResolvedContenthash ipns(std::string cid_text) { return {Protocol::ipns, std::move(cid_text)}; }

  friend bool operator==(const ResolvedContenthash&, const ResolvedContenthash&) = default;
};

/// How the record was obtained: a plain contract call, or an ENSIP-10 resolve() call
/// that needed at least one EIP-3668 off-chain lookup.
enum class ContenthashResolution { onchain, ccip_read };

/// The content of a site's metadata file.
struct ResolvedContenthashMetadata {
  ResolvedContenthash contenthash;
  ContenthashResolution resolution = ContenthashResolution::onchain;

  friend bool operator==(const ResolvedContenthashMetadata&, const ResolvedContenthashMetadata&) = default;
};

/// The outcome of one successful contenthash lookup (a failed lookup is an error report).
struct ContenthashLookup {
  /// No resolver for the name, or an empty record.
  struct NotFound {
    friend bool operator==(const NotFound&, const NotFound&) = default;
  };
  /// An ipfs-ns or ipns-ns record holding a valid binary CID.
  struct Found {
    ResolvedContenthash contenthash;
    ContenthashResolution resolution = ContenthashResolution::onchain;
    friend bool operator==(const Found&, const Found&) = default;
  };
  /// A record of any other codec.
  struct Unsupported {
    std::uint64_t codec = 0;
    friend bool operator==(const Unsupported&, const Unsupported&) = default;
  };
  /// A record that cannot be decoded: "could not decode contenthash prefix" or
  /// "payload is not valid CID data".
  struct Malformed {
    std::string message;
    friend bool operator==(const Malformed&, const Malformed&) = default;
  };

  std::variant<NotFound, Found, Unsupported, Malformed> value;

  ContenthashLookup(NotFound v = {}) : value(v) {}
  ContenthashLookup(Found v) : value(std::move(v)) {}
  ContenthashLookup(Unsupported v) : value(v) {}
  ContenthashLookup(Malformed v) : value(std::move(v)) {}

  const Found* found() const { return std::get_if<Found>(&value); }
  friend bool operator==(const ContenthashLookup&, const ContenthashLookup&) = default;
};

/// "ipfs" or "ipns".
std::string_view protocol_name(ResolvedContenthash::Protocol protocol);
/// "onchain" or "ccip-read".
std::string_view resolution_name(ContenthashResolution resolution);

/// {"protocol":"ipfs"|"ipns","target":"<cid text>"}, members in this order.
nlohmann::ordered_json to_json(const ResolvedContenthash& contenthash);
/// "onchain" or "ccip-read".
nlohmann::ordered_json to_json(ContenthashResolution resolution);
/// {"contenthash":{...},"resolution":"..."}, members in this order.
nlohmann::ordered_json to_json(const ResolvedContenthashMetadata& metadata);
/// The compact one-line JSON text of the metadata (no spaces, no line breaks); fails
/// only when the JSON writer fails (a target that is not UTF-8).
Result<std::string> encode_metadata_json(const ResolvedContenthashMetadata& metadata);

// Lenient readers. Members may come in any order and unknown members are ignored; a
// variant may be given by its position (0 or 1) instead of its name; an array in field
// order is accepted for each record. The "target" text is taken unchanged (not checked
// to be a CID); the metadata's "resolution" defaults to "onchain". Errors use the
// reader's standard texts: "missing field `protocol`", "duplicate field `target`",
// "unknown variant `IPFS`, expected `ipfs` or `ipns`", "invalid type: ..., expected
// adjacently tagged enum ResolvedContenthash", "invalid length 0, expected struct
// ResolvedContenthashMetadata with 2 elements", ...
//
// The readers of parsed values cannot see duplicate members (the JSON parser has
// already dropped them); the text readers refuse a duplicated member of these records.
Result<ResolvedContenthash> read_resolved_contenthash(const nlohmann::json& value);
Result<ResolvedContenthash> read_resolved_contenthash(const nlohmann::ordered_json& value);
Result<ContenthashResolution> read_contenthash_resolution(const nlohmann::json& value);
Result<ContenthashResolution> read_contenthash_resolution(const nlohmann::ordered_json& value);
Result<ResolvedContenthashMetadata> read_resolved_contenthash_metadata(const nlohmann::json& value);
Result<ResolvedContenthashMetadata> read_resolved_contenthash_metadata(const nlohmann::ordered_json& value);
// Read from a document tree (`json_record::parse_document`), duplicates refused.
Result<ResolvedContenthash> read_resolved_contenthash(const json_record::Node& value);
Result<ResolvedContenthashMetadata> read_resolved_contenthash_metadata(const json_record::Node& value);
Result<ResolvedContenthash> parse_resolved_contenthash(std::string_view json_text);
Result<ResolvedContenthashMetadata> parse_resolved_contenthash_metadata(std::string_view json_text);

/// Reads a contenthash record (ENSIP-7): empty is NotFound; the codec is an unsigned
/// LEB128 varint of at most 10 bytes (non-minimal forms accepted); a cut-short or
/// over-long varint, or nothing after it, is Malformed "could not decode contenthash
/// prefix"; codecs other than 0xe3 and 0xe5 are Unsupported; the bytes after 0xe3/0xe5
/// must begin with a binary CID (trailing bytes ignored), else Malformed "payload is not
/// valid CID data". A Found outcome carries the CID's standard text and the default
/// resolution "onchain"; the caller sets how the record was obtained. Never fails.
ContenthashLookup inspect_contenthash(eth::ByteView record);

}  // namespace tarvion::names
