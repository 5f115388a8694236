/*
 * Converts contenthash records between raw bytes, typed values and JSON. On the way in, a JSON
 * value or text becomes a json_record::Node tree, and one set of readers in the anonymous
 * namespace turns that tree into the typed records, so the public overloads accept the same
 * shapes. On the way out, the to_json overloads build ordered objects, which encode_metadata_json
 * writes as text. inspect_contenthash works on the bytes of a record and shares only the types
 * with the JSON path. No state is kept between calls.
 */
#include "names/ens_records.hpp"

#include "platform/cid.hpp"
#include "platform/json_record.hpp"

#include <fmt/format.h>

#include <optional>
#include <vector>

namespace tarvion::names {

// ============================================================================
// Name records
// ============================================================================

namespace {

using json_record::duplicate_field;
using json_record::invalid_length;
using json_record::invalid_type;
using json_record::missing_field;
using json_record::Node;

constexpr std::string_view kContenthashExpected = "adjacently tagged enum ResolvedContenthash";
constexpr std::string_view kMetadataExpected = "struct ResolvedContenthashMetadata";
constexpr std::string_view kMetadataSeqExpected = "struct ResolvedContenthashMetadata with 2 elements";
constexpr std::string_view kTooManyElements = "fewer elements in array";

// A two-variant enum given by name or by position.
Result<std::size_t> read_variant(const Node& n, std::string_view first, std::string_view second) {
  if (n.kind == Node::Kind::string) {
    if (n.text == first) return 0;
    if (n.text == second) return 1;
    return fail(fmt::format("unknown variant `{}`, expected `{}` or `{}`", n.text, first, second));
  }
  if (n.kind == Node::Kind::unsigned_integer) {
    // The bound is tested on the full unsigned value before the cast, so a huge number cannot be
    // narrowed into 0 or 1.
    if (n.unsigned_value < 2) return static_cast<std::size_t>(n.unsigned_value);
    return fail(fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < 2", n.unsigned_value));
  }
  return invalid_type(n, "variant identifier");
}

Result<ResolvedContenthash::Protocol> read_protocol(const Node& n) {
  TRY(std::size_t index, read_variant(n, "ipfs", "ipns"));
  // read_variant yields only 0 or 1, in the order its names were passed; swapping the names above
  // would swap the protocols.
  return index == 0 ? ResolvedContenthash::Protocol::ipfs : ResolvedContenthash::Protocol::ipns;
}

Result<std::string> read_target(const Node& n) {
  if (n.kind != Node::Kind::string) return invalid_type(n, "a string");
  return n.text;
}

Result<ContenthashResolution> read_resolution(const Node& n) {
  TRY(std::size_t index, read_variant(n, "onchain", "ccip-read"));
  return index == 0 ? ContenthashResolution::onchain : ContenthashResolution::ccip_read;
}

Result<ResolvedContenthash> read_contenthash(const Node& n) {
  if (n.kind == Node::Kind::array) {
    if (n.items.empty()) return invalid_length(0, kContenthashExpected);
    // Elements are read before the length is judged, so a bad element wins over a wrong count:
    // ["IPFS"] reports the unknown variant, ["ipfs"] reports length 1, and ["ipfs","x",1] reports
    // length 3.
    TRY(auto protocol, read_protocol(n.items[0]));
    if (n.items.size() < 2) return invalid_length(1, kContenthashExpected);
    TRY(auto target, read_target(n.items[1]));
    if (n.items.size() > 2) return invalid_length(n.items.size(), kTooManyElements);
    return ResolvedContenthash{protocol, std::move(target)};
  }
  if (n.kind != Node::Kind::object) return invalid_type(n, kContenthashExpected);
  std::optional<ResolvedContenthash::Protocol> protocol;
  // Remembers a target met before the protocol, whose reading is put off until the protocol is
  // known. {"target":5} therefore reports the missing protocol, not the wrong type of the target.
  // The pointer refers into n.members and stays valid because n is not changed here.
  const Node* target_node = nullptr;
  std::optional<std::string> target;
  for (const auto& [key, value] : n.members) {
    if (key == "protocol") {
      if (protocol) return duplicate_field("protocol");
      TRY(protocol, read_protocol(value));
    } else if (key == "target") {
      // Tests the pointer, not `target`, which is still empty when the first target came before
      // the protocol.
      if (target_node) return duplicate_field("target");
      target_node = &value;
      if (protocol) {
        TRY(target, read_target(value));
      }
    }
  }
  if (!protocol) return missing_field("protocol");
  if (!target_node) return missing_field("target");
  // Reached with an empty target only when it preceded the protocol; in the other order the loop
  // has already read it.
  if (!target) {
    TRY(target, read_target(*target_node));
  }
  return ResolvedContenthash{*protocol, std::move(*target)};
}

Result<ResolvedContenthashMetadata> read_metadata(const Node& n) {
  if (n.kind == Node::Kind::array) {
    if (n.items.empty()) return invalid_length(0, kMetadataSeqExpected);
    TRY(auto contenthash, read_contenthash(n.items[0]));
    // A one-element array is complete: the resolution keeps this default, so [["ipfs","x"]] reads
    // as onchain.
    ResolvedContenthashMetadata out{std::move(contenthash), ContenthashResolution::onchain};
    if (n.items.size() >= 2) {
      TRY(out.resolution, read_resolution(n.items[1]));
    }
    if (n.items.size() > 2) return invalid_length(n.items.size(), kTooManyElements);
    return out;
  }
  if (n.kind != Node::Kind::object) return invalid_type(n, kMetadataExpected);
  std::optional<ResolvedContenthash> contenthash;
  std::optional<ContenthashResolution> resolution;
  for (const auto& [key, value] : n.members) {
    if (key == "contenthash") {
      if (contenthash) return duplicate_field("contenthash");
      TRY(contenthash, read_contenthash(value));
    } else if (key == "resolution") {
      if (resolution) return duplicate_field("resolution");
      // Only an absent member gets the default below. A null one still goes through
      // read_resolution and fails there as an invalid type.
      TRY(resolution, read_resolution(value));
    }
  }
  if (!contenthash) return missing_field("contenthash");
  return ResolvedContenthashMetadata{std::move(*contenthash), resolution.value_or(ContenthashResolution::onchain)};
}

// Shared by the json and ordered_json overloads. A failed conversion returns before the reader
// runs. The node dies with this call, so a reader must return values that own their data, never
// pointers or views into the node.
template <class Json, class Reader>
auto read_value(const Json& value, Reader reader) -> decltype(reader(std::declval<const Node&>())) {
  TRY(Node node, json_record::to_node(value));
  return reader(node);
}

}  // namespace

// Each value other than ipfs is written as "ipns", so a new enumerator needs its own case here.
// The texts must stay equal to the names in read_protocol, or written files could not be read
// back.
std::string_view protocol_name(ResolvedContenthash::Protocol protocol) {
  return protocol == ResolvedContenthash::Protocol::ipfs ? "ipfs" : "ipns";
}

std::string_view resolution_name(ContenthashResolution resolution) {
  // The same pairing holds with the names in read_resolution.
  return resolution == ContenthashResolution::onchain ? "onchain" : "ccip-read";
}

nlohmann::ordered_json to_json(const ResolvedContenthash& contenthash) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // ordered_json keeps insertion order, so the order of these assignments is the member order in
  // the output.
  out["protocol"] = protocol_name(contenthash.protocol);
  out["target"] = contenthash.target;
  return out;
}

nlohmann::ordered_json to_json(ContenthashResolution resolution) { return resolution_name(resolution); }

nlohmann::ordered_json to_json(const ResolvedContenthashMetadata& metadata) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["contenthash"] = to_json(metadata.contenthash);
  out["resolution"] = to_json(metadata.resolution);
  return out;
}

