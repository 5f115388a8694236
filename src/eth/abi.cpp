/*
 * Turns type text into Type trees and lets those trees drive both encoding and decoding, so the
 * two directions share one layout. Text goes through TypeParser; values go through encode_sequence
 * and encode_value, which call each other for nested lists, and bytes come back through the
 * matching pair in Decoder. Both directions rest on Type::is_dynamic and Type::head_size, which
 * decide what sits in a head and what is reached by an offset. A Decoder serves a single
 * decode_params call, because its read budget and furthest-read mark accumulate over the input.
 * The call and OffchainLookup helpers put a four-byte selector before the same encoding.
 */
#include "eth/abi.hpp"

#include "crypto/keccak.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace tarvion::eth::abi {
namespace {

constexpr std::size_t kWord = 32;
constexpr std::size_t kMaxTypeDepth = 32;

// Compares against max - b because a + b itself could wrap to a small number and pass a later
// bounds check.
std::size_t saturating_add(std::size_t a, std::size_t b) {
  return a > std::numeric_limits<std::size_t>::max() - b ? std::numeric_limits<std::size_t>::max() : a + b;
}
std::size_t saturating_mul(std::size_t a, std::size_t b) {
  // The a != 0 test guards the division; the division finds an overflow before the product is
  // formed.
  if (a != 0 && b > std::numeric_limits<std::size_t>::max() / a) return std::numeric_limits<std::size_t>::max();
  return a * b;
}

// ---- type text ----------------------------------------------------------------

class TypeParser {
 public:
  explicit TypeParser(std::string_view text) : text_(text) {}

  // parse stops at the first character it cannot use, so leftover text has to be refused here:
  // "bool]" parses as bool and then fails at position 4.
  Result<Type> parse_whole() {
    TRY(Type t, parse(0));
    if (pos_ != text_.size()) return error("unexpected character");
    return t;
  }

  // A parenthesised list "(a,b,...)" or "()".
  Result<std::vector<Type>> parse_list(std::size_t depth) {
    if (depth > kMaxTypeDepth) return error("type nested too deeply");
    if (!eat('(')) return error("expected '('");
    std::vector<Type> members;
    if (eat(')')) return members;
    while (true) {
      // Parentheses cost one level each: parse(d) calls parse_list(d), which parses members at d +
      // 1. This bounds the recursion through nested tuples.
      TRY(Type member, parse(depth + 1));
      members.push_back(std::move(member));
      if (eat(')')) return members;
      if (!eat(',')) return error("expected ',' or ')'");
    }
  }

  std::size_t pos() const { return pos_; }

 private:
  Result<Type> parse(std::size_t depth) {
    if (depth > kMaxTypeDepth) return error("type nested too deeply");
    Type t;
    if (pos_ < text_.size() && text_[pos_] == '(') {
      TRY(auto members, parse_list(depth));
      // parse_list accepts "()" because a function may take no parameters, but as a type it is
      // refused.
      if (members.empty()) return error("empty tuple type");
      t = Type::tuple(std::move(members));
    } else {
      TRY(t, parse_elementary());
    }
    // Suffixes wrap the type from left to right, so "uint8[2][]" becomes a dynamic array whose
    // element is uint8[2], not the reverse.
    while (eat('[')) {
      if (eat(']')) {
        t = Type::array(std::move(t));
        continue;
      }
      TRY(auto n, parse_number());
      if (!eat(']')) return error("expected ']'");
      if (n == 0) return error("zero-length array type");
      t = Type::fixed_array(std::move(t), n);
      if (++depth > kMaxTypeDepth) return error("type nested too deeply");
    }
    return t;
  }

