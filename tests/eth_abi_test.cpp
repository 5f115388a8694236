// ABI encoding against the Solidity documentation's examples, and the decoder against
// hostile encodings.
#include "eth/abi.hpp"
#include "support/hex.hpp"

#include <gtest/gtest.h>

namespace eth = tarvion::eth;
using tarvion::eth::abi::Type;
using tarvion::eth::abi::Value;
using tarvion::test::hex_bytes;
using tarvion::test::hex_of;

namespace {

// Parses a parameter list as one tuple and returns its members, because encode_params and
// decode_params take the parameters separately. A misspelt type throws, so it cannot pass for an
// expected refusal.
std::vector<Type> types_of(std::string_view tuple) {
  auto t = eth::abi::parse_type(tuple);
  if (!t) throw std::runtime_error(t.error().message());
  return t->components;
}

// The same list value stands for arrays and for tuples. The type given alongside it decides which
// layout is used.
Value list(std::vector<Value> v) { return Value(Value::List(std::move(v))); }
// A plain string literal becomes a string value, and the encoder does not accept one kind for the
// other, so bytes arguments have to go through this helper.
Value bytes_of(std::string_view s) { return Value(eth::to_bytes(s)); }
// Pads on the left to 64 digits, which is one 32-byte word, so word("45") is the number 69. At
// most 64 digits may be passed, since the unsigned subtraction would wrap beyond that.
eth::Bytes word(std::string_view hex_digits) {
  return hex_bytes(std::string(64 - hex_digits.size(), '0') + std::string(hex_digits));
}
eth::Bytes cat(std::initializer_list<eth::Bytes> parts) {
  eth::Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace

// The head size is what a type occupies in the head of its tuple. Dynamic types take one word for
// an offset, while static ones are stored in place: (uint8,bool)[2] takes 2 * 2 * 32 = 128 bytes.
// string[2] has a fixed count but is still dynamic because its elements are.
TEST(AbiType, ParsesAndSpellsCanonically) {
  struct Case {
    const char* text;
    const char* canonical;
    bool dynamic;
    std::size_t head;
  };
  const Case cases[] = {
      {"uint", "uint256", false, 32},
      {"uint16", "uint16", false, 32},
      {"bytes32", "bytes32", false, 32},
      {"bytes", "bytes", true, 32},
      {"string[]", "string[]", true, 32},
      {"(string,string)[]", "(string,string)[]", true, 32},
      {"address[3]", "address[3]", false, 96},
      {"(uint8,bool)[2]", "(uint8,bool)[2]", false, 128},
      {"(bytes32,(address,bool))", "(bytes32,(address,bool))", false, 96},
      {"string[2]", "string[2]", true, 32},
  };
  for (const auto& c : cases) {
    auto t = eth::abi::parse_type(c.text);
    ASSERT_TRUE(t) << c.text << ": " << t.error().message();
    EXPECT_EQ(t->canonical(), c.canonical);
    EXPECT_EQ(t->is_dynamic(), c.dynamic) << c.text;
    EXPECT_EQ(t->head_size(), c.head) << c.text;
  }
  // Integer widths go in steps of 8 up to 256, and fixed bytes run from 1 to 32. The parser is
  // strict about spelling as well: a leading zero in a count, a trailing space and an empty tuple
  // are all refused. Signed integers are not supported.
  for (const char* bad : {"uint7", "uint264", "bytes0", "bytes33", "int256", "()", "uint256[0]", "(uint256", "uint256[",
                          "string[01]", "tuple", "", "uint256 ", "(,)"}) {
    EXPECT_FALSE(eth::abi::parse_type(bad)) << bad;
  }
  // The parentheses balance and the inner type is valid, so it is the nesting of 40 levels that
  // gets this refused.
  EXPECT_FALSE(eth::abi::parse_type(std::string(40, '(') + "uint256" + std::string(40, ')')));
}

// The examples of the Solidity ABI documentation ("Examples" and "Use of Dynamic Types").
TEST(AbiEncode, SolidityDocumentationExamples) {
  {
    const Value args[] = {69, Value::boolean(true)};
    EXPECT_EQ(hex_of(*eth::abi::encode_call("baz(uint32,bool)", args)),
              "cdcd77c0" + hex_of(word("45")) + hex_of(word("1")));
  }
  {
    // The head has three words, so the tail starts at 0x60. The bytes value takes a length word
    // and one padded word there, which puts the array at 0x60 + 0x40 = 0xa0.
    const Value args[] = {bytes_of("dave"), Value::boolean(true), list({1, 2, 3})};
    EXPECT_EQ(hex_of(*eth::abi::encode_call("sam(bytes,bool,uint256[])", args)),
              "a5643bf2" + hex_of(cat({word("60"), word("1"), word("a0"), word("4"),
                                       hex_bytes("6461766500000000000000000000000000000000000000000000000000000000"),
                                       word("3"), word("1"), word("2"), word("3")})));
  }
  {
    // Four head words put the array at 0x80. It takes a count and two elements, 0x60 bytes, so the
    // last value starts at 0xe0. The bytes10 value sits in the head itself, padded on the right.
    const Value args[] = {0x123, list({0x456, 0x789}), bytes_of("1234567890"), bytes_of("Hello, world!")};
    EXPECT_EQ(
        hex_of(*eth::abi::encode_call("f(uint256,uint32[],bytes10,bytes)", args)),
        "8be65246" + hex_of(cat({word("123"), word("80"),
                                 hex_bytes("3132333435363738393000000000000000000000000000000000000000000000"),
                                 word("e0"), word("2"), word("456"), word("789"), word("d"),
                                 hex_bytes("48656c6c6f2c20776f726c642100000000000000000000000000000000000000")})));
  }
  {
    // Offsets inside an array count from just after its count word. The two inner offsets take
    // 0x40 bytes and [1, 2] takes 0x60, so [3] is at 0xa0. The whole first argument is eight
    // words, 0x100 bytes, which puts the string array at 0x40 + 0x100 = 0x140.
    const Value args[] = {list({list({1, 2}), list({3})}), list({"one", "two", "three"})};
    EXPECT_EQ(hex_of(*eth::abi::encode_call("g(uint256[][],string[])", args)),
              "2289b18c" + hex_of(cat({word("40"), word("140"),
                                       word("2"),  word("40"),
                                       word("a0"), word("2"),
                                       word("1"),  word("2"),
                                       word("1"),  word("3"),
                                       word("3"),  word("60"),
                                       word("a0"), word("e0"),
                                       word("3"),  hex_bytes("6f6e65" + std::string(58, '0')),
                                       word("3"),  hex_bytes("74776f" + std::string(58, '0')),
                                       word("5"),  hex_bytes("7468726565" + std::string(54, '0'))})));
  }
}

TEST(AbiEncode, RefusesValuesThatDoNotFitTheirType) {
  // 256 is the first value that does not fit, and 255 below is the last one that does.
  EXPECT_FALSE(eth::abi::encode_params(types_of("(uint8)"), std::vector<Value>{256}));
  EXPECT_TRUE(eth::abi::encode_params(types_of("(uint8)"), std::vector<Value>{255}));
  // Fixed bytes must have exactly the length of the type. Three bytes for a bytes4 are refused and
  // not padded.
  EXPECT_FALSE(eth::abi::encode_params(types_of("(bytes4)"), std::vector<Value>{bytes_of("abc")}));
  EXPECT_FALSE(eth::abi::encode_params(types_of("(string)"), std::vector<Value>{bytes_of("abc")}));
  // The number of values must match the type at every level: array elements, tuple members and the
  // parameters themselves.
  EXPECT_FALSE(eth::abi::encode_params(types_of("(uint256[2])"), std::vector<Value>{list({1})}));
  EXPECT_FALSE(eth::abi::encode_params(types_of("((string,string))"), std::vector<Value>{list({"a"})}));
  EXPECT_FALSE(eth::abi::encode_params(types_of("(uint256,bool)"), std::vector<Value>{1}));
}

TEST(AbiDecode, RoundTripsTheShapesTheSystemUses) {
  eth::Address a{};
  // The bytes run from 0xa0 to 0xb3, all different, so an address that comes back shifted or
  // reversed would not compare equal.
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<std::uint8_t>(0xA0 + i);
  struct Case {
    const char* types;
    std::vector<Value> values;
  };
  // The sizes sit at the edges: zero bytes, 33 bytes that need a second word, empty arrays and an
  // empty inner array. The 0xff inside the html string is not valid UTF-8 and must survive
  // unchanged. The foo and eth literals are split because the letters f and e would otherwise
  // extend the hex escape.
  const std::vector<Case> cases = {
      {"(bytes32)", {Value(eth::Bytes(32, 0x5a))}},
      {"(bytes4)", {Value::fixed(eth::Selector{0x90, 0x61, 0xb9, 0x23})}},
      {"(address)", {a}},
      {"(bool)", {Value::boolean(false)}},
      {"(bytes)", {Value(eth::Bytes{})}},
      {"(bytes)", {Value(eth::Bytes(33, 0xee))}},
      {"(bytes,bytes)",
       {bytes_of("\x03"
                 "foo\x03"
                 "eth"),
        Value(eth::Bytes(36, 1))}},
      {"(uint16,string,(string,string)[])",
       {200, "<html>\xff</html>", list({list({"content-type", "text/html"}), list({"x-a", ""})})}},
      {"(string[],(string,string)[])", {list({}), list({})}},
      {"(string[],(string,string)[])", {list({"a", "", "c/d"}), list({list({"k", "v"})})}},
      {"(uint256[][],string[2])", {list({list({}), list({7})}), list({"x", "y"})}},
      {"((uint8,address)[2],bytes)", {list({list({1, a}), list({2, a})}), Value(eth::Bytes{9})}},
  };
  for (const auto& c : cases) {
    const auto types = types_of(c.types);
    auto encoded = eth::abi::encode_params(types, c.values);
    ASSERT_TRUE(encoded) << c.types << ": " << encoded.error().message();
    auto decoded = eth::abi::decode_params(types, *encoded);
    ASSERT_TRUE(decoded) << c.types << ": " << decoded.error().message();
    EXPECT_EQ(*decoded, c.values) << c.types;
  }
}

TEST(AbiDecode, RefusesHostileLengthsOffsetsAndValues) {
  const auto bytes_t = types_of("(bytes)");
  const auto strings_t = types_of("(string[])");
  const auto pairs_t = types_of("((string,string)[])");
  const auto nested_t = types_of("(uint256[][])");
  struct Case {
    const char* name;
    std::vector<Type> types;
    eth::Bytes data;
  };
  // A length of 2^64 would become 0 if cut to 64 bits and look like a valid empty value. Other
  // rows miss by little: length 0x21 asks for 33 bytes where 32 follow, and 0x10000 is one more
  // than a uint16 holds. Padding must be zero as well, for addresses and for fixed bytes.
  const std::vector<Case> cases = {
      {"empty data", bytes_t, {}},
      {"offset beyond the data", bytes_t, cat({word("1000"), word("0")})},
      {"offset of 2^255", bytes_t, cat({word("8" + std::string(63, '0')), word("0")})},
      {"offset into its own head", bytes_t, cat({word("0"), word("0")})},
      {"bytes length 2^64", bytes_t, cat({word("20"), word("10000000000000000")})},
      {"bytes length 2^256-1", bytes_t, cat({word("20"), word(std::string(64, 'f'))})},
      {"bytes longer than the data", bytes_t, cat({word("20"), word("21"), word("0")})},
      {"string[] claiming 2^64 elements", strings_t, cat({word("20"), word("10000000000000000")})},
      {"string[] claiming more elements than fit", strings_t, cat({word("20"), word("3"), word("0"), word("0")})},
      {"tuple[] claiming 2^32 elements", pairs_t, cat({word("20"), word("100000000")})},
      {"nested array count 2^40", nested_t, cat({word("20"), word("1"), word("20"), word("10000000000")})},
      {"string element offset outside", strings_t, cat({word("20"), word("1"), word("ffff")})},
      {"cut-short head", types_of("(uint256,uint256)"), word("1")},
      {"uint16 out of range", types_of("(uint16)"), word("10000")},
      {"address with dirty upper bytes", types_of("(address)"), word("1" + std::string(40, '0'))},
      {"bool of 2", types_of("(bool)"), word("2")},
      {"bytes4 with dirty padding", types_of("(bytes4)"), hex_bytes("01020304" + std::string(55, '0') + "1")},
  };
  for (const auto& c : cases) {
    // Trailing bytes are allowed so that a row is refused for the flaw it names and not for
    // leftover data.
    auto r = eth::abi::decode_params(c.types, c.data, eth::abi::Trailing::allow);
    EXPECT_FALSE(r) << c.name;
  }
}

TEST(AbiDecode, OverlappingOffsetsCannotAmplifyTheData) {
  // 1000 elements of bytes[] all pointing at one 8 KiB tail would decode to 8 MB.
  const std::size_t n = 1000;
  eth::Bytes data = cat({word("20"), word(fmt::format("{:x}", n))});
  // 1000 * 32 = 32000 is the first byte after the offsets, so each element points at the same
  // length word. Every offset is in range by itself, which leaves the reuse of the tail as the
  // thing to refuse.
  const std::size_t tail = n * 32;  // relative to the first element's head
  for (std::size_t i = 0; i < n; ++i) {
    const auto w = word(fmt::format("{:x}", tail));
    data.insert(data.end(), w.begin(), w.end());
  }
  const auto len = word(fmt::format("{:x}", 8192));
  data.insert(data.end(), len.begin(), len.end());
  data.resize(data.size() + 8192, 0x61);
  auto r = eth::abi::decode_params(types_of("(bytes[])"), data, eth::abi::Trailing::allow);
  ASSERT_FALSE(r);
  // The text is checked because a slip in building the data would make decoding fail too, for
  // another reason.
  EXPECT_NE(r.error().message().find("overlap"), std::string::npos) << r.error().message();
}

TEST(AbiDecode, TrailingBytesAreRefusedUnlessAllowed) {
  const auto types = types_of("(bytes)");
  // The encoding is three words: offset, length and the padded abc. The resize below adds one more
  // zero word that nothing refers to.
  eth::Bytes data = *eth::abi::encode_params(types, std::vector<Value>{bytes_of("abc")});
  EXPECT_TRUE(eth::abi::decode_params(types, data));
  data.resize(data.size() + 32, 0);
  EXPECT_FALSE(eth::abi::decode_params(types, data));
  EXPECT_TRUE(eth::abi::decode_params(types, data, eth::abi::Trailing::allow));
  // An unpadded final bytes value is not "trailing".
  eth::Bytes unpadded = cat({word("20"), word("3"), hex_bytes("616263")});
  EXPECT_EQ(eth::abi::decode_params(types, unpadded)->at(0).as_bytes(), eth::to_bytes("abc"));
}

TEST(AbiDecode, ReturnDataErrorsTellAnEmptyReturnApart) {
  const auto bool_t = types_of("(bool)");
  // An empty return has its own message and a flag in the error detail, so callers can test for it
  // without comparing text.
  auto empty = eth::abi::decode_return(bool_t, {});
  ASSERT_FALSE(empty);
  ASSERT_NE(empty.error().find<eth::abi::DecodeErrorDetail>(), nullptr);
  EXPECT_TRUE(empty.error().find<eth::abi::DecodeErrorDetail>()->empty_return);
  EXPECT_EQ(empty.error().message(), "contract call returned no data");

  // 31 bytes is one short of the word a bool needs. That is a decoding failure, and the flag must
  // stay false.
  const eth::Bytes short_data(31, 0);
  auto bad = eth::abi::decode_return(bool_t, short_data);
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().find<eth::abi::DecodeErrorDetail>()->empty_return);
  EXPECT_EQ(bad.error().message(), "failed to decode contract return data");

  // decode_return accepts the extra word after the bool, whereas decode_params refuses one by
  // default.
  const eth::Bytes padded = cat({word("1"), word("ff")});
  EXPECT_TRUE(eth::abi::decode_return(bool_t, padded)->at(0).as_bool());
}

TEST(OffchainLookup, RoundTripsAndRefusesOtherReverts) {
  eth::abi::OffchainLookup lookup;
  lookup.sender = *eth::parse_address("0x1234567890abcdef1234567890abcdef12345678");
  lookup.urls = {"https://gateway.example/{sender}/{data}.json", "https://other.example/"};
  // Three bytes here and 40 in extra_data are not whole words, so padding is covered both below
  // and above one word.
  lookup.call_data = eth::Bytes{0x9, 0x0, 0x61};
  lookup.callback_function = eth::Selector{0xf4, 0xd4, 0xd2, 0xf8};
  lookup.extra_data = eth::Bytes(40, 0x77);
  const eth::Bytes encoded = eth::abi::encode_offchain_lookup(lookup);
  // The first four bytes are the error's selector, and the encoded arguments follow it.
  EXPECT_EQ(hex_of(eth::Bytes(encoded.begin(), encoded.begin() + 4)), "556f1830");
  auto decoded = eth::abi::decode_offchain_lookup(encoded);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(*decoded, lookup);

  // Error(string) reverts and truncated data are not OffchainLookup.
  const eth::Bytes error_string = hex_bytes(
      "08c379a0"
      "0000000000000000000000000000000000000000000000000000000000000020"
      "0000000000000000000000000000000000000000000000000000000000000000");
  EXPECT_FALSE(eth::abi::decode_offchain_lookup(error_string));
  // 100 bytes are the selector and three words, so the data ends inside the five-word head. The
  // next line is too short even for the selector.
  EXPECT_FALSE(eth::abi::decode_offchain_lookup(eth::Bytes(encoded.begin(), encoded.begin() + 100)));
  EXPECT_FALSE(eth::abi::decode_offchain_lookup(eth::Bytes(encoded.begin(), encoded.begin() + 3)));
  // A urls array claiming 2^64 entries.
  eth::Bytes hostile = encoded;
  // The urls offset is the second head word, hence 4 + 32. It counts from the end of the selector,
  // so 4 is added again below to reach the array's count word.
  const auto urls_offset = static_cast<std::size_t>(eth::from_big_endian(eth::ByteView(hostile).subspan(4 + 32, 32)));
  const auto big = word("10000000000000000");
  // Only the count is overwritten and the size stays the same, so the refusal has to come from
  // checking the count against the data present.
  std::copy(big.begin(), big.end(), hostile.begin() + 4 + static_cast<std::ptrdiff_t>(urls_offset));
  EXPECT_FALSE(eth::abi::decode_offchain_lookup(hostile));
}