Result<std::string> encode_metadata_json(const ResolvedContenthashMetadata& metadata) {
  // dump() throws on text that is not UTF-8, and the catch turns that into an error result.
  // ordered_json throws the same exception types as json, so this one handler covers both.
  try {
    return to_json(metadata).dump();
  } catch (const nlohmann::json::exception& e) {
    return fail(json_record::parser_message(e));
  }
}

Result<ResolvedContenthash> read_resolved_contenthash(const nlohmann::json& value) {
  return read_value(value, read_contenthash);
}
Result<ResolvedContenthash> read_resolved_contenthash(const nlohmann::ordered_json& value) {
  return read_value(value, read_contenthash);
}
Result<ContenthashResolution> read_contenthash_resolution(const nlohmann::json& value) {
  return read_value(value, read_resolution);
}
Result<ContenthashResolution> read_contenthash_resolution(const nlohmann::ordered_json& value) {
  return read_value(value, read_resolution);
}
Result<ResolvedContenthashMetadata> read_resolved_contenthash_metadata(const nlohmann::json& value) {
  return read_value(value, read_metadata);
}
Result<ResolvedContenthashMetadata> read_resolved_contenthash_metadata(const nlohmann::ordered_json& value) {
  return read_value(value, read_metadata);
}

// The tree is already built, so no conversion takes place and repeated members are still there for
// the duplicate checks.
Result<ResolvedContenthash> read_resolved_contenthash(const json_record::Node& value) {
  return read_contenthash(value);
}
Result<ResolvedContenthashMetadata> read_resolved_contenthash_metadata(const json_record::Node& value) {
  return read_metadata(value);
}