  // Reads letters first and digits separately, so "uint16" gives the word "uint" and then 16. For
  // words that take no size, following digits are left unread: "address7" yields address, and the
  // caller then trips over the 7.
  Result<Type> parse_elementary() {
    const std::size_t start = pos_;
    while (pos_ < text_.size() && std::isalpha(static_cast<unsigned char>(text_[pos_]))) ++pos_;
    const std::string_view word = text_.substr(start, pos_ - start);
    if (word == "address") return Type::address();
    if (word == "bool") return Type::boolean();
    if (word == "string") return Type::string();
    const bool has_digits = pos_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_]));
    if (word == "uint") {
      if (!has_digits) return Type::uint(256);
      TRY(auto bits, parse_number());
      if (bits < 8 || bits > 256 || bits % 8 != 0) return error("invalid uint size");
      return Type::uint(static_cast<unsigned>(bits));
    }
    if (word == "bytes") {
      if (!has_digits) return Type::bytes();
      TRY(auto n, parse_number());
      if (n < 1 || n > 32) return error("invalid bytesN size");
      return Type::fixed_bytes(static_cast<unsigned>(n));
    }
    // Rewinds so that the reported position is the start of the unknown word, not its end.
    pos_ = start;
    return error("unsupported type");
  }

  Result<std::size_t> parse_number() {
    const std::size_t start = pos_;
    std::size_t n = 0;
    while (pos_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_]))) {
      // Checked before each digit is added, so the result fits 32 bits: the largest prefix let
      // through is 429496728, which can grow to 4294967289 at most.
      if (n > (std::numeric_limits<std::uint32_t>::max() - 9) / 10) return error("number too large");
      n = n * 10 + static_cast<std::size_t>(text_[pos_++] - '0');
    }
    if (pos_ == start) return error("expected a number");
    // Keeps one spelling per number, so "uint08" is refused. A lone "0" passes here and is turned
    // down by the callers' own range checks.
    if (text_[start] == '0' && pos_ - start > 1) return error("number with leading zero");
    return n;
  }

  bool eat(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  // Returns an unexpected value, not a Result, so methods with different result types can all
  // return it directly.
  tl::unexpected<Report> error(std::string_view what) const {
    return fail(fmt::format("invalid ABI type {:?}: {} at position {}", text_, what, pos_));
  }

  // A view, not a copy: the caller's text must outlive the parser.
  std::string_view text_;
  std::size_t pos_ = 0;
};

// ---- encoding -----------------------------------------------------------------

void append_word(Bytes& out, const Hash32& word) { out.insert(out.end(), word.begin(), word.end()); }
void append_size(Bytes& out, std::size_t n) { append_word(out, to_word(U256(n))); }
void append_padded(Bytes& out, ByteView data) {
  out.insert(out.end(), data.begin(), data.end());
  // The outer modulo keeps whole words unpadded: 3 bytes get 29 zeros, while 32 bytes or none get
  // 0 instead of 32.
  out.resize(out.size() + (kWord - data.size() % kWord) % kWord, 0);
}

tl::unexpected<Report> mismatch(const Type& type) {
  return fail(fmt::format("value does not match ABI type {}", type.canonical()));
}

// Declared early because encode_sequence and encode_value recurse into each other.
Status encode_value(const Type& type, const Value& value, Bytes& out);

// Writes a head and a tail side by side and joins them at the end. Type_at maps an index to a
// type, so an array can give its one element type for every index without copying it. Values must
// hold at least count entries; callers check that first.
template <class TypeAt>
Status encode_sequence(std::size_t count, TypeAt type_at, std::span<const Value> values, Bytes& out) {
  std::size_t head_size = 0;
  for (std::size_t i = 0; i < count; ++i) head_size += type_at(i).head_size();
  Bytes head;
  Bytes tail;
  head.reserve(head_size);
  for (std::size_t i = 0; i < count; ++i) {
    const Type& t = type_at(i);
    if (t.is_dynamic()) {
      // Offsets count from the start of this head, so the final head size must be known before the
      // first entry is written. For (uint256,string) with 7 and "abc", the head is 64 bytes and
      // the string's entry is 64 + 0; its length word and padded text follow there, 128 bytes in
      // total.
      append_size(head, head_size + tail.size());
      TRY_VOID(encode_value(t, values[i], tail));
    } else {
      // A static value sits directly in the head, even a nested tuple or fixed array, and fills
      // exactly its head_size.
      TRY_VOID(encode_value(t, values[i], head));
    }
  }
  out.insert(out.end(), head.begin(), head.end());
  out.insert(out.end(), tail.begin(), tail.end());
  return {};
}

