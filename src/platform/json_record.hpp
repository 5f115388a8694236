#pragma once
// The strict reader of small JSON records and its error texts. A text is read into a
// `Node` tree that keeps members in document order with their duplicates, so a record
// reader can refuse a member given twice; nesting is limited. Every record reader
// reports in one dialect: the parser's own sentence for text that is not JSON ("parse
// error at line 1, column 2: ..."), and for JSON of the wrong shape "invalid type:
// string \"x\", expected struct Name", "invalid length 0, expected ...", "missing field
// `Key`", "duplicate field `Key`".

#include "platform/report.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvion::json_record {

/// The deepest nesting of arrays and objects any JSON text from outside may have.
inline constexpr std::size_t kMaxNestingDepth = 128;

/// Whether `text` nests arrays and objects deeper than `limit` (brackets inside strings
/// do not count). Run before a text from outside is parsed: copying or writing out a
/// parsed value recurses once per level. Reads the text once; never fails.
bool nests_too_deep(std::string_view text, std::size_t limit = kMaxNestingDepth);

/// One JSON value as written.
struct Node {
  enum class Kind { null, boolean, unsigned_integer, signed_integer, floating, string, array, object };
  Kind kind = Kind::null;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;
  double float_value = 0;
  std::string text;  // a string's value, or a floating point number as written
  std::vector<Node> items;
  std::vector<std::pair<std::string, Node>> members;  // document order, duplicates kept

  // The destructor is defined in the source file: clang 14 with libstdc++ 12 would
  // otherwise need the member vectors' destructors while it checks whether a member
  // pair can be built, before that pair is complete.
  Node() = default;
  Node(const Node&) = default;
  Node(Node&&) noexcept = default;
  Node& operator=(const Node&) = default;
  Node& operator=(Node&&) noexcept = default;
  ~Node();

  bool opens() const { return kind == Kind::array || kind == Kind::object; }
  /// The first member named `key`, or null.
  const Node* find(std::string_view key) const;
};

/// Reads one JSON text. Nesting deeper than kMaxNestingDepth fails with "JSON nested
/// deeper than 128 levels", as check_depth does.
Result<Node> parse_document(std::string_view text);

/// A value the parser has already read (its duplicate members are gone).
Result<Node> to_node(const nlohmann::json& value);
Result<Node> to_node(const nlohmann::ordered_json& value);

/// Marks the layer of a failure that is the nesting limit, so that a caller with a text
/// of its own for it can tell it from text that is not JSON.
struct NestingLimitDetail final : ReportDetail {};

/// Fails with "JSON nested deeper than 128 levels" (with a NestingLimitDetail) when
/// `text` nests deeper than kMaxNestingDepth: the check parse_tree runs first.
Status check_depth(std::string_view text);

/// Whether `failure` is the nesting limit of check_depth, parse_document or parse_tree.
bool exceeds_nesting(const Report& failure);

/// Reads one JSON text from outside into nlohmann's tree: `nlohmann::json` sorts each
/// object's members, `nlohmann::ordered_json` keeps them as written; of a member given
/// twice the last value stays. Fails as check_depth does before the text is parsed, and
/// with the parser's message (parser_message) for text that is not JSON.
Result<nlohmann::json> parse_tree(std::string_view text);
Result<nlohmann::ordered_json> parse_ordered_tree(std::string_view text);

/// How a value is named in "invalid type" messages: "null", "boolean `true`",
/// "integer `5`", "floating point `1.5`" (as written), "string \"x\"", "sequence", "map".
std::string describe(const Node& value);
std::string describe(const nlohmann::json& value);

/// The parser's message without its "[json.exception.<kind>.<id>] " prefix.
std::string parser_message(const std::exception& e);

// The error texts of the record readers.
std::string invalid_type(std::string_view described, std::string_view expected);
tl::unexpected<Report> invalid_type(const Node& value, std::string_view expected);
tl::unexpected<Report> invalid_length(std::size_t length, std::string_view expected);
tl::unexpected<Report> missing_field(std::string_view field);
tl::unexpected<Report> duplicate_field(std::string_view field);

/// Parses `text` as one JSON object described as `expected` (e.g. "struct BlockPutResponse"),
/// refusing a second occurrence of any of `fields` among its top-level members and a
/// text check_depth refuses.
Result<Node> parse_object(std::string_view text, std::string_view expected,
                          std::initializer_list<std::string_view> fields);

/// The text of a required string member.
Result<std::string> required_string(const Node& object, std::string_view field);

/// Walks a text for nlohmann's parser and keeps `*cursor` just past the last character
/// read, so that a reader driving the SAX interface can say where it stands.
class TrackingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackingIterator() = default;
  TrackingIterator(const char* p, const char** cursor) : p_(p), cursor_(cursor) {}
  reference operator*() const { return *p_; }
  TrackingIterator& operator++() {
    ++p_;
    if (cursor_ != nullptr) *cursor_ = p_;
    return *this;
  }
  TrackingIterator operator++(int) {
    TrackingIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const TrackingIterator& other) const { return p_ == other.p_; }

 private:
  const char* p_ = nullptr;
  const char** cursor_ = nullptr;
};

/// Runs the SAX reader `sax` over `text`, keeping `*cursor` at how far it has read.
template <class Sax>
bool sax_read(std::string_view text, Sax& sax, const char** cursor) {
  *cursor = text.data();
  return nlohmann::json::sax_parse(TrackingIterator(text.data(), cursor),
                                   TrackingIterator(text.data() + text.size(), nullptr), &sax);
}

/// "line L column C" of the byte at `offset` (lines from 1, columns from 0 as the
/// count of bytes before it on its line).
std::string line_column(std::string_view text, std::size_t offset);

}  // namespace tarvion::json_record
