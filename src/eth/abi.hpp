#pragma once
// Solidity contract ABI: types, values, the head/tail encoding of parameter lists,
// function selectors and the EIP-3668 OffchainLookup revert.
//
// The decoder treats its input as hostile: every offset and length is checked against
// the data before anything is allocated, offsets may not point back into the head that
// holds them, and the words of the data may be read once in all, so an encoding whose
// offsets overlap cannot expand into more values than its own size.

#include "eth/bytes.hpp"
#include "eth/u256.hpp"
#include "platform/report.hpp"

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarvion::eth::abi {

/// An ABI type. Signed integers and fixed-point numbers are not supported.
struct Type {
  enum class Kind { uint, address, boolean, fixed_bytes, bytes, string, array, tuple };

  Kind kind = Kind::uint;
  unsigned size = 256;                // uint: bits (8..256); fixed_bytes: bytes (1..32)
  std::optional<std::size_t> length;  // array: T[k] has k, T[] has none
  std::vector<Type> components;       // tuple: its members; array: the one element type

  static Type uint(unsigned bits = 256);
  static Type address();
  static Type boolean();
  static Type fixed_bytes(unsigned n);
  static Type bytes();
  static Type string();
  static Type array(Type element);
  static Type fixed_array(Type element, std::size_t length);
  static Type tuple(std::vector<Type> members);

  bool is_dynamic() const;
  /// Bytes this type takes in the head of its enclosing tuple (32 for a dynamic type);
  /// saturates instead of overflowing for absurd fixed-array lengths.
  std::size_t head_size() const;
  /// Canonical spelling, as used in signatures: "uint256", "bytes4", "(string,string)[]".
  std::string canonical() const;

  friend bool operator==(const Type&, const Type&) = default;
};

/// Reads a type: "uint16", "uint" (= uint256), "bytes32", "string[]", "(string,string)[]",
/// "address[2]". Nesting deeper than 32 levels is refused.
Result<Type> parse_type(std::string_view text);

/// A value of an ABI type. uint: U256; bool; address; bytes and bytesN: Bytes;
/// string: std::string (the raw bytes, not checked to be UTF-8); arrays and tuples: List.
class Value {
 public:
  using List = std::vector<Value>;
  using Storage = std::variant<U256, bool, Address, Bytes, std::string, List>;

  Value(U256 v) : v_(std::move(v)) {}
  Value(int v) : v_(U256(v)) {}
  Value(std::uint64_t v) : v_(U256(v)) {}
  Value(Address v) : v_(v) {}
  Value(Bytes v) : v_(std::move(v)) {}
  Value(std::string v) : v_(std::move(v)) {}
  Value(const char* v) : v_(std::string(v)) {}
  Value(List v) : v_(std::move(v)) {}
  Value(bool) = delete;  // use Value::boolean: a bool must not turn into a uint
  static Value boolean(bool b) { return Value(Storage(b)); }
  template <std::size_t N>
  static Value fixed(const std::array<std::uint8_t, N>& b) {
    return Value(Bytes(b.begin(), b.end()));
  }

  const Storage& storage() const { return v_; }
  // Accessors for a value of a known type (throws std::bad_variant_access otherwise).
  const U256& as_uint() const { return std::get<U256>(v_); }
  bool as_bool() const { return std::get<bool>(v_); }
  const Address& as_address() const { return std::get<Address>(v_); }
  const Bytes& as_bytes() const { return std::get<Bytes>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  const List& as_list() const { return std::get<List>(v_); }

  friend bool operator==(const Value&, const Value&) = default;

 private:
  explicit Value(Storage v) : v_(std::move(v)) {}
  Storage v_;
};

/// The ABI encoding of a parameter list (a tuple's head and tail). Fails when a value
/// does not fit its type (wrong kind, uint too large, bytesN of another length,
/// fixed array or tuple of another length).
Result<Bytes> encode_params(std::span<const Type> types, std::span<const Value> values);

enum class Trailing {
  refuse,  // bytes after the last value are an error
  allow,   // ignored, as Solidity's own decoder does for return data
};

/// Decodes a parameter list. Static values must be canonical, as Solidity checks them:
/// a uintN in range, an address with a zero upper part, a bool 0 or 1, a bytesN
/// zero-padded. (Read a value leniently by decoding it as uint256.)
Result<std::vector<Value>> decode_params(std::span<const Type> types, ByteView data,
                                         Trailing trailing = Trailing::refuse);

/// Detail of a failed return-data decode: `empty_return` is true when the call returned
/// no bytes at all (the address has no code, or the function returned nothing).
struct DecodeErrorDetail final : ReportDetail {
  explicit DecodeErrorDetail(bool empty) : empty_return(empty) {}
  bool empty_return;
};

/// Decodes a contract's return data by the function's declared return types, ignoring
/// trailing bytes. Failures carry a DecodeErrorDetail; for empty data the message is
/// "contract call returned no data", else "failed to decode contract return data" over
/// the decoder's reason.
Result<std::vector<Value>> decode_return(std::span<const Type> outputs, ByteView data);

/// First four bytes of keccak256 of a canonical signature such as "resolve(bytes,bytes)".
Selector selector(std::string_view signature);

/// A function signature "name(type,...)" read into its name and parameter types.
struct Function {
  std::string name;
  std::vector<Type> inputs;
  /// "name(canonical types)".
  std::string signature() const;
  Selector selector() const;
};
Result<Function> parse_function(std::string_view signature);

/// Call data: the selector, then the parameters' encoding.
Result<Bytes> encode_call(const Selector& selector, std::span<const Type> types, std::span<const Value> args);
/// Call data for a signature such as "contenthash(bytes32)".
Result<Bytes> encode_call(std::string_view signature, std::span<const Value> args);

/// The EIP-3668 revert `OffchainLookup(address,string[],bytes,bytes4,bytes)`.
inline constexpr Selector kOffchainLookupSelector = {0x55, 0x6f, 0x18, 0x30};
struct OffchainLookup {
  Address sender{};
  std::vector<std::string> urls;
  Bytes call_data;
  Selector callback_function{};
  Bytes extra_data;
  friend bool operator==(const OffchainLookup&, const OffchainLookup&) = default;
};
/// Revert data that starts with the OffchainLookup selector and continues with a valid
/// encoding of its five parameters (trailing bytes are ignored).
Result<OffchainLookup> decode_offchain_lookup(ByteView revert_data);
/// The revert data of an OffchainLookup (selector and parameters).
Bytes encode_offchain_lookup(const OffchainLookup& lookup);

}  // namespace tarvion::eth::abi