// Appends the encoding of one value to out, or fails if the value's stored alternative or size
// disagrees with the type. On failure out may already hold part of the encoding; encode_params
// then drops its buffer.
Status encode_value(const Type& type, const Value& value, Bytes& out) {
  const auto& s = value.storage();
  switch (type.kind) {
    case Type::Kind::uint: {
      const auto* v = std::get_if<U256>(&s);
      // The size test skips the shift for uint256, where any U256 fits. For uint8, 255 >> 8 is 0
      // and passes, while 256 >> 8 is 1 and is refused.
      if (!v || (type.size < 256 && (*v >> type.size) != 0)) return mismatch(type);
      append_word(out, to_word(*v));
      return {};
    }
    case Type::Kind::address: {
      const auto* v = std::get_if<Address>(&s);
      if (!v) return mismatch(type);
      // An address is right-aligned: 12 zero bytes, then its 20 bytes. The fixed_bytes case pads
      // on the other side.
      out.resize(out.size() + 12, 0);
      out.insert(out.end(), v->begin(), v->end());
      return {};
    }
    case Type::Kind::boolean: {
      const auto* v = std::get_if<bool>(&s);
      if (!v) return mismatch(type);
      append_word(out, to_word(U256(*v ? 1 : 0)));
      return {};
    }
    case Type::Kind::fixed_bytes: {
      const auto* v = std::get_if<Bytes>(&s);
      if (!v || v->size() != type.size) return mismatch(type);
      append_padded(out, *v);
      return {};
    }
    case Type::Kind::bytes: {
      const auto* v = std::get_if<Bytes>(&s);
      if (!v) return mismatch(type);
      append_size(out, v->size());
      append_padded(out, *v);
      return {};
    }
    case Type::Kind::string: {
      const auto* v = std::get_if<std::string>(&s);
      if (!v) return mismatch(type);
      append_size(out, v->size());
      append_padded(out, as_bytes(*v));
      return {};
    }
    case Type::Kind::array: {
      const auto* v = std::get_if<Value::List>(&s);
      if (!v || (type.length && v->size() != *type.length)) return mismatch(type);
      // Just T[] carries a count word. It precedes the element head and is not included in element
      // offsets, which is why decoding starts the sequence at pos + kWord.
      if (!type.length) append_size(out, v->size());
      const Type& element = type.components.front();
      return encode_sequence(
          v->size(), [&](std::size_t) -> const Type& { return element; }, *v, out);
    }
    case Type::Kind::tuple: {
      const auto* v = std::get_if<Value::List>(&s);
      if (!v || v->size() != type.components.size()) return mismatch(type);
      return encode_sequence(
          v->size(), [&](std::size_t i) -> const Type& { return type.components[i]; }, *v, out);
    }
  }
  return mismatch(type);
}

// ---- decoding -----------------------------------------------------------------

class Decoder {
 public:
  // The budget equals the input size: an encoding without overlap reads no byte twice and so stays
  // within it.
  explicit Decoder(ByteView data) : data_(data), budget_(data.size()) {}

