/*
 * Reads JSON text into a Node tree, or into nlohmann's own tree, and words the failures that
 * record readers report. parse_object scans the brackets first, lets parse_document feed the
 * parser's events to a NodeBuilder, then checks the finished tree for its shape and for repeated
 * fields. Text bound for nlohmann's tree passes the same scan before Json::parse, and to_node
 * turns such a tree into Nodes. JSON exceptions thrown while parsing are caught here and become
 * failures, shortened by parser_message.
 */
#include "platform/json_record.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tarvion::json_record {

// Counts open brackets without checking that they match or that the text is JSON. With limit 2,
// "[[]]" passes and "[[[" returns true at its third bracket, whatever follows.
bool nests_too_deep(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      // An escape covers one character: of two backslashes in a row the second clears the flag, so
      // a quote after them still ends the string.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        if (++depth > limit) return true;
        break;
      case ']':
      case '}':
        // A stray closer is left for the parser to report. Letting the unsigned count wrap below
        // zero would make "]][" look too deep.
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return false;
}

Node::~Node() = default;

// Searches in document order, so of duplicates the first wins. The pointer leads into members and
// is lost when that vector grows or the node goes away.
const Node* Node::find(std::string_view key) const {
  for (const auto& [name, value] : members)
    if (name == key) return &value;
  return nullptr;
}

namespace {

tl::unexpected<Report> too_deep() {
  return fail(Report(fmt::format("JSON nested deeper than {} levels", kMaxNestingDepth),
                     std::make_shared<NestingLimitDetail>()));
}

// Builds a Node from the parser's events.
class NodeBuilder {
 public:
  bool null() { return put(Node{}); }
  bool boolean(bool v) {
    Node n;
    n.kind = Node::Kind::boolean;
    n.boolean = v;
    return put(std::move(n));
  }
  bool number_integer(std::int64_t v) {
    Node n;
    n.kind = Node::Kind::signed_integer;
    n.signed_value = v;
    return put(std::move(n));
  }
  bool number_unsigned(std::uint64_t v) {
    Node n;
    n.kind = Node::Kind::unsigned_integer;
    n.unsigned_value = v;
    return put(std::move(n));
  }
  // The spelling is kept beside the double, so 1.50 is reported as 1.50. Integers too large for 64
  // bits also arrive here, and then only text holds their exact digits.
  bool number_float(double v, const std::string& written) {
    Node n;
    n.kind = Node::Kind::floating;
    n.float_value = v;
    n.text = written;
    return put(std::move(n));
  }
  bool string(std::string& v) {
    Node n;
    n.kind = Node::Kind::string;
    n.text = std::move(v);
    return put(std::move(n));
  }
  bool binary(nlohmann::json::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(Node::Kind::object); }
  // Adds the member with a null placeholder, which slot() hands out for the value that follows. A
  // repeated name gets its own entry, which is how parse_object can find it.
  bool key(std::string& k) {
    stack_.back()->members.emplace_back(std::move(k), Node{});
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Node::Kind::array); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& e) {
    error_ = parser_message(e);
    return false;
  }

  // A container refused by open() stops the parse without a parser error, so too_deep_ has to be
  // asked separately. Call this once, since root_ is moved out.
  Result<Node> finish(bool ok) {
    if (!ok) {
      if (!error_.empty()) return fail(std::move(error_));
      if (too_deep_) return too_deep();
      return fail("invalid JSON document");
    }
    return std::move(root_);
  }

