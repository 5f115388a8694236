/*
 * Converts contenthash records between JSON, the in-memory structs and the raw bytes of a stored
 * record. JSON text enters through parse_node and an already parsed value through to_node; both
 * produce a JsonNode tree, which the read_ functions then check, so the two inputs share one set
 * of rules and error messages. The to_json overloads and encode_metadata_json go the other way and
 * write the same names the readers accept. inspect_contenthash works apart from JSON: it splits a
 * record into a varint codec and a binary CID and reports the outcome as a ContenthashLookup.
 * Failures travel back as Result values instead of exceptions.
 */
#include "ens_records.hpp"

#include "platform/cid.hpp"
#include "platform/json_record.hpp"

#include <fmt/format.h>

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
  // kind says which field below holds the value; the others keep their defaults. Signed and
  // unsigned integers stay apart because read_variant accepts an index only from the unsigned
  // kind.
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

// Both ways of building a tree check this limit: NodeBuilder against its stack of open containers,
// to_node against its recursion depth.
constexpr std::size_t kMaxJsonDepth = json_record::kMaxNestingDepth;

// Builds a JsonNode from the parser's events.
class NodeBuilder {
 public:
  using number_integer_t = std::int64_t;
  using number_unsigned_t = std::uint64_t;
  using number_float_t = double;
  using string_t = std::string;
  using binary_t = nlohmann::json::binary_t;

  bool null() { return put(JsonNode{}); }
  bool boolean(bool v) {
    JsonNode n;
    n.kind = JsonNode::Kind::boolean;
    n.boolean = v;
    return put(std::move(n));
  }
  // The parser calls this for integers written with a minus sign; other integers that fit 64 bits
  // arrive at number_unsigned.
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
  // The SAX interface hands over a mutable string, so its text can be moved out instead of copied.
  bool string(std::string& v) {
    JsonNode n;
    n.kind = JsonNode::Kind::string;
    n.text = std::move(v);
    return put(std::move(n));
  }
  // JSON text produces no binary event; returning false would stop the parse.
  bool binary(binary_t&) { return false; }
  bool start_object(std::size_t) { return open(JsonNode::Kind::object); }
  // Appends the name with a null placeholder, which slot() hands to the value event that follows.
  // No lookup is made, so {"a":1,"a":2} yields two members and the readers can see the repetition.
  bool key(std::string& k) {
    stack_.back()->members.emplace_back(std::move(k), JsonNode{});
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(JsonNode::Kind::array); }
  bool end_array() { return close(); }
  // Keeps the message for finish(); returning false makes sax_parse return false as well.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = e.what();
    return false;
  }

  // Turns the outcome of sax_parse into a Result. A parser message wins over the depth flag, and
  // the generic sentence is left for a stop that set neither. The root is moved out, so call this
  // once, after parsing has ended.
  Result<JsonNode> finish(bool ok) {
    if (!ok) {
      if (!error_.empty()) {
        // nlohmann prefixes "[json.exception.parse_error.101] ": keep the reader's sentence.
        const auto close_bracket = error_.find("] ");
        // Skips the bracket and the space after it, two characters; a message without such a
        // prefix is passed on whole.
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
    // An empty stack means no container is open, so the value is the document itself.
    if (stack_.empty()) return &root_;
    JsonNode* top = stack_.back();
    // Relies on key() having just appended the member; an object with no members would have no
    // back() to return.
    if (top->kind == JsonNode::Kind::object) return &top->members.back().second;
    top->items.emplace_back();
    return &top->items.back();
  }
  bool put(JsonNode n) {
    *slot() = std::move(n);
    return true;
  }
  // Puts the container in its slot at once and fills it in place, so the values that follow land
  // inside it until close() pops it. With kMaxJsonDepth containers already open, the next one is
  // refused and the parse stops.
  bool open(JsonNode::Kind kind) {
    if (stack_.size() >= kMaxJsonDepth) {
      too_deep_ = true;
      return false;
    }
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
  // Open containers, outermost first, as pointers into the tree under root_. Only the innermost
  // container's vector grows, and its earlier children are closed by then, so a reallocation does
  // not move a node that is still on this stack. The builder itself must stay in place while
  // parsing, since the first entry points at root_.
  std::vector<JsonNode*> stack_;
  std::string error_;
  bool too_deep_ = false;
};

// sax_parse is strict by default, so text left over after the document is an error too.
Result<JsonNode> parse_node(std::string_view text) {
  NodeBuilder builder;
  const bool ok = nlohmann::json::sax_parse(text, &builder);
  return builder.finish(ok);
}

// Rebuilds the tree by recursion from an nlohmann value, whether json or ordered_json. Such an
// object holds each key once, so the duplicate checks in the readers can fire only for trees that
// come from parse_node.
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
      // A value built in code from an int is stored as signed even when it is positive. Folding it
      // into the unsigned kind makes json(1) read like the parsed text 1, which read_variant
      // accepts as an index.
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
    // Binary values have no counterpart in JsonNode, so they end here as an error.
    default: return fail("invalid type: binary data");
  }
  return n;
}