  // Mirrors encode_sequence: walks the head at base and follows offsets relative to base. Base
  // must not exceed the data size, or the subtractions below would wrap; callers pass 0 or a
  // position already checked.
  template <class TypeAt>
  Result<Value::List> decode_sequence(std::size_t count, TypeAt type_at, std::size_t base) {
    std::size_t head_size = 0;
    // Saturation keeps an absurd total at the maximum, so the comparison below rejects it instead
    // of seeing a small wrapped sum.
    for (std::size_t i = 0; i < count; ++i) head_size = saturating_add(head_size, type_at(i).head_size());
    if (head_size > data_.size() - base) {
      return error(fmt::format("{} bytes of head at offset {} exceed the data", head_size, base));
    }
    Value::List values;
    values.reserve(count);  // bounded: each value takes at least one word of the head
    std::size_t head_pos = base;
    for (std::size_t i = 0; i < count; ++i) {
      const Type& t = type_at(i);
      if (t.is_dynamic()) {
        TRY(std::size_t offset, read_size(head_pos));
        // With a 64-byte head, offset 32 would make the second head entry double as a value; the
        // first usable offset is 64.
        if (offset < head_size) {
          return error(fmt::format("offset {} at {} points into its own head", offset, head_pos));
        }
        // Checked before base + offset is formed, so that sum cannot overflow.
        if (offset > data_.size() - base) {
          return error(fmt::format("offset {} at {} points outside the data", offset, head_pos));
        }
        TRY(Value v, decode_value(t, base + offset));
        values.push_back(std::move(v));
      } else {
        TRY(Value v, decode_value(t, head_pos));
        values.push_back(std::move(v));
      }
      // Advances by one word for a dynamic type but by the full inline size for a static one, such
      // as 64 for address[2].
      head_pos += t.head_size();
    }
    return values;
  }

  // The furthest end of anything read, not a sum, so gaps between values do not show in it.
  // Meaningful after decode_sequence has succeeded.
  std::size_t extent() const { return max_end_; }

 private:
  // For a static type pos is the place in the head; for a dynamic one it is where the offset led.
  // Results own their bytes, so they may outlive the input.
  Result<Value> decode_value(const Type& type, std::size_t pos) {
    switch (type.kind) {
      case Type::Kind::uint: {
        TRY(ByteView w, read_word(pos));
        U256 v = from_big_endian(w);
        if (type.size < 256 && (v >> type.size) != 0) {
          return error(fmt::format("value at {} does not fit uint{}", pos, type.size));
        }
        return Value(std::move(v));
      }
      case Type::Kind::address: {
        TRY(ByteView w, read_word(pos));
        if (!std::all_of(w.begin(), w.begin() + 12, [](std::uint8_t b) { return b == 0; })) {
          return error(fmt::format("address at {} has non-zero upper bytes", pos));
        }
        Address a{};
        std::copy(w.begin() + 12, w.end(), a.begin());
        return Value(a);
      }
      case Type::Kind::boolean: {
        TRY(ByteView w, read_word(pos));
        const U256 v = from_big_endian(w);
        if (v > 1) return error(fmt::format("bool at {} is neither 0 nor 1", pos));
        return Value::boolean(v == 1);
      }
      case Type::Kind::fixed_bytes: {
        TRY(ByteView w, read_word(pos));
        // Fixed bytes are left-aligned, so the padding to check is at the end: for bytes4, bytes 4
        // to 31 of the word.
        if (!std::all_of(w.begin() + type.size, w.end(), [](std::uint8_t b) { return b == 0; })) {
          return error(fmt::format("bytes{} at {} has non-zero padding", type.size, pos));
        }
        return Value(Bytes(w.begin(), w.begin() + type.size));
      }
      case Type::Kind::bytes:
      case Type::Kind::string: {
        TRY(ByteView content, read_length_prefixed(pos));
        if (type.kind == Type::Kind::bytes) return Value(Bytes(content.begin(), content.end()));
        return Value(to_string(content));
      }
      case Type::Kind::array: {
        const Type& element = type.components.front();
        auto element_at = [&](std::size_t) -> const Type& { return element; };
        if (type.length) {
          TRY(auto list, decode_sequence(*type.length, element_at, pos));
          return Value(std::move(list));
        }
        TRY(std::size_t count, read_size(pos));
        // Cannot wrap, since read_size has just proved that a full word exists at pos.
        const std::size_t available = data_.size() - pos - kWord;
        // The minimum of one word avoids dividing by zero for an element with an empty head, such
        // as a tuple without members. With 320 bytes left, uint256[] may claim 10 elements and
        // address[2][] 5.
        const std::size_t element_head = std::max(element.head_size(), kWord);
        if (count > available / element_head) {
          return error(
              fmt::format("array at {} claims {} elements, more than its {} bytes can hold", pos, count, available));
        }
        TRY(auto list, decode_sequence(count, element_at, pos + kWord));
        return Value(std::move(list));
      }
      case Type::Kind::tuple: {
        TRY(auto list,
            decode_sequence(
                type.components.size(), [&](std::size_t i) -> const Type& { return type.components[i]; }, pos));
        return Value(std::move(list));
      }
    }
    return error("unknown type");
  }