// Parsing straight into a Node, without a JSON value in between, is what keeps repeated members
// visible to the reader.
Result<ResolvedContenthash> parse_resolved_contenthash(std::string_view json_text) {
  TRY(Node node, json_record::parse_document(json_text));
  return read_contenthash(node);
}

Result<ResolvedContenthashMetadata> parse_resolved_contenthash_metadata(std::string_view json_text) {
  TRY(Node node, json_record::parse_document(json_text));
  return read_metadata(node);
}

ContenthashLookup inspect_contenthash(eth::ByteView record) {
  static constexpr std::string_view kBadPrefix = "could not decode contenthash prefix";
  if (record.empty()) return ContenthashLookup::NotFound{};

  // ENSIP-7: the codec is an unsigned LEB128 varint of at most 10 bytes.
  std::uint64_t codec = 0;
  // Counts the codec bytes read, and so is also the offset at which the payload starts.
  std::size_t used = 0;
  bool ended = false;
  while (used < record.size() && used < 10) {
    const std::uint8_t b = record[used];
    if (used < 9) {
      // Each byte adds seven bits, lowest group first. For the bytes e3 01, 0x63 is followed by
      // 0x01 << 7 = 0x80, giving 0xe3 with used = 2.
      codec |= std::uint64_t{b & 0x7Fu} << (7 * used);
    } else {
      // Nine bytes fill 63 bits, so only the lowest bit of the tenth still fits; its other value
      // bits are dropped.
      codec |= std::uint64_t{b & 0x01u} << 63;
    }
    ++used;
    if ((b & 0x80) == 0) {
      ended = true;
      break;
    }
  }
  // `ended` stays false when the record runs out or all ten bytes have the continuation bit set.
  // The second test catches a complete codec with no payload.
  if (!ended || used == record.size()) return ContenthashLookup::Malformed{std::string(kBadPrefix)};

  constexpr std::uint64_t kIpfsNs = 0xe3;
  constexpr std::uint64_t kIpnsNs = 0xe5;
  // Decided before the payload is looked at: 00 01 is Unsupported with codec 0, while a lone 00
  // has already been refused above as Malformed.
  if (codec != kIpfsNs && codec != kIpnsNs) return ContenthashLookup::Unsupported{codec};

  // Filled by the CID reader and deliberately not compared with the payload length, which is why
  // trailing bytes are accepted.
  std::size_t consumed = 0;
  auto cid = cid::read_binary(record.subspan(used), consumed);
  if (!cid) return ContenthashLookup::Malformed{"payload is not valid CID data"};
  ResolvedContenthash target{
      codec == kIpfsNs ? ResolvedContenthash::Protocol::ipfs : ResolvedContenthash::Protocol::ipns, cid->to_string()};
  return ContenthashLookup::Found{std::move(target), ContenthashResolution::onchain};
}

}  // namespace tarvion::names