// A string as a Rust-style debug literal: "a\"b\n".
std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  // Reading bytes as unsigned keeps those from 0x80 up out of the control character test below, so
  // UTF-8 text is copied unchanged.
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
      // fmt prints 1.0 as "1", which would look like an integer, so ".0" is added. Text such as
      // "1e+30" already shows its kind, and infinities and NaN are left alone by the isfinite
      // test.
      if (std::isfinite(n.float_value) && f.find_first_of(".eE") == std::string::npos) f += ".0";
      return fmt::format("floating point `{}`", f);
    }
    case JsonNode::Kind::string: return "string " + debug_quoted(n.text);
    case JsonNode::Kind::array: return "sequence";
    case JsonNode::Kind::object: return "map";
  }
  return "value";
}

// This and the next three helpers return tl::unexpected, which converts to a failed Result of
// whatever type the calling reader returns.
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

// These phrases complete the "expected ..." part of the messages. kTooManyElements, for example,
// gives "invalid length 3, expected fewer elements in array".
constexpr std::string_view kContenthashExpected = "adjacently tagged enum ResolvedContenthash";
constexpr std::string_view kMetadataExpected = "struct ResolvedContenthashMetadata";
constexpr std::string_view kMetadataSeqExpected = "struct ResolvedContenthashMetadata with 2 elements";
constexpr std::string_view kTooManyElements = "fewer elements in array";