  Result<ByteView> read_word(std::size_t pos) {
    // Tests pos first so that the subtraction cannot wrap, and avoids pos + kWord, which could.
    if (pos > data_.size() || data_.size() - pos < kWord) {
      return error(fmt::format("data too short: need a word at offset {}, have {} bytes", pos, data_.size()));
    }
    // Charged on every read, even of the same word, so many offsets leading to one large value
    // soon use up the budget.
    TRY_VOID(charge(kWord));
    max_end_ = std::max(max_end_, pos + kWord);
    return data_.subspan(pos, kWord);
  }

  // A word holding a size or offset, which must fit the data to mean anything.
  Result<std::size_t> read_size(std::size_t pos) {
    TRY(ByteView w, read_word(pos));
    const U256 v = from_big_endian(w);
    // Compared as a 256-bit number before narrowing; converting first could lose high bits and
    // turn a huge value into a plausible one.
    if (v > data_.size()) return error(fmt::format("length or offset at {} exceeds the data", pos));
    return v.convert_to<std::size_t>();
  }

  Result<ByteView> read_length_prefixed(std::size_t pos) {
    TRY(std::size_t length, read_size(pos));
    const std::size_t start = pos + kWord;
    if (length > data_.size() - start) {
      return error(fmt::format("length {} at {} exceeds the data", length, pos));
    }
    // Charges the content but not its padding, which is not read. The length word was charged by
    // read_word.
    TRY_VOID(charge(length));
    max_end_ = std::max(max_end_, start + length);
    return data_.subspan(start, length);
  }

  Status charge(std::size_t n) {
    if (n > budget_) return error("offsets overlap: the data decodes to more than its own size");
    budget_ -= n;
    return {};
  }

  static tl::unexpected<Report> error(std::string message) { return fail("invalid ABI data: " + message); }

  ByteView data_;
  std::size_t budget_;
  std::size_t max_end_ = 0;
};

}  // namespace

// These factories do not check their arguments; parse_elementary checks the ranges before calling
// them.
Type Type::uint(unsigned bits) { return Type{Kind::uint, bits, std::nullopt, {}}; }
Type Type::address() { return Type{Kind::address, 0, std::nullopt, {}}; }
Type Type::boolean() { return Type{Kind::boolean, 0, std::nullopt, {}}; }
Type Type::fixed_bytes(unsigned n) { return Type{Kind::fixed_bytes, n, std::nullopt, {}}; }
Type Type::bytes() { return Type{Kind::bytes, 0, std::nullopt, {}}; }
Type Type::string() { return Type{Kind::string, 0, std::nullopt, {}}; }
Type Type::array(Type element) { return Type{Kind::array, 0, std::nullopt, {std::move(element)}}; }
// Shares Kind::array with T[]; the presence of length is the one thing that tells them apart.
Type Type::fixed_array(Type element, std::size_t length) { return Type{Kind::array, 0, length, {std::move(element)}}; }
Type Type::tuple(std::vector<Type> members) { return Type{Kind::tuple, 0, std::nullopt, std::move(members)}; }