 private:
  // The slot the next value goes into: the root, the last member of an object, or a
  // new item of an array.
  Node* slot() {
    if (stack_.empty()) return &root_;
    Node* top = stack_.back();
    if (top->kind == Node::Kind::object) return &top->members.back().second;
    top->items.emplace_back();
    return &top->items.back();
  }
  bool put(Node n) {
    *slot() = std::move(n);
    return true;
  }
  bool open(Node::Kind kind) {
    // Tested before the container is added: with 128 open the next one is refused, the same bound
    // as in nests_too_deep.
    if (stack_.size() >= kMaxNestingDepth) {
      too_deep_ = true;
      return false;
    }
    // Take the slot while the parent is still on top of the stack; after the push, slot() would
    // look inside the new container itself.
    Node* n = slot();
    n->kind = kind;
    stack_.push_back(n);
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  Node root_;
  // The open containers, outermost first, as pointers into root_. They stay valid because only the
  // innermost one grows: when its vector reallocates, it moves finished children, and none of
  // those is on the stack. The builder must therefore stay in place while parsing runs.
  std::vector<Node*> stack_;
  std::string error_;
  bool too_deep_ = false;
};

template <class Json>
Result<Node> node_of(const Json& v, std::size_t depth) {
  if (depth > kMaxNestingDepth) return too_deep();
  Node n;
  switch (v.type()) {
    case nlohmann::json::value_t::null: break;
    case nlohmann::json::value_t::boolean:
      n.kind = Node::Kind::boolean;
      n.boolean = v.template get<bool>();
      break;
    case nlohmann::json::value_t::number_unsigned:
      n.kind = Node::Kind::unsigned_integer;
      n.unsigned_value = v.template get<std::uint64_t>();
      break;
    case nlohmann::json::value_t::number_integer:
      n.kind = Node::Kind::signed_integer;
      n.signed_value = v.template get<std::int64_t>();
      // A value built in code from a plain int, such as 5, is stored as signed, while the parser
      // reads the text 5 as unsigned. Folding non-negative numbers gives both the same kind.
      if (n.signed_value >= 0) {
        n.kind = Node::Kind::unsigned_integer;
        n.unsigned_value = static_cast<std::uint64_t>(n.signed_value);
      }
      break;
    case nlohmann::json::value_t::number_float:
      n.kind = Node::Kind::floating;
      n.float_value = v.template get<double>();
      n.text = v.dump();
      break;
    case nlohmann::json::value_t::string:
      n.kind = Node::Kind::string;
      n.text = v.template get<std::string>();
      break;
    case nlohmann::json::value_t::array:
      n.kind = Node::Kind::array;
      for (const auto& item : v) {
        TRY(Node child, node_of(item, depth + 1));
        n.items.push_back(std::move(child));
      }
      break;
    case nlohmann::json::value_t::object:
      n.kind = Node::Kind::object;
      for (auto it = v.begin(); it != v.end(); ++it) {
        TRY(Node child, node_of(it.value(), depth + 1));
        n.members.emplace_back(it.key(), std::move(child));
      }
      break;
    default: return fail("invalid type: binary data");
  }
  return n;
}

// Bytes that are not valid UTF-8 become replacement characters. The library's default is to throw,
// which here would happen while an error message is being built.
std::string json_quoted(std::string_view s) {
  return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

Result<Node> parse_document(std::string_view text) {
  NodeBuilder builder;
  bool ok = false;
  try {
    // Needs no bracket scan beforehand, because the builder stops at the nesting limit by itself.
    // A false result means malformed text or a handler that refused, and finish() picks the
    // failure.
    ok = nlohmann::json::sax_parse(text, &builder);
  } catch (const nlohmann::json::exception& e) {
    return fail(parser_message(e));
  }
  return builder.finish(ok);
}

Result<Node> to_node(const nlohmann::json& value) { return node_of(value, 0); }
Result<Node> to_node(const nlohmann::ordered_json& value) { return node_of(value, 0); }

std::string describe(const Node& value) {
  switch (value.kind) {
    case Node::Kind::null: return "null";
    case Node::Kind::boolean: return fmt::format("boolean `{}`", value.boolean);
    case Node::Kind::unsigned_integer: return fmt::format("integer `{}`", value.unsigned_value);
    case Node::Kind::signed_integer: return fmt::format("integer `{}`", value.signed_value);
    case Node::Kind::floating: {
      const std::string written = value.text.empty() ? nlohmann::json(value.float_value).dump() : value.text;
      return fmt::format("floating point `{}`", written);
    }
    case Node::Kind::string: return "string " + json_quoted(value.text);
    case Node::Kind::array: return "sequence";
    case Node::Kind::object: return "map";
  }
  return "value";
}

Status check_depth(std::string_view text) {
  if (nests_too_deep(text)) return too_deep();
  return {};
}

bool exceeds_nesting(const Report& failure) { return failure.find<NestingLimitDetail>() != nullptr; }

namespace {

template <class Json>
Result<Json> parse_tree_as(std::string_view text) {
  TRY_VOID(check_depth(text));
  try {
    return Json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return fail(parser_message(e));
  }
}

}  // namespace

Result<nlohmann::json> parse_tree(std::string_view text) { return parse_tree_as<nlohmann::json>(text); }
Result<nlohmann::ordered_json> parse_ordered_tree(std::string_view text) {
  return parse_tree_as<nlohmann::ordered_json>(text);
}

std::string describe(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case nlohmann::json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float: return fmt::format("floating point `{}`", value.dump());
    case nlohmann::json::value_t::string: return "string " + json_quoted(value.get_ref<const std::string&>());
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "binary data";
  }
}

std::string parser_message(const std::exception& e) {
  std::string_view text = e.what();
  if (text.starts_with("[json.exception.")) {
    if (auto close = text.find("] "); close != std::string_view::npos) text.remove_prefix(close + 2);
  }
  return std::string(text);
}

std::string invalid_type(std::string_view described, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", described, expected);
}
tl::unexpected<Report> invalid_type(const Node& value, std::string_view expected) {
  return fail(invalid_type(describe(value), expected));
}
tl::unexpected<Report> invalid_length(std::size_t length, std::string_view expected) {
  return fail(fmt::format("invalid length {}, expected {}", length, expected));
}
tl::unexpected<Report> missing_field(std::string_view field) { return fail(fmt::format("missing field `{}`", field)); }
tl::unexpected<Report> duplicate_field(std::string_view field) {
  return fail(fmt::format("duplicate field `{}`", field));
}

Result<Node> parse_object(std::string_view text, std::string_view expected,
                          std::initializer_list<std::string_view> fields) {
  // With this scan first, a text that is both malformed and too deep fails as too deep;
  // parse_document alone would report whichever it meets first.
  TRY_VOID(check_depth(text));
  TRY(Node value, parse_document(text));
  if (value.kind != Node::Kind::object) return invalid_type(value, expected);
  for (auto it = value.members.begin(); it != value.members.end(); ++it) {
    if (std::find(fields.begin(), fields.end(), it->first) == fields.end()) continue;
    // Looks only at the members before this one, so a first occurrence passes and the second
    // fails. With "a" in fields, {"a":1,"b":2,"a":3} is refused at its third member; a repeated
    // "b" outside fields would be skipped above and kept.
    const bool again = std::any_of(value.members.begin(), it, [&](const auto& m) { return m.first == it->first; });
    if (again) return duplicate_field(it->first);
  }
  return value;
}

// A member that is present but null is a wrong type, not a missing field: it gives "invalid type:
// null, expected a string". An empty string is accepted.
Result<std::string> required_string(const Node& object, std::string_view field) {
  const Node* member = object.find(field);
  if (member == nullptr) return missing_field(field);
  if (member->kind != Node::Kind::string) return invalid_type(*member, "a string");
  return member->text;
}

std::string line_column(std::string_view text, std::size_t offset) {
  const std::string_view before = text.substr(0, offset);
  const auto line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t line_start = before.rfind('\n');
  const std::size_t column = line_start == std::string_view::npos ? offset : offset - line_start - 1;
  return fmt::format("line {} column {}", line, column);
}

}  // namespace tarvion::json_record
