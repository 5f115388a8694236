/*
 * Looks up contenthash records and addresses for .eth and .wei names by calling Ethereum
 * contracts, and converts the results to and from JSON. A lookup runs single attempts under a
 * retry helper. A .wei name is asked of its registry directly; another name goes through the ENS
 * registry to a resolver and, if that supports ENSIP-10, through a wrapped resolve call that may
 * go out to HTTP gateways and back to the contract. The record bytes are then classified by codec
 * and CID. Failures travel as layered reports, and the last section reads those layers to judge
 * whether a failure is offline, lagging or retryable, and whether to ask for a Helios restart.
 */
#include "ens.hpp"

#include "cache.hpp"
#include "eth/json_rpc.hpp"
#include "eth/namehash.hpp"
#include "eth/provider.hpp"
#include "helios_manager.hpp"
#include "platform/cid.hpp"
#include "platform/http_client.hpp"
#include "platform/text.hpp"
#include "state.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

namespace tarvion::ens {

// ============================================================================
// Name records
// ============================================================================

namespace {

// A JSON document as written, members in document order and duplicates kept, so the
// record readers can refuse a duplicated member the way a field-by-field reader does.
struct JsonNode {
  // Only the value field that matches kind holds data; the others keep their defaults.
  // read_variant takes an index only as unsigned_integer, so both ways of building a node must
  // give an ordinary number such as 1 that kind.
  enum class Kind { null, boolean, unsigned_integer, signed_integer, floating, string, array, object };
  Kind kind = Kind::null;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;
  double float_value = 0;
  std::string text;
  std::vector<JsonNode> items;
  std::vector<std::pair<std::string, JsonNode>> members;
};

// Bounds both ways of building a node. NodeBuilder refuses the container that would be the 129th
// open at once. to_node, which recurses, refuses a value at depth 129, counting the root as 0.
constexpr std::size_t kMaxJsonDepth = 128;

// Builds a JsonNode from the parser's events.
class NodeBuilder {
 public:
  using number_integer_t = std::int64_t;
  using number_unsigned_t = std::uint64_t;
  using number_float_t = double;
  using string_t = std::string;
  using binary_t = nlohmann::json::binary_t;

  // The methods from here to parse_error are the event interface that sax_parse calls. Returning
  // false from one of them stops the parse and makes sax_parse return false, which finish() then
  // explains.
  bool null() { return put(JsonNode{}); }
  bool boolean(bool v) {
    JsonNode n;
    n.kind = JsonNode::Kind::boolean;
    n.boolean = v;
    return put(std::move(n));
  }
  bool number_integer(std::int64_t v) {
    JsonNode n;
    n.kind = JsonNode::Kind::signed_integer;
    n.signed_value = v;
    return put(std::move(n));
  }
  bool number_unsigned(std::uint64_t v) {
    JsonNode n;
    n.kind = JsonNode::Kind::unsigned_integer;
    n.unsigned_value = v;
    return put(std::move(n));
  }
  bool number_float(double v, const std::string&) {
    JsonNode n;
    n.kind = JsonNode::Kind::floating;
    n.float_value = v;
    return put(std::move(n));
  }
  // The parser passes its text by mutable reference, so the string can be moved out instead of
  // copied. key() does the same.
  bool string(std::string& v) {
    JsonNode n;
    n.kind = JsonNode::Kind::string;
    n.text = std::move(v);
    return put(std::move(n));
  }
  // JSON text has no binary values, so this is here to complete the interface. It leaves error_
  // empty, and finish() would then give its general message.
  bool binary(binary_t&) { return false; }
  bool start_object(std::size_t) { return open(JsonNode::Kind::object); }
  // Appends the member at once with a null value, and slot() hands that value to the next event. A
  // repeated key gets a second entry here; refusing it is left to the readers.
  bool key(std::string& k) {
    stack_.back()->members.emplace_back(std::move(k), JsonNode{});
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(JsonNode::Kind::array); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = e.what();
    return false;
  }

  // Call once, after the parse, since it moves the tree out. The parser reports its own errors
  // through parse_error, but when open() refuses a container it just stops, so error_ is empty and
  // too_deep_ tells the cause.
  Result<JsonNode> finish(bool ok) {
    if (!ok) {
      if (!error_.empty()) {
        // nlohmann prefixes "[json.exception.parse_error.101] ": keep the reader's sentence.
        const auto close_bracket = error_.find("] ");
        return fail(close_bracket == std::string::npos ? error_ : error_.substr(close_bracket + 2));
      }
      return fail(too_deep_ ? "recursion limit exceeded" : "invalid JSON document");
    }
    return std::move(root_);
  }