// A fixed array or tuple is dynamic as soon as something inside it is: string[2] is dynamic,
// uint8[2] is not.
bool Type::is_dynamic() const {
  switch (kind) {
    case Kind::bytes:
    case Kind::string: return true;
    case Kind::array: return !length || components.front().is_dynamic();
    case Kind::tuple:
      return std::any_of(components.begin(), components.end(), [](const Type& t) { return t.is_dynamic(); });
    default: return false;
  }
}

std::size_t Type::head_size() const {
  // Has to come first: it also catches T[], so length is set when the next line reads it. Thus
  // string[3] takes 32 bytes and (uint256,address)[3] takes 3 * 64 = 192.
  if (is_dynamic()) return kWord;
  if (kind == Kind::array) return saturating_mul(*length, components.front().head_size());
  if (kind == Kind::tuple) {
    std::size_t total = 0;
    for (const auto& t : components) total = saturating_add(total, t.head_size());
    return total;
  }
  return kWord;
}

// Sizes are spelled out even if the source text left them off, so "uint" comes back as "uint256".
// Selectors depend on this exact text.
std::string Type::canonical() const {
  switch (kind) {
    case Kind::uint: return fmt::format("uint{}", size);
    case Kind::address: return "address";
    case Kind::boolean: return "bool";
    case Kind::fixed_bytes: return fmt::format("bytes{}", size);
    case Kind::bytes: return "bytes";
    case Kind::string: return "string";
    case Kind::array:
      return length ? fmt::format("{}[{}]", components.front().canonical(), *length)
                    : components.front().canonical() + "[]";
    case Kind::tuple: {
      std::string out = "(";
      for (std::size_t i = 0; i < components.size(); ++i) {
        if (i) out += ',';
        out += components[i].canonical();
      }
      return out + ")";
    }
  }
  return {};
}

Result<Type> parse_type(std::string_view text) { return TypeParser(text).parse_whole(); }

Result<Bytes> encode_params(std::span<const Type> types, std::span<const Value> values) {
  // encode_sequence indexes values by the type count without a check of its own, so the counts
  // must match here.
  if (types.size() != values.size()) {
    return fail(fmt::format("{} values given for {} ABI parameters", values.size(), types.size()));
  }
  Bytes out;
  TRY_VOID(encode_sequence(
      types.size(), [&](std::size_t i) -> const Type& { return types[i]; }, values, out));
  return out;
}

Result<std::vector<Value>> decode_params(std::span<const Type> types, ByteView data, Trailing trailing) {
  Decoder decoder(data);
  TRY(auto values, decoder.decode_sequence(
                       types.size(), [&](std::size_t i) -> const Type& { return types[i]; }, 0));
  if (trailing == Trailing::refuse) {
    // Rounds up because the padding of a last bytes or string is not part of the extent: content
    // ending at 67 counts as 96 used bytes, and one more byte is trailing.
    const std::size_t used = (decoder.extent() + kWord - 1) / kWord * kWord;
    if (data.size() > used) {
      return fail(fmt::format("invalid ABI data: {} trailing bytes after the encoded values", data.size() - used));
    }
  }
  return values;
}

Result<std::vector<Value>> decode_return(std::span<const Type> outputs, ByteView data) {
  auto values = decode_params(outputs, data, Trailing::allow);
  if (values) return values;
  // Looked at after decoding has failed, because empty data is a valid result for a function
  // without outputs.
  if (data.empty()) {
    return fail(Report("contract call returned no data", std::make_shared<DecodeErrorDetail>(true)));
  }
  return fail(std::move(values).error().context("failed to decode contract return data",
                                                std::make_shared<DecodeErrorDetail>(false)));
}

// Hashes the text as given, without normalising it: "f(uint)" and "f(uint256)" give different
// selectors here, though Function::selector maps both to the latter.
Selector selector(std::string_view signature) {
  const Hash32 h = crypto::keccak256(signature);
  return {h[0], h[1], h[2], h[3]};
}