// A two-variant enum given by name or by position.
Result<std::size_t> read_variant(const JsonNode& n, std::string_view first, std::string_view second) {
  if (n.kind == JsonNode::Kind::string) {
    if (n.text == first) return 0;
    if (n.text == second) return 1;
    return fail(fmt::format("unknown variant `{}`, expected `{}` or `{}`", n.text, first, second));
  }
  // A number selects by position: 0 is first, 1 is second, and 2 is an invalid value. A negative
  // number has the signed kind, so -1 falls through to the invalid type error.
  if (n.kind == JsonNode::Kind::unsigned_integer) {
    if (n.unsigned_value < 2) return static_cast<std::size_t>(n.unsigned_value);
    return fail(fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < 2", n.unsigned_value));
  }
  return invalid_type(n, "variant identifier");
}

// The index follows the order of the names passed here, and the names must match those
// protocol_name writes, or encoded records would no longer read back.
Result<ResolvedContenthash::Protocol> read_protocol(const JsonNode& n) {
  TRY(std::size_t index, read_variant(n, "ipfs", "ipns"));
  return index == 0 ? ResolvedContenthash::Protocol::ipfs : ResolvedContenthash::Protocol::ipns;
}

Result<std::string> read_target(const JsonNode& n) {
  if (n.kind != JsonNode::Kind::string) return invalid_type(n, "a string");
  return n.text;
}

// Tied to resolution_name in the same way: the order of the names decides the index, and their
// spelling must agree with the writer.
Result<ContenthashResolution> read_resolution(const JsonNode& n) {
  TRY(std::size_t index, read_variant(n, "onchain", "ccip-read"));
  return index == 0 ? ContenthashResolution::onchain : ContenthashResolution::ccip_read;
}

// Accepts a two-element array, protocol then target, or an object with those two members in either
// order. Unknown object members are ignored.
Result<ResolvedContenthash> read_contenthash(const JsonNode& n) {
  if (n.kind == JsonNode::Kind::array) {
    if (n.items.empty()) return invalid_length(0, kContenthashExpected);
    TRY(auto protocol, read_protocol(n.items[0]));
    if (n.items.size() < 2) return invalid_length(1, kContenthashExpected);
    TRY(auto target, read_target(n.items[1]));
    // Surplus elements are checked last, so a bad protocol or target is reported before a wrong
    // length.
    if (n.items.size() > 2) return invalid_length(n.items.size(), kTooManyElements);
    return ResolvedContenthash{protocol, std::move(target)};
  }
  if (n.kind != JsonNode::Kind::object) return invalid_type(n, kContenthashExpected);
  std::optional<ResolvedContenthash::Protocol> protocol;
  // Marks that a target was seen, even one not read yet, so a second one is caught. It points into
  // n, which outlives this call.
  const JsonNode* target_node = nullptr;
  std::optional<std::string> target;
  for (const auto& [key, value] : n.members) {
    if (key == "protocol") {
      if (protocol) return duplicate_field("protocol");
      TRY(protocol, read_protocol(value));
    } else if (key == "target") {
      if (target_node) return duplicate_field("target");
      target_node = &value;
      // A target that comes before the protocol is left for later, so protocol errors come first:
      // {"target":5,"protocol":"x"} reports the unknown variant x, not the number. With the
      // protocol already known, the target is read at once.
      if (protocol) {
        TRY(target, read_target(value));
      }
    }
  }
  // Protocol is checked first, so an empty object is reported as missing protocol.
  if (!protocol) return missing_field("protocol");
  if (!target_node) return missing_field("target");
  // Still empty here only when the target preceded the protocol; it is read now.
  if (!target) {
    TRY(target, read_target(*target_node));
  }
  return ResolvedContenthash{*protocol, std::move(*target)};
}

// Takes an array or an object like read_contenthash. The contenthash is required; a resolution
// left out means onchain in both shapes, while an explicit null is refused, because read_variant
// takes only strings and unsigned integers.
Result<ResolvedContenthashMetadata> read_metadata(const JsonNode& n) {
  if (n.kind == JsonNode::Kind::array) {
    if (n.items.empty()) return invalid_length(0, kMetadataSeqExpected);
    TRY(auto contenthash, read_contenthash(n.items[0]));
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
  return ResolvedContenthashMetadata{std::move(*contenthash), resolution.value_or(ContenthashResolution::onchain)};
}

// The return type is taken from the reader, so a failure in to_node can be passed on as the same
// Result type the reader gives.
template <class Json, class Reader>
auto read_value(const Json& value, Reader reader) -> decltype(reader(std::declval<const JsonNode&>())) {
  TRY(JsonNode node, to_node(value));
  return reader(node);
}

}  // namespace

// Writes the names read_protocol accepts; change the two together.
std::string_view protocol_name(ResolvedContenthash::Protocol protocol) {
  return protocol == ResolvedContenthash::Protocol::ipfs ? "ipfs" : "ipns";
}

std::string_view resolution_name(ContenthashResolution resolution) {
  return resolution == ContenthashResolution::onchain ? "onchain" : "ccip-read";
}

// ordered_json keeps insertion order, so the protocol is written ahead of the target.
nlohmann::ordered_json to_json(const ResolvedContenthash& contenthash) {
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

// dump() throws when a string such as the target is not valid UTF-8. The exception becomes a
// failed Result, with the library's bracketed prefix cut off as in NodeBuilder::finish.
Result<std::string> encode_metadata_json(const ResolvedContenthashMetadata& metadata) {
  try {
    return to_json(metadata).dump();
  } catch (const nlohmann::json::exception& e) {
    const std::string what = e.what();
    const auto close_bracket = what.find("] ");
    return fail(close_bracket == std::string::npos ? what : what.substr(close_bracket + 2));
  }
}

// The read_ functions take values already parsed, with one overload for each nlohmann object type;
// both pass through read_value and so behave alike.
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

// Starts from text, so a repeated member is still visible: two protocol members fail with
// "duplicate field `protocol`".
Result<ResolvedContenthash> parse_resolved_contenthash(std::string_view json_text) {
  TRY(JsonNode node, parse_node(json_text));
  return read_contenthash(node);
}

Result<ResolvedContenthashMetadata> parse_resolved_contenthash_metadata(std::string_view json_text) {
  TRY(JsonNode node, parse_node(json_text));
  return read_metadata(node);
}

// Expects a varint codec followed by a binary CID. An empty record is NotFound, an unreadable
// prefix or CID is Malformed, and a readable codec other than the two below is Unsupported and
// carries its number.
ContenthashLookup inspect_contenthash(eth::ByteView record) {
  static constexpr std::string_view kBadPrefix = "could not decode contenthash prefix";
  if (record.empty()) return ContenthashLookup::NotFound{};

  // ENSIP-7: the codec is an unsigned LEB128 varint of at most 10 bytes.
  std::uint64_t codec = 0;
  std::size_t used = 0;
  bool ended = false;
  // Each byte gives seven bits, lowest group first, and a clear top bit ends the number. Bytes e3
  // 01 decode as 0x63 plus 1 << 7, which is 0xe3, with used at 2.
  while (used < record.size() && used < 10) {
    const std::uint8_t b = record[used];
    if (used < 9) {
      codec |= std::uint64_t{b & 0x7Fu} << (7 * used);
    } else {
      // Nine bytes fill bits 0 to 62, so the tenth has room for bit 63 alone.
      codec |= std::uint64_t{b & 0x01u} << 63;
    }
    ++used;
    if ((b & 0x80) == 0) {
      ended = true;
      break;
    }
  }
  // A codec with nothing behind it counts as malformed too, so the payload passed on below has at
  // least one byte.
  if (!ended || used == record.size()) return ContenthashLookup::Malformed{std::string(kBadPrefix)};

  constexpr std::uint64_t kIpfsNs = 0xe3;
  constexpr std::uint64_t kIpnsNs = 0xe5;
  if (codec != kIpfsNs && codec != kIpnsNs) return ContenthashLookup::Unsupported{codec};

  std::size_t consumed = 0;
  auto cid = cid::read_binary(record.subspan(used), consumed);
  if (!cid) return ContenthashLookup::Malformed{"payload is not valid CID data"};
  ResolvedContenthash target{
      codec == kIpfsNs ? ResolvedContenthash::Protocol::ipfs : ResolvedContenthash::Protocol::ipns,
      cid->to_string()};
  return ContenthashLookup::Found{std::move(target), ContenthashResolution::onchain};
}


}  // namespace tarvion::ens