 private:
  // The slot the next value goes into: the root, the last member of an object, or a
  // new item of an array.
  JsonNode* slot() {
    // An empty stack means that the value is the document's top-level one. Otherwise it belongs to
    // the innermost open container.
    if (stack_.empty()) return &root_;
    JsonNode* top = stack_.back();
    if (top->kind == JsonNode::Kind::object) return &top->members.back().second;
    top->items.emplace_back();
    return &top->items.back();
  }
  bool put(JsonNode n) {
    *slot() = std::move(n);
    return true;
  }
  bool open(JsonNode::Kind kind) {
    if (stack_.size() >= kMaxJsonDepth) {
      too_deep_ = true;
      return false;
    }
    // The container is made in its final place and children are written straight into it, so
    // close() has only to pop the pointer and moves nothing.
    JsonNode* n = slot();
    n->kind = kind;
    stack_.push_back(n);
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  JsonNode root_;
  // Borrowed pointers into the tree under root_, outermost first. They stay valid because only the
  // top container gains children: a parent's vector can grow, and so move its elements, only after
  // the child on top of it has been closed and popped.
  std::vector<JsonNode*> stack_;
  std::string error_;
  bool too_deep_ = false;
};

// Uses the event parser because a parse into an nlohmann object would merge repeated members
// before a reader could see them. Its default strict mode also refuses further text after the
// document.
Result<JsonNode> parse_node(std::string_view text) {
  NodeBuilder builder;
  const bool ok = nlohmann::json::sax_parse(text, &builder);
  return builder.finish(ok);
}

// Copies an already parsed document into the same tree, so that one set of readers serves both
// text and nlohmann values. Duplicate members cannot be noticed on this path, because an nlohmann
// object holds a key only once.
template <class Json>
Result<JsonNode> to_node(const Json& v, std::size_t depth = 0) {
  if (depth > kMaxJsonDepth) return fail("recursion limit exceeded");
  JsonNode n;
  switch (v.type()) {
    case nlohmann::json::value_t::null: break;
    case nlohmann::json::value_t::boolean:
      n.kind = JsonNode::Kind::boolean;
      n.boolean = v.template get<bool>();
      break;
    case nlohmann::json::value_t::number_unsigned:
      n.kind = JsonNode::Kind::unsigned_integer;
      n.unsigned_value = v.template get<std::uint64_t>();
      break;
    case nlohmann::json::value_t::number_integer:
      n.kind = JsonNode::Kind::signed_integer;
      n.signed_value = v.template get<std::int64_t>();
      // A value built in code from a signed int is stored as number_integer even when it is not
      // negative, while the text parser reports 1 as unsigned. Changing the kind here lets
      // read_variant accept 1 as an index from either source.
      if (n.signed_value >= 0) {
        n.kind = JsonNode::Kind::unsigned_integer;
        n.unsigned_value = static_cast<std::uint64_t>(n.signed_value);
      }
      break;
    case nlohmann::json::value_t::number_float:
      n.kind = JsonNode::Kind::floating;
      n.float_value = v.template get<double>();
      break;
    case nlohmann::json::value_t::string:
      n.kind = JsonNode::Kind::string;
      n.text = v.template get<std::string>();
      break;
    case nlohmann::json::value_t::array:
      n.kind = JsonNode::Kind::array;
      for (const auto& item : v) {
        TRY(JsonNode child, to_node(item, depth + 1));
        n.items.push_back(std::move(child));
      }
      break;
    case nlohmann::json::value_t::object:
      n.kind = JsonNode::Kind::object;
      for (auto it = v.begin(); it != v.end(); ++it) {
        TRY(JsonNode child, to_node(it.value(), depth + 1));
        n.members.emplace_back(it.key(), std::move(child));
      }
      break;
    default: return fail("invalid type: binary data");
  }
  return n;
}

// A string as a Rust-style debug literal: "a\"b\n".
std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  // Bytes are read as unsigned so that those of a UTF-8 sequence, 0x80 and up, miss the
  // control-character test and are copied unchanged. As a signed char they would be negative and
  // so count as less than 0x20.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// How the reader names a value it did not expect.
std::string unexpected(const JsonNode& n) {
  switch (n.kind) {
    case JsonNode::Kind::null: return "null";
    case JsonNode::Kind::boolean: return fmt::format("boolean `{}`", n.boolean);
    case JsonNode::Kind::unsigned_integer: return fmt::format("integer `{}`", n.unsigned_value);
    case JsonNode::Kind::signed_integer: return fmt::format("integer `{}`", n.signed_value);
    case JsonNode::Kind::floating: {
      std::string f = fmt::format("{}", n.float_value);
      // fmt prints 2.0 as "2", so ".0" is added to tell it from an integer in the message. A
      // number with an exponent, such as 1e+30, already looks like a float, and infinities and NaN
      // are left as they are.
      if (std::isfinite(n.float_value) && f.find_first_of(".eE") == std::string::npos) f += ".0";
      return fmt::format("floating point `{}`", f);
    }
    case JsonNode::Kind::string: return "string " + debug_quoted(n.text);
    case JsonNode::Kind::array: return "sequence";
    case JsonNode::Kind::object: return "map";
  }
  return "value";
}

// These helpers return tl::unexpected rather than a Result, so readers with different value types
// can return them directly.
tl::unexpected<Report> invalid_type(const JsonNode& n, std::string_view expected) {
  return fail(fmt::format("invalid type: {}, expected {}", unexpected(n), expected));
}
tl::unexpected<Report> invalid_length(std::size_t length, std::string_view expected) {
  return fail(fmt::format("invalid length {}, expected {}", length, expected));
}
tl::unexpected<Report> missing_field(std::string_view name) { return fail(fmt::format("missing field `{}`", name)); }
tl::unexpected<Report> duplicate_field(std::string_view name) {
  return fail(fmt::format("duplicate field `{}`", name));
}

constexpr std::string_view kContenthashExpected = "adjacently tagged enum ResolvedContenthash";
constexpr std::string_view kMetadataExpected = "struct ResolvedContenthashMetadata";
constexpr std::string_view kMetadataSeqExpected = "struct ResolvedContenthashMetadata with 2 elements";
// Completes invalid_length for arrays with extra items: three items give "invalid length 3,
// expected fewer elements in array".
constexpr std::string_view kTooManyElements = "fewer elements in array";

// A two-variant enum given by name or by position.
Result<std::size_t> read_variant(const JsonNode& n, std::string_view first, std::string_view second) {
  // Returns the position of the matching name in the argument list, 0 or 1. read_protocol and
  // read_resolution turn that number into an enum value, so the order of their arguments and their
  // choice must change together. Names are compared exactly, with no case folding.
  if (n.kind == JsonNode::Kind::string) {
    if (n.text == first) return 0;
    if (n.text == second) return 1;
    return fail(fmt::format("unknown variant `{}`, expected `{}` or `{}`", n.text, first, second));
  }
  if (n.kind == JsonNode::Kind::unsigned_integer) {
    if (n.unsigned_value < 2) return static_cast<std::size_t>(n.unsigned_value);
    return fail(fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < 2", n.unsigned_value));
  }
  // Negative and floating numbers end here too, so -1 and 1.0 are reported as wrong types and not
  // as indexes out of range.
  return invalid_type(n, "variant identifier");
}

Result<ResolvedContenthash::Protocol> read_protocol(const JsonNode& n) {
  TRY(std::size_t index, read_variant(n, "ipfs", "ipns"));
  return index == 0 ? ResolvedContenthash::Protocol::ipfs : ResolvedContenthash::Protocol::ipns;
}

Result<std::string> read_target(const JsonNode& n) {
  if (n.kind != JsonNode::Kind::string) return invalid_type(n, "a string");
  return n.text;
}

Result<ContenthashResolution> read_resolution(const JsonNode& n) {
  TRY(std::size_t index, read_variant(n, "onchain", "ccip-read"));
  return index == 0 ? ContenthashResolution::onchain : ContenthashResolution::ccip_read;
}

Result<ResolvedContenthash> read_contenthash(const JsonNode& n) {
  // Two shapes are accepted: an array of protocol and target in that order, or an object with
  // those member names. The target is taken as plain text; nothing here checks that it is a CID.
  if (n.kind == JsonNode::Kind::array) {
    if (n.items.empty()) return invalid_length(0, kContenthashExpected);
    // Each item is read before the next length check, so an array with both a bad protocol and too
    // many items reports the protocol.
    TRY(auto protocol, read_protocol(n.items[0]));
    if (n.items.size() < 2) return invalid_length(1, kContenthashExpected);
    TRY(auto target, read_target(n.items[1]));
    if (n.items.size() > 2) return invalid_length(n.items.size(), kTooManyElements);
    return ResolvedContenthash{protocol, std::move(target)};
  }
  if (n.kind != JsonNode::Kind::object) return invalid_type(n, kContenthashExpected);
  std::optional<ResolvedContenthash::Protocol> protocol;
  const JsonNode* target_node = nullptr;
  std::optional<std::string> target;
  // Members with other names are skipped without an error, and the two known ones may come in
  // either order.
  for (const auto& [key, value] : n.members) {
    if (key == "protocol") {
      if (protocol) return duplicate_field("protocol");
      TRY(protocol, read_protocol(value));
    } else if (key == "target") {
      if (target_node) return duplicate_field("target");
      // A target that comes before its protocol is only remembered, and is read after the loop. So
      // a lone target of 5 reports the missing protocol and not the wrong type. The pointer also
      // marks the member as seen, which is how a second target is noticed even before the first
      // one is read.
      target_node = &value;
      if (protocol) {
        TRY(target, read_target(value));
      }
    }
  }
  if (!protocol) return missing_field("protocol");
  if (!target_node) return missing_field("target");
  if (!target) {
    TRY(target, read_target(*target_node));
  }
  return ResolvedContenthash{*protocol, std::move(*target)};
}

Result<ResolvedContenthashMetadata> read_metadata(const JsonNode& n) {
  if (n.kind == JsonNode::Kind::array) {
    if (n.items.empty()) return invalid_length(0, kMetadataSeqExpected);
    TRY(auto contenthash, read_contenthash(n.items[0]));
    // An array with one item keeps this onchain default, the same outcome as an object without a
    // resolution member.
    ResolvedContenthashMetadata out{std::move(contenthash), ContenthashResolution::onchain};
    if (n.items.size() >= 2) {
      TRY(out.resolution, read_resolution(n.items[1]));
    }
    if (n.items.size() > 2) return invalid_length(n.items.size(), kTooManyElements);
    return out;
  }
  if (n.kind != JsonNode::Kind::object) return invalid_type(n, kMetadataExpected);
  std::optional<ResolvedContenthash> contenthash;
  std::optional<ContenthashResolution> resolution;
  for (const auto& [key, value] : n.members) {
    if (key == "contenthash") {
      if (contenthash) return duplicate_field("contenthash");
      TRY(contenthash, read_contenthash(value));
    } else if (key == "resolution") {
      if (resolution) return duplicate_field("resolution");
      TRY(resolution, read_resolution(value));
    }
  }
  if (!contenthash) return missing_field("contenthash");
  // Leaving resolution out means onchain. An explicit null does not: read_variant refuses it as a
  // wrong type.
  return ResolvedContenthashMetadata{std::move(*contenthash), resolution.value_or(ContenthashResolution::onchain)};
}

// The node lives only for this call, so a reader must return a value that owns its text, as the
// three readers here do by copying or moving strings.
template <class Json, class Reader>
auto read_value(const Json& value, Reader reader) -> decltype(reader(std::declval<const JsonNode&>())) {
  TRY(JsonNode node, to_node(value));
  return reader(node);
}

}  // namespace

// These spellings are also the ones read_protocol accepts, and resolution_name pairs with
// read_resolution in the same way. Changing one side alone would make documents written by to_json
// unreadable.
std::string_view protocol_name(ResolvedContenthash::Protocol protocol) {
  return protocol == ResolvedContenthash::Protocol::ipfs ? "ipfs" : "ipns";
}

std::string_view resolution_name(ContenthashResolution resolution) {
  return resolution == ContenthashResolution::onchain ? "onchain" : "ccip-read";
}

nlohmann::ordered_json to_json(const ResolvedContenthash& contenthash) {
  // ordered_json writes members in the order they are added, so protocol comes before target in
  // the text.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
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
  // dump() throws when a string, here the target, is not valid UTF-8. The exception becomes a
  // failed Result, with the bracketed nlohmann prefix cut off as in NodeBuilder::finish.
  try {
    return to_json(metadata).dump();
  } catch (const nlohmann::json::exception& e) {
    const std::string what = e.what();
    const auto close_bracket = what.find("] ");
    return fail(close_bracket == std::string::npos ? what : what.substr(close_bracket + 2));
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

// Working from text keeps repeated members visible, so a document with two protocol members fails
// here, while the overloads that take an nlohmann value have already lost one of them.
Result<ResolvedContenthash> parse_resolved_contenthash(std::string_view json_text) {
  TRY(JsonNode node, parse_node(json_text));
  return read_contenthash(node);
}

Result<ResolvedContenthashMetadata> parse_resolved_contenthash_metadata(std::string_view json_text) {
  TRY(JsonNode node, parse_node(json_text));
  return read_metadata(node);
}

// Classifies a record and reports every outcome as a value: empty is NotFound, a broken varint or
// CID is Malformed, another codec is Unsupported, and the rest is Found. The onchain mark on Found
// is a starting value that inspect_with_resolution replaces with the real route.
ContenthashLookup inspect_contenthash(eth::ByteView record) {
  static constexpr std::string_view kBadPrefix = "could not decode contenthash prefix";
  if (record.empty()) return ContenthashLookup::NotFound{};

  // ENSIP-7: the codec is an unsigned LEB128 varint of at most 10 bytes.
  std::uint64_t codec = 0;
  std::size_t used = 0;
  bool ended = false;
  while (used < record.size() && used < 10) {
    const std::uint8_t b = record[used];
    // Each byte adds 7 bits, lowest group first: the bytes E3 01 give 0x63 | (1 << 7) = 0xE3. Nine
    // bytes fill 63 bits, so from a tenth only the lowest bit is used, as bit 63.
    if (used < 9) {
      codec |= std::uint64_t{b & 0x7Fu} << (7 * used);
    } else {
      codec |= std::uint64_t{b & 0x01u} << 63;
    }
    ++used;
    if ((b & 0x80) == 0) {
      ended = true;
      break;
    }
  }
  // Fails when no byte without the continuation bit was found within the limit, and also when the
  // varint takes up the whole record, since no CID is left to read.
  if (!ended || used == record.size()) return ContenthashLookup::Malformed{std::string(kBadPrefix)};

  constexpr std::uint64_t kIpfsNs = 0xe3;
  constexpr std::uint64_t kIpnsNs = 0xe5;
  // Tested before the CID is read, so a record of another codec is Unsupported whatever its
  // payload looks like.
  if (codec != kIpfsNs && codec != kIpnsNs) return ContenthashLookup::Unsupported{codec};

  std::size_t consumed = 0;
  auto cid = cid::read_binary(record.subspan(used), consumed);
  if (!cid) return ContenthashLookup::Malformed{"payload is not valid CID data"};
  ResolvedContenthash target{
      codec == kIpfsNs ? ResolvedContenthash::Protocol::ipfs : ResolvedContenthash::Protocol::ipns,
      cid->to_string()};
  return ContenthashLookup::Found{std::move(target), ContenthashResolution::onchain};
}

// ============================================================================
// Site cache directory of a name
// ============================================================================

std::string cache_base_path(std::string_view site) {
  std::string mapped(site);
  // Slashes become underscores so that the result is a single directory level below the cache
  // root: "a/b" gives "a_b".
  std::replace(mapped.begin(), mapped.end(), '/', '_');
  return fmt::format("{}/{}", cache::kCacheRoot, mapped);
}

// ============================================================================
// Name resolution
// ============================================================================

namespace {

namespace abi = eth::abi;

constexpr eth::Selector kResolverSelector = {0x01, 0x78, 0xb8, 0xbf};           // resolver(bytes32)
constexpr eth::Selector kContenthashSelector = {0xbc, 0x1c, 0x58, 0xd1};        // contenthash(bytes32)
constexpr eth::Selector kAddrSelector = {0x3b, 0x3b, 0x57, 0xde};               // addr(bytes32)
constexpr eth::Selector kSupportsInterfaceSelector = {0x01, 0xff, 0xc9, 0xa7};  // supportsInterface(bytes4)
constexpr eth::Selector kResolveSelector = {0x90, 0x61, 0xb9, 0x23};            // resolve(bytes,bytes)

// Chooses between the two registries, and only a lower-case suffix counts. The bare ".wei" matches
// as well; wei_namehash then has no labels left and returns the root node.
bool is_wei_name(std::string_view name) { return name.size() >= 4 && name.ends_with(".wei"); }

eth::Bytes call_with_word(const eth::Selector& selector, eth::ByteView word) {
  eth::Bytes data(selector.begin(), selector.end());
  data.insert(data.end(), word.begin(), word.end());
  // Makes the result exactly 36 bytes, a selector and one word. A shorter argument is padded with
  // zeros on the right, which is how the ABI lays out short fixed-size byte values, so the helper
  // serves both 32-byte nodes and an interface id.
  data.resize(4 + 32, 0);
  return data;
}

// The pointer is borrowed from state, and callers go on using it across co_await, so the provider
// must stay in place until the lookup has ended.
Result<const eth::Provider*> provider_of(const state::AppState& state) {
  if (!state.provider) return fail("no Ethereum provider is configured");
  return state.provider.get();
}

// An address read leniently from the first word of return data: its last 20 bytes.
Result<eth::Address> read_address_word(eth::ByteView data) {
  // The flag in DecodeErrorDetail keeps the two failures apart: true here for no data at all,
  // false below for data shorter than a word.
  if (data.empty()) return fail(Report("contract call returned no data", std::make_shared<abi::DecodeErrorDetail>(true)));
  if (data.size() < 32) {
    return fail(Report(fmt::format("address return data holds {} bytes, fewer than 32", data.size()),
                       std::make_shared<abi::DecodeErrorDetail>(false)));
  }
  eth::Address out{};
  // An address sits at the right end of its word. The first 12 bytes are not checked and bytes
  // after the first word are ignored, which is what makes this more lenient than
  // abi::decode_return.
  std::copy(data.begin() + 12, data.begin() + 32, out.begin());
  return out;
}

// Registries and resolvers answer the zero address when nothing is set, so it is turned into an
// empty optional and callers need no test of their own.
std::optional<eth::Address> nonzero(const eth::Address& address) {
  if (eth::is_zero(address)) return std::nullopt;
  return address;
}

Result<eth::Bytes> decode_bytes_return(eth::ByteView data) {
  static const std::vector<abi::Type> kBytes = {abi::Type::bytes()};
  TRY(auto values, abi::decode_return(kBytes, data));
  return values[0].as_bytes();
}

// contenthash(bytes32) on a contract, decoded as bytes.
Task<Result<eth::Bytes>> call_contenthash(const eth::Provider& provider, eth::Address contract, eth::Hash32 node) {
  eth::CallRequest request;
  request.to = contract;
  request.data = call_with_word(kContenthashSelector, node);
  CO_TRY(eth::Bytes data, co_await provider.call(std::move(request)));
  co_return decode_bytes_return(data);
}

// addr(bytes32) on a contract, read from the first word of its answer.
Task<Result<eth::Address>> call_addr(const eth::Provider& provider, eth::Address contract, eth::Hash32 node) {
  eth::CallRequest request;
  request.to = contract;
  request.data = call_with_word(kAddrSelector, node);
  CO_TRY(eth::Bytes data, co_await provider.call(std::move(request)));
  co_return read_address_word(data);
}

// resolver(bytes32) on the ENS registry.
Task<Result<eth::Address>> call_registry_resolver(const eth::Provider& provider, eth::Hash32 node) {
  eth::CallRequest request;
  request.to = ENS_REGISTRY_ADDRESS;
  request.data = call_with_word(kResolverSelector, node);
  std::vector<abi::Type> outputs = {abi::Type::address()};
  CO_TRY(auto values, co_await provider.call_decoded(std::move(request), std::move(outputs)));
  co_return values[0].as_address();
}

// Registry lookup and ENSIP-10 probe, shared by the contenthash and address paths.
struct EnsResolver {
  eth::Hash32 node{};
  std::optional<eth::Address> resolver;  // none: the registry names no resolver
  // Means something only when resolver has a value: the probe is not run without one and this
  // stays false.
  bool ensip10 = false;
};

Task<Result<EnsResolver>> find_ens_resolver(const eth::Provider& provider, std::string_view name) {
  EnsResolver out;
  out.node = eth::namehash(name);
  auto resolver = co_await call_registry_resolver(provider, out.node);
  if (!resolver) co_return fail(std::move(resolver).error().context("Failed to resolve ENS resolver address"));
  out.resolver = nonzero(*resolver);
  // Having no resolver is a normal result and not an error. The callers turn it into NotFound or
  // an empty address.
  if (!out.resolver) co_return out;
  auto supported = co_await resolver_supports_ensip10(provider, *out.resolver);
  if (!supported) {
    co_return fail(std::move(supported).error().context("Failed to determine ENSIP-10 support for ENS resolver"));
  }
  out.ensip10 = *supported;
  co_return out;
}

ContenthashLookup inspect_with_resolution(eth::ByteView record, ContenthashResolution resolution) {
  ContenthashLookup lookup = inspect_contenthash(record);
  // Only Found carries a resolution; the other outcomes pass through untouched.
  if (auto* found = std::get_if<ContenthashLookup::Found>(&lookup.value)) found->resolution = resolution;
  return lookup;
}

// Copies the delays so that the retry helper owns them and does not depend on the memory behind
// the caller's span.
std::vector<std::chrono::milliseconds> to_delays(std::span<const std::chrono::milliseconds> delays) {
  return {delays.begin(), delays.end()};
}

}  // namespace

eth::Hash32 wei_namehash(std::string_view name) {
  // The suffix is dropped because hashing starts from the node that already stands for it. Labels
  // are then added from right to left: "a.b.wei" becomes "a.b", and the root is stepped first with
  // "b" and then with "a".
  if (is_wei_name(name)) name.remove_suffix(4);
  eth::Hash32 node = WEI_ROOT_NODE;
  if (name.empty()) return node;
  std::size_t end = name.size();
  while (true) {
    // Looks for the separator left of the label that stops at end. When a leading dot has brought
    // end to 0 there is nothing left to search, so npos scans the whole name; a hit then lies at
    // or after end, and the dot >= end tests below treat the label as the last, empty one.
    const std::size_t dot = name.rfind('.', end == 0 ? std::string_view::npos : end - 1);
    const std::size_t begin = (dot == std::string_view::npos || dot >= end) ? 0 : dot + 1;
    const bool last = dot == std::string_view::npos || dot >= end;
    node = eth::namehash_step(node, text::ascii_lower(name.substr(begin, end - begin)));
    if (last) break;
    end = dot;
  }
  return node;
}

Result<eth::Bytes> dns_encode_name(std::string_view name) {
  if (name.empty()) return fail("ENS name cannot be empty");
  eth::Bytes out;
  // The exact final size: each dot is replaced by a length byte, and one more length byte and the
  // closing zero are added. "ab.eth" has 6 characters and becomes 8 bytes: 2, a, b, 3, e, t, h, 0.
  out.reserve(name.size() + 2);
  std::size_t begin = 0;
  while (true) {
    const std::size_t dot = name.find('.', begin);
    const std::string_view label = name.substr(begin, dot == std::string_view::npos ? std::string_view::npos : dot - begin);
    // A leading, doubled or trailing dot gives an empty label. It must be refused, because its
    // zero length byte would read as the end of the name.
    if (label.empty()) return fail("ENS name contains empty label");
    // 63 is the DNS limit for a label: the two top bits of the length byte are not available for
    // the length.
    if (label.size() > 63) return fail("ENS label too long for DNS encoding");
    out.push_back(static_cast<std::uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
    if (dot == std::string_view::npos) break;
    begin = dot + 1;
  }
  out.push_back(0);
  return out;
}

eth::Bytes InnerCall::call_data() const {
  return call_with_word(function == Function::contenthash ? kContenthashSelector : kAddrSelector, node);
}

Task<Result<ContenthashLookup>> resolve_contenthash_record(const state::AppState& state, std::string name,
                                                           std::span<const std::chrono::milliseconds> retry_delays) {
  const bool wei = is_wei_name(name);
  // The closure refers to the name held in this coroutine's frame and to the caller's state. Both
  // outlive the co_await below, so the closure must not be kept or run after it. Each run starts a
  // fresh single attempt.
  std::function<Task<Result<ContenthashLookup>>()> attempt = [&state, &name, wei] {
    return wei ? resolve_wei_contenthash_record_once(state, name) : resolve_ens_contenthash_record_once(state, name);
  };
  auto result = co_await with_lookup_retries_using_delays<ContenthashLookup>(
      std::string(LOOKUP_KIND_CONTENTHASH), name, to_delays(retry_delays), std::move(attempt));
  // Looked at once, after the retry helper has given its final failure, and not for each attempt.
  // The error still goes back to the caller unchanged.
  if (!result) maybe_schedule_helios_restart_for_error(state, name, LOOKUP_KIND_CONTENTHASH, result.error());
  co_return result;
}

Task<Result<ContenthashLookup>> resolve_wei_contenthash_record_once(const state::AppState& state, std::string name) {
  CO_TRY(const eth::Provider* provider, provider_of(state));
  // The .wei registry answers contenthash itself, so there is no resolver step, no ENSIP-10 probe
  // and no gateway, and the result is always marked onchain.
  auto record = co_await call_contenthash(*provider, WEI_REGISTRY_ADDRESS, wei_namehash(name));
  if (!record) co_return fail(std::move(record).error().context("Failed to resolve .wei contenthash"));
  co_return inspect_with_resolution(*record, ContenthashResolution::onchain);
}

Task<Result<ContenthashLookup>> resolve_ens_contenthash_record_once(const state::AppState& state, std::string name) {
  CO_TRY(const eth::Provider* provider, provider_of(state));
  CO_TRY(EnsResolver found, co_await find_ens_resolver(*provider, name));
  if (!found.resolver) co_return ContenthashLookup::NotFound{};
  if (found.ensip10) {
    InnerCall inner{InnerCall::Function::contenthash, found.node};
    auto answer = co_await resolve_ensip10_call(state, name, *found.resolver, inner);
    if (!answer) co_return fail(std::move(answer).error().context("Failed to resolve ENS contenthash via ENSIP-10"));
    // The answer holds bytes because inner asked for contenthash. The result is marked ccip_read
    // as soon as one gateway answer was used on the way, even though the final data came from a
    // contract call.
    co_return inspect_with_resolution(
        std::get<eth::Bytes>(answer->value),
        answer->used_offchain ? ContenthashResolution::ccip_read : ContenthashResolution::onchain);
  }
  auto record = co_await call_contenthash(*provider, *found.resolver, found.node);
  if (!record) co_return fail(std::move(record).error().context("Failed to resolve ENS contenthash"));
  co_return inspect_with_resolution(*record, ContenthashResolution::onchain);
}

Task<Result<std::optional<eth::Address>>> resolve_address(const state::AppState& state, std::string name,
                                                          std::span<const std::chrono::milliseconds> retry_delays) {
  const bool wei = is_wei_name(name);
  std::function<Task<Result<std::optional<eth::Address>>>()> attempt = [&state, &name, wei] {
    return wei ? resolve_wei_address_once(state, name) : resolve_ens_address_once(state, name);
  };
  auto result = co_await with_lookup_retries_using_delays<std::optional<eth::Address>>(
      std::string(LOOKUP_KIND_ADDRESS), name, to_delays(retry_delays), std::move(attempt));
  // A name without an address is a successful result holding an empty optional, so it does not
  // reach the restart check.
  if (!result) maybe_schedule_helios_restart_for_error(state, name, LOOKUP_KIND_ADDRESS, result.error());
  co_return result;
}

Task<Result<std::optional<eth::Address>>> resolve_wei_address_once(const state::AppState& state, std::string name) {
  CO_TRY(const eth::Provider* provider, provider_of(state));
  auto address = co_await call_addr(*provider, WEI_REGISTRY_ADDRESS, wei_namehash(name));
  if (!address) co_return fail(std::move(address).error().context("Failed to resolve .wei address"));
  co_return nonzero(*address);
}

Task<Result<std::optional<eth::Address>>> resolve_ens_address_once(const state::AppState& state, std::string name) {
  CO_TRY(const eth::Provider* provider, provider_of(state));
  CO_TRY(EnsResolver found, co_await find_ens_resolver(*provider, name));
  if (!found.resolver) co_return std::optional<eth::Address>{};
  if (found.ensip10) {
    InnerCall inner{InnerCall::Function::addr, found.node};
    auto answer = co_await resolve_ensip10_call(state, name, *found.resolver, inner);
    if (!answer) co_return fail(std::move(answer).error().context("Failed to resolve ENS address via ENSIP-10"));
    co_return nonzero(std::get<eth::Address>(answer->value));
  }
  auto address = co_await call_addr(*provider, *found.resolver, found.node);
  if (!address) co_return fail(std::move(address).error().context("Failed to resolve ENS address"));
  co_return nonzero(*address);
}

Task<Result<bool>> resolver_supports_ensip10(const eth::Provider& provider, eth::Address resolver) {
  eth::CallRequest request;
  request.to = resolver;
  request.data = call_with_word(kSupportsInterfaceSelector, ENSIP10_INTERFACE_ID);
  auto answer = co_await provider.call(std::move(request));
  if (!answer) co_return fail(std::move(answer).error().context("ENSIP-10 support probe failed"));
  // No data counts as "not supported", since a call can succeed without returning any when the
  // contract has no such function. A failed call stays an error instead, so a fault in the node
  // cannot steer the lookup to the direct path.
  if (answer->empty()) co_return false;
  static const std::vector<abi::Type> kBool = {abi::Type::boolean()};
  auto decoded = abi::decode_return(kBool, *answer);
  if (!decoded) co_return fail(std::move(decoded).error().context("ENSIP-10 support probe failed"));
  co_return (*decoded)[0].as_bool();
}

Task<Result<Ensip10Answer>> resolve_ensip10_call(const state::AppState& state, std::string name, eth::Address resolver,
                                                InnerCall inner) {
  CO_TRY(eth::Bytes dns_name, dns_encode_name(name));
  static const std::vector<abi::Type> kResolveInputs = {abi::Type::bytes(), abi::Type::bytes()};
  // resolve() takes the whole name in DNS wire form and, as its second argument, the complete call
  // data of the contenthash or addr call that it should answer.
  const std::vector<abi::Value> args = {abi::Value(std::move(dns_name)), abi::Value(inner.call_data())};
  CO_TRY(eth::Bytes outer, abi::encode_call(kResolveSelector, kResolveInputs, args));
  CO_TRY(OffchainCallResult answer, co_await call_with_offchain_lookup(state, resolver, std::move(outer)));

  // The answer is wrapped twice. resolve() returns one byte string, and its content is the return
  // data of the inner call, which needs decoding again below.
  auto returned = decode_bytes_return(answer.data);
  if (!returned) co_return fail(std::move(returned).error().context("Failed to decode ENSIP-10 resolve() response"));
  Ensip10Answer out;
  out.used_offchain = answer.used_offchain;
  // The type stored in value must follow inner.function: the callers read it with std::get, which
  // throws if the other type is held.
  if (inner.function == InnerCall::Function::contenthash) {
    auto record = decode_bytes_return(*returned);
    if (!record) co_return fail(std::move(record).error().context("Failed to decode ENSIP-10 inner response"));
    out.value = std::move(*record);
  } else {
    auto address = read_address_word(*returned);
    if (!address) co_return fail(std::move(address).error().context("Failed to decode ENSIP-10 inner response"));
    out.value = *address;
  }
  co_return out;
}

// ============================================================================
// Off-chain lookups
// ============================================================================

namespace {

constexpr std::string_view kRevertMarker = "execution reverted:";

// Marks an off-chain failure for classified_messages, which stops at a layer with this detail.
// Text from a gateway or contract then cannot pass for a sign that the node is offline or lagging.
std::shared_ptr<const ReportDetail> offchain_failure() { return std::make_shared<OffchainLookupFailureDetail>(); }

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    // Continues after the inserted text, so a replacement that contains the pattern is not
    // expanded again. The pattern must not be empty, or the loop would never end.
    at += to.size();
  }
}

bool has_http_scheme(std::string_view url) {
  const std::size_t colon = url.find("://");
  if (colon == std::string_view::npos) return false;
  const std::string scheme = text::ascii_lower(url.substr(0, colon));
  return scheme == "http" || scheme == "https";
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The OffchainLookup hidden in a node's message: "execution reverted: 0x556f1830...".
std::optional<OffchainLookup> offchain_lookup_from_message(std::string_view message) {
  const std::size_t at = message.find(kRevertMarker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = message.substr(at + kRevertMarker.size());
  // Keeps only what stands between the first marker and a repeated one: "execution reverted: 0xab
  // execution reverted: 0xab" leaves "0xab" once trimmed.
  if (const std::size_t again = rest.find(kRevertMarker); again != std::string_view::npos) rest = rest.substr(0, again);
  rest = text::trim(rest);
  if (rest.starts_with("0x")) rest.remove_prefix(2);
  if (rest.empty()) return std::nullopt;
  // An ordinary revert reason is words and not hex. It is no lookup, so the result is empty and
  // the caller goes on treating the error as a plain failure.
  for (char c : rest) {
    if (!is_hex_digit(c)) return std::nullopt;
  }
  auto bytes = eth::decode_hex(rest, eth::HexPrefix::optional);
  if (!bytes) return std::nullopt;
  auto lookup = abi::decode_offchain_lookup(*bytes);
  if (!lookup) return std::nullopt;
  return std::move(*lookup);
}

bool is_local_v4(const boost::asio::ip::address_v4& v4) {
  const std::uint32_t a = v4.to_uint();
  const auto in = [a](std::uint32_t net, unsigned bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
  return in(0x00000000, 8)      // 0.0.0.0/8, "this network" (0.0.0.0 reaches the local host)
         || in(0x7F000000, 8)   // loopback
         || in(0x0A000000, 8)   // private
         || in(0xAC100000, 12)  // private
         || in(0xC0A80000, 16)  // private
         || in(0xA9FE0000, 16); // link-local
}

}  // namespace

GatewayRequest GatewayRequest::from(const OffchainLookup& lookup) {
  return GatewayRequest{lookup.sender, lookup.urls, lookup.call_data, lookup.callback_function, lookup.extra_data};
}

std::string GatewayRequest::sender_text() const { return eth::to_hex_address(sender); }
std::string GatewayRequest::data_text() const { return eth::to_hex_data(call_data); }

bool is_public_gateway_destination(const boost::asio::ip::address& address) {
  if (address.is_v4()) return !is_local_v4(address.to_v4());
  const auto v6 = address.to_v6();
  if (v6.is_v4_mapped()) return !is_local_v4(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6));
  if (v6.is_unspecified() || v6.is_loopback() || v6.is_link_local()) return false;
  const auto bytes = v6.to_bytes();
  if ((bytes[0] & 0xFE) == 0xFC) return false;  // unique local fc00::/7
  // IPv4-compatible ::a.b.c.d (deprecated, but some stacks still route it).
  bool v4_compatible = true;
  for (std::size_t i = 0; i < 12; ++i) v4_compatible = v4_compatible && bytes[i] == 0;
  if (v4_compatible) {
    const boost::asio::ip::address_v4::bytes_type tail = {bytes[12], bytes[13], bytes[14], bytes[15]};
    return !is_local_v4(boost::asio::ip::address_v4(tail));
  }
  return true;
}

std::shared_ptr<http::Client> make_offchain_gateway_client(rt::Executor executor, const OffchainGatewayPolicy& policy) {
  http::ClientOptions options;
  options.max_redirects = policy.max_redirects;
  options.timeout = policy.timeout;
  options.max_body_bytes = policy.max_body_bytes;
  // Gateway URLs are named by contracts, so local and private destinations are refused unless the
  // policy allows them. The filter judges IP addresses, not host names.
  if (!policy.allow_local_destinations) options.allow_destination = &is_public_gateway_destination;
  return std::make_shared<http::Client>(std::move(executor), std::move(options));
}

Task<Result<OffchainCallResult>> call_with_offchain_lookup(const state::AppState& state, eth::Address contract,
                                                           eth::Bytes data) {
  CO_TRY(const eth::Provider* provider, provider_of(state));
  std::shared_ptr<const http::Client> gateway = state.offchain_http_client;
  // Without a shared client in the state, one is made for this call alone, on the current executor
  // and with the default policy.
  if (!gateway) gateway = make_offchain_gateway_client(co_await boost::asio::this_coro::executor);
  co_return co_await call_with_offchain_lookup(*provider, std::move(gateway), contract, std::move(data));
}

// Follows off-chain lookups in a loop. A call that succeeds ends it. A call that fails with an
// OffchainLookup has its gateways asked, and their answer is packed into a callback to the same
// contract, which becomes the call of the next round. Any other failure is returned.
Task<Result<OffchainCallResult>> call_with_offchain_lookup(const eth::Provider& provider,
                                                           std::shared_ptr<const http::Client> gateway_client,
                                                           eth::Address contract, eth::Bytes data) {
  OffchainCallResult out;
  // data has two roles: it holds the call data of the next round and, once a call succeeds, the
  // returned data.
  out.data = std::move(data);
  for (unsigned redirects = 0;; ++redirects) {
    eth::CallRequest request;
    request.to = contract;
    request.data = out.data;
    auto returned = co_await provider.call(std::move(request));
    if (returned) {
      out.data = std::move(*returned);
      co_return out;
    }
    std::optional<OffchainLookup> lookup = decode_offchain_lookup(returned.error());
    // A plain failure keeps its RPC layers and is not marked as an off-chain one, so the
    // classifiers can still recognize an unreachable or lagging node in it.
    if (!lookup) co_return fail(std::move(returned).error().context("Resolver call failed"));
    // The callback always goes to the contract called here. A lookup raised by another contract
    // further down names that one as sender, and its callback selector and extra data would not be
    // meant for this one.
    if (lookup->sender != contract) {
      co_return fail(Report(fmt::format("Offchain lookup sender {} does not match the called resolver {}",
                                        eth::to_hex_address(lookup->sender), eth::to_hex_address(contract)),
                            offchain_failure()));
    }
    // Tested after the call, so with a limit of N there can be N gateway rounds and N + 1 contract
    // calls, and a last call that succeeds still counts.
    if (redirects == MAX_OFFCHAIN_LOOKUP_REDIRECTS) {
      co_return fail(Report(
          fmt::format("Resolver offchain lookup exceeded {} redirects", MAX_OFFCHAIN_LOOKUP_REDIRECTS),
          offchain_failure()));
    }
    const GatewayRequest gateway_request = GatewayRequest::from(*lookup);
    CO_TRY(eth::Bytes answer, co_await fetch_offchain_lookup_response(*gateway_client, gateway_request));
    out.data = build_callback_call_data(answer, gateway_request.callback_function, gateway_request.extra_data);
    out.used_offchain = true;
  }
}

std::optional<OffchainLookup> decode_offchain_lookup(const Report& error) {
  const auto* rpc = error.find<eth::RpcErrorDetail>();
  if (rpc == nullptr) return std::nullopt;
  // Structured revert data is tried first. If there is none, or it does not decode as a lookup,
  // the message is searched for the same bytes written as hex text.
  if (auto revert = rpc->revert_data()) {
    if (auto lookup = abi::decode_offchain_lookup(*revert)) return std::move(*lookup);
  }
  return offchain_lookup_from_message(rpc->message);
}

Task<Result<eth::Bytes>> fetch_offchain_lookup_response(const http::Client& client, const GatewayRequest& request) {
  if (request.urls.empty()) co_return fail(Report("Offchain lookup returned no gateway URLs", offchain_failure()));
  std::optional<Report> last;
  // Gateways are tried one at a time in the order the contract lists them, and the first usable
  // answer wins. A bad status or an undecodable body moves on to the next URL just as a connection
  // failure does.
  for (const std::string& url : request.urls) {
    auto answer = co_await fetch_offchain_lookup_url(client, request, url);
    if (answer) co_return std::move(*answer);
    last = std::move(answer).error();
  }
  // last always has a value here, because an empty list returned above and each failed URL sets
  // it. Only the final URL's error is kept, and the detail on the new outer layer hides it from
  // the classifiers.
  co_return fail(std::move(*last).context("All CCIP-read gateway URLs failed", offchain_failure()));
}

Task<Result<eth::Bytes>> fetch_offchain_lookup_url(const http::Client& client, const GatewayRequest& request,
                                                   std::string url) {
  // Decided before the replacement, which removes the placeholders. A URL with either of them is
  // fetched with GET and carries the values itself; one without gets them in a JSON body by POST.
  const bool templated = url.find("{sender}") != std::string::npos || url.find("{data}") != std::string::npos;
  const char* const send_failure = templated ? "Failed to fetch CCIP-read gateway URL" : "Failed to post CCIP-read gateway request";
  http::Request http_request;
  if (templated) {
    replace_all(url, "{sender}", request.sender_text());
    replace_all(url, "{data}", request.data_text());
    http_request.method = "GET";
  } else {
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["data"] = request.data_text();
    body["sender"] = request.sender_text();
    http_request.method = "POST";
    http_request.body = body.dump();
    http_request.headers.emplace_back("Content-Type", "application/json");
  }
  // Checked after the replacement, on the URL that is about to be sent. The message shows it only
  // through redact_url.
  if (!has_http_scheme(url)) {
    co_return fail(Report(fmt::format("gateway URL {} is not an http or https URL", http::redact_url(url)))
                       .context(send_failure));
  }
  http_request.url = std::move(url);

  auto response = co_await client.send(std::move(http_request));
  if (!response) {
    const auto* transport = response.error().find<http::TransportErrorDetail>();
    // A transport error after the response began is reported as a read failure. Every other error,
    // including one without transport detail, is reported as a failure to send.
    const bool reading = transport != nullptr && transport->response_started;
    co_return fail(std::move(response).error().context(reading ? "Failed to read CCIP-read gateway response" : send_failure));
  }
  if (response->status < 200 || response->status > 299) {
    // The body can hold arbitrary bytes, so it is converted to valid UTF-8 before it goes into the
    // message.
    co_return fail(fmt::format("CCIP-read gateway returned status {}: {}", text::status_text(response->status),
                               text::trim(text::to_utf8_lossy(response->body))));
  }
  co_return decode_gateway_response_body(response->body);
}

Result<eth::Bytes> decode_gateway_response_body(std::string_view body) {
  if (body.empty()) return fail("CCIP-read gateway returned empty response body");
  // The forms are tried in order: a JSON object with a string "data", a JSON string, plain 0x
  // text, then raw bytes. Exceptions are off, so a body that is not JSON, such as 0x1234, comes
  // back discarded and moves on. Once a form matches, bad hex in it is an error and no later form
  // is tried.
  const nlohmann::json document = nlohmann::json::parse(body, nullptr, false);
  if (!document.is_discarded()) {
    if (document.is_object()) {
      if (auto data = document.find("data"); data != document.end() && data->is_string()) {
        auto bytes = eth::decode_hex(data->get_ref<const std::string&>(), eth::HexPrefix::optional);
        if (!bytes) return fail(std::move(bytes).error().context("CCIP-read gateway JSON response contained invalid hex data"));
        return std::move(*bytes);
      }
    } else if (document.is_string()) {
      auto bytes = eth::decode_hex(document.get_ref<const std::string&>(), eth::HexPrefix::optional);
      if (!bytes) return fail(std::move(bytes).error().context("CCIP-read gateway JSON string contained invalid hex data"));
      return std::move(*bytes);
    }
  }
  const std::string lossy = text::to_utf8_lossy(body);
  const std::string_view trimmed = text::trim(lossy);
  if (trimmed.size() >= 2 && trimmed.starts_with("0x")) {
    auto bytes = eth::decode_hex(trimmed);
    if (!bytes) return fail("CCIP-read gateway response contained invalid hex data");
    return std::move(*bytes);
  }
  // Returns the body as received and not the converted or trimmed copy, which could have altered
  // binary data.
  return eth::to_bytes(body);
}

eth::Bytes build_callback_call_data(eth::ByteView answer, const eth::Selector& callback_function,
                                    eth::ByteView extra_data) {
  static const std::vector<abi::Type> kTypes = {abi::Type::bytes(), abi::Type::bytes()};
  const std::vector<abi::Value> args = {abi::Value(eth::Bytes(answer.begin(), answer.end())),
                                        abi::Value(eth::Bytes(extra_data.begin(), extra_data.end()))};
  // Two byte strings always fit their types.
  return *abi::encode_call(callback_function, kTypes, args);
}

// ============================================================================
// Lookup failure classification, retries and the restart trigger
// ============================================================================

namespace {

constexpr std::string_view kLagMarker = "seconds behind";

// A layer of the node's error reply that reports a revert: its text is the contract's.
bool is_revert_layer(const Report::Layer& layer) {
  const auto* rpc = dynamic_cast<const eth::RpcErrorDetail*>(layer.detail.get());
  if (rpc == nullptr) return false;
  // One of the three signs is enough. A contract can put any words in its revert, so a reason like
  // "100 seconds behind" must not be taken for a report about Helios.
  return rpc->code == 3 || text::ascii_lower(rpc->message).find("revert") != std::string::npos ||
         rpc->revert_data().has_value();
}

// The messages the classifiers read, outermost first: everything above the first
// revert layer or off-chain lookup failure.
std::vector<std::string_view> classified_messages(const Report& error) {
  // The views point into the layers of error, so the list must not outlive it. The layer that
  // stops the walk is left out together with those below it.
  std::vector<std::string_view> out;
  for (const Report::Layer& layer : error.layers()) {
    if (dynamic_cast<const OffchainLookupFailureDetail*>(layer.detail.get()) != nullptr) break;
    if (is_revert_layer(layer)) break;
    out.push_back(layer.message);
  }
  return out;
}

// Only the message has been lower-cased, so the patterns must be written in lower case or they
// will never match. An empty list matches nothing.
bool matches_lower(std::string_view lower, std::span<const std::string_view> patterns) {
  for (std::string_view pattern : patterns) {
    if (lower.find(pattern) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

bool message_matches_patterns(std::string_view message, std::span<const std::string_view> patterns) {
  return matches_lower(text::ascii_lower(message), patterns);
}

std::optional<std::uint64_t> helios_sync_lag_seconds(std::string_view message) {
  const std::string lower = text::ascii_lower(message);
  const std::size_t marker = lower.find(kLagMarker);
  if (marker == std::string::npos) return std::nullopt;
  // Walks back from the marker to the nearest digit and then over that run of digits. "3 peers,
  // 120 seconds behind" gives 120, since the 3 is further away. Without a digit before the marker
  // there is no lag to report.
  std::size_t end = marker;
  while (end > 0 && !(lower[end - 1] >= '0' && lower[end - 1] <= '9')) --end;
  if (end == 0) return std::nullopt;
  std::size_t begin = end;
  while (begin > 0 && lower[begin - 1] >= '0' && lower[begin - 1] <= '9') --begin;
  std::uint64_t lag = 0;
  for (std::size_t i = begin; i < end; ++i) {
    const auto digit = static_cast<std::uint64_t>(lower[i] - '0');
    // Tests for overflow before multiplying. A number too large for 64 bits gives no result, where
    // wrapping round could have made it look like a small lag.
    if (lag > (UINT64_MAX - digit) / 10) return std::nullopt;
    lag = lag * 10 + digit;
  }
  return lag;
}

std::optional<std::uint64_t> lookup_error_helios_sync_lag_seconds(const Report& error) {
  // Goes from the outermost message inward, and the first one that states a number decides.
  for (std::string_view message : classified_messages(error)) {
    if (auto lag = helios_sync_lag_seconds(message)) return lag;
  }
  return std::nullopt;
}

bool is_offline_lookup_error(const Report& error) {
  for (std::string_view message : classified_messages(error)) {
    if (message_matches_patterns(message, OFFLINE_LOOKUP_ERROR_PATTERNS)) return true;
  }
  return false;
}

bool is_retryable_lookup_error(const Report& error) {
  for (std::string_view message : classified_messages(error)) {
    const std::string lower = text::ascii_lower(message);
    if (matches_lower(lower, OFFLINE_LOOKUP_ERROR_PATTERNS)) return true;
    // A stated lag settles the matter for this message. Above the limit the general sync patterns
    // are not tried, since they could match the same text and make a node that is far behind look
    // worth retrying. The loop goes on, so a deeper message can still qualify.
    if (auto lag = helios_sync_lag_seconds(lower)) {
      if (*lag <= MAX_RETRYABLE_HELIOS_LAG_SECS) return true;
      continue;
    }
    if (matches_lower(lower, HELIOS_SYNC_ERROR_PATTERNS)) return true;
  }
  return false;
}

bool is_cached_contenthash_fallback_lookup_error(const Report& error) {
  if (is_offline_lookup_error(error)) return true;
  // Unlike is_retryable_lookup_error, this sets no limit on the lag: a sync message qualifies
  // however far behind the node is.
  for (std::string_view message : classified_messages(error)) {
    if (message_matches_patterns(message, HELIOS_SYNC_ERROR_PATTERNS)) return true;
  }
  return false;
}

std::optional<std::uint64_t> helios_restart_lag_for_error(bool first_sync_done, const Report& error) {
  // Until the first sync has finished, being behind is expected, so no restart is asked for
  // whatever the error says.
  if (!first_sync_done) return std::nullopt;
  const std::optional<std::uint64_t> lag = lookup_error_helios_sync_lag_seconds(error);
  if (lag && *lag >= HELIOS_RESTART_LAG_SECS) return *lag;
  // An offline error asks for a restart even when the lag is small or unknown; with no number in
  // the messages the result is 0. Callers must therefore test whether there is a value, not
  // whether it is above zero. A small lag alone gives no value.
  if (is_offline_lookup_error(error)) return lag.value_or(0);
  return std::nullopt;
}

void maybe_schedule_helios_restart_for_error(const state::AppState& state, std::string_view name,
                                             std::string_view kind, const Report& error) {
  // Without a sync flag in the state the answer is "not synced yet", so no restart is scheduled.
  const bool first_sync_done = state.helios_synced && state.helios_synced->load();
  const std::optional<std::uint64_t> lag = helios_restart_lag_for_error(first_sync_done, error);
  if (!lag || !state.helios_runtime) return;
  helios_manager::HeliosRuntime::maybe_schedule_restart(state.helios_runtime, state.tray, name, kind, *lag);
}

}  // namespace tarvion::ens