std::string Function::signature() const {
  std::string out = name + "(";
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    if (i) out += ',';
    out += inputs[i].canonical();
  }
  return out + ")";
}

// The qualifier is needed because the member's own name hides the free function.
Selector Function::selector() const { return abi::selector(signature()); }

Result<Function> parse_function(std::string_view signature) {
  const auto open = signature.find('(');
  // The second test refuses an empty name, as in "(uint256)".
  if (open == std::string_view::npos || open == 0) {
    return fail(fmt::format("invalid function signature {:?}", signature));
  }
  for (char c : signature.substr(0, open)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '$') {
      return fail(fmt::format("invalid function signature {:?}", signature));
    }
  }
  // The parser sees the text from the parenthesis on, so positions in its errors count from there.
  TypeParser parser(signature.substr(open));
  TRY(auto inputs, parser.parse_list(0));
  // parse_list stops after the closing parenthesis, so text behind it, such as a return list, is
  // refused here.
  if (parser.pos() != signature.size() - open) {
    return fail(fmt::format("invalid function signature {:?}", signature));
  }
  return Function{std::string(signature.substr(0, open)), std::move(inputs)};
}

Result<Bytes> encode_call(const Selector& sel, std::span<const Type> types, std::span<const Value> args) {
  // Encoded apart from the selector so that offsets count from the first parameter byte, not from
  // the start of the call data.
  TRY(Bytes params, encode_params(types, args));
  Bytes out(sel.begin(), sel.end());
  out.insert(out.end(), params.begin(), params.end());
  return out;
}

Result<Bytes> encode_call(std::string_view signature, std::span<const Value> args) {
  TRY(Function f, parse_function(signature));
  return encode_call(f.selector(), f.inputs, args);
}

namespace {
// Built once on first use. The order fixes the indexes in decode_offchain_lookup and the argument
// order in encode_offchain_lookup, so the three must change together.
const std::vector<Type>& offchain_lookup_types() {
  static const std::vector<Type> types = {Type::address(), Type::array(Type::string()), Type::bytes(),
                                          Type::fixed_bytes(4), Type::bytes()};
  return types;
}
}  // namespace

Result<OffchainLookup> decode_offchain_lookup(ByteView revert_data) {
  // The size test comes first because the comparison reads four bytes from the data.
  if (revert_data.size() < 4 ||
      !std::equal(kOffchainLookupSelector.begin(), kOffchainLookupSelector.end(), revert_data.begin())) {
    return fail("revert data is not an OffchainLookup error");
  }
  auto values = decode_params(offchain_lookup_types(), revert_data.subspan(4), Trailing::allow);
  if (!values) return fail(std::move(values).error().context("invalid OffchainLookup revert data"));
  OffchainLookup out;
  // The accessors throw on a wrong alternative, but a successful decode has already given each
  // value the kind named in the type list.
  out.sender = (*values)[0].as_address();
  for (const auto& url : (*values)[1].as_list()) out.urls.push_back(url.as_string());
  out.call_data = (*values)[2].as_bytes();
  // Copies exactly four bytes, which the bytes4 type guarantees are there.
  std::copy_n((*values)[3].as_bytes().begin(), 4, out.callback_function.begin());
  out.extra_data = (*values)[4].as_bytes();
  return out;
}

Bytes encode_offchain_lookup(const OffchainLookup& lookup) {
  Value::List urls(lookup.urls.begin(), lookup.urls.end());
  const Value args[] = {lookup.sender, std::move(urls), lookup.call_data, Value::fixed(lookup.callback_function),
                        lookup.extra_data};
  // Dereferenced without a check: the arguments match the type list in count, kind and the
  // four-byte size, so no mismatch can arise. A change to either list must keep that true.
  return *encode_call(kOffchainLookupSelector, offchain_lookup_types(), args);
}

}  // namespace tarvion::eth::abi
