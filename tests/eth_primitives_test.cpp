// Keccak-256, namehash, selectors, quantities and RLP against published vectors.
#include "crypto/keccak.hpp"
#include "eth/abi.hpp"
#include "eth/bytes.hpp"
#include "eth/namehash.hpp"
#include "eth/rlp.hpp"
#include "eth/u256.hpp"
#include "platform/text.hpp"
#include "support/hex.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>

namespace crypto = tarvion::crypto;
namespace eth = tarvion::eth;
namespace rlp = tarvion::eth::rlp;
namespace text = tarvion::text;
using tarvion::test::hex_bytes;
using tarvion::test::hex_of;

namespace {

// The digests below are written without "0x", so this uses the bare hex form.
std::string hash_hex(const eth::Hash32& h) { return eth::to_hex(h); }

}  // namespace

TEST(Keccak, PublishedVectors) {
  struct Case {
    std::string input;
    const char* digest;
  };
  // Ethereum's Keccak-256 pads its input differently from the standardised SHA3-256, and the two
  // give different digests even for the empty string. These vectors would catch one being used for
  // the other.
  const Case cases[] = {
      {"", "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470"},
      {"abc", "4e03657aea45a94fc7d47ba826c8d667c0d1e6e33a64a036ec44f58fa12d6c45"},
      {"The quick brown fox jumps over the lazy dog",
       "4d741b6f1eb29cb2a9b9911c82f56fa8d73b04959d3d9d222895df6c0b28aa15"},
  };
  for (const auto& c : cases) EXPECT_EQ(hash_hex(crypto::keccak256(c.input)), c.digest) << c.input;
}

TEST(Keccak, IncrementalUpdatesMatchOneShotAcrossBlockBoundaries) {
  std::string data;
  // Since 31 is odd, the bytes take all 256 values before the pattern repeats. 256 is no multiple
  // of the 136-byte block, so neighbouring blocks differ and a skipped or repeated block changes
  // the digest.
  for (int i = 0; i < 700; ++i) data += static_cast<char>(i * 31 + 7);
  // Keccak-256 absorbs 136 bytes at a time, and these lengths lie just below, at and just above
  // one and two blocks. At 135 one byte is left for the padding; at 136 the padding needs a block
  // of its own.
  for (std::size_t len : {135u, 136u, 137u, 271u, 272u, 273u, 700u}) {
    const std::string_view input(data.data(), len);
    const auto whole = crypto::keccak256(input);
    for (std::size_t split : {1u, 64u, 135u, 136u}) {
      // substr throws when it starts past the end, which split 136 would do on the 135-byte input.
      // A split equal to the length is kept, and makes the second update empty.
      if (split > len) continue;
      crypto::Keccak256 h;
      h.update(input.substr(0, split)).update(input.substr(split));
      EXPECT_EQ(h.finish(), whole) << len << " split at " << split;
    }
  }
}

TEST(Namehash, Eip137VectorsAndRules) {
  // The empty name is 32 zero bytes. It is the value from which the hash of a longer name is
  // built, label by label from the right.
  EXPECT_EQ(hash_hex(eth::namehash("")), std::string(64, '0'));
  EXPECT_EQ(hash_hex(eth::namehash("eth")), "93cdeb708b7545dc668eb9280176169d1c33cfd8ed6f04690a0bcc88a93fc4ae");
  EXPECT_EQ(hash_hex(eth::namehash("foo.eth")), "de9b09fd7c5f901e23a3f19fecc54828e9c848539801e86591bd9801b019f84f");
  EXPECT_EQ(hash_hex(eth::namehash("wei")), "a82820059d5df798546bcc2985157a77c3eef25eba9ba01899927333efacbd6f");
  // Labels are hashed as given: no case folding.
  EXPECT_NE(eth::namehash("Foo.eth"), eth::namehash("foo.eth"));
  // U+FE0F is removed before hashing, wherever it stands.
  EXPECT_EQ(eth::namehash("foo\xEF\xB8\x8F.eth"), eth::namehash("foo.eth"));
  // The literal is broken in two because a hex escape takes as many hex digits as follow:
  // "\x8Ffoo" would read the f of "foo" as part of the escape. The "t" after the second one is no
  // hex digit, so no break is needed there.
  EXPECT_EQ(eth::namehash("\xEF\xB8\x8F"
                          "foo.e\xEF\xB8\x8Fth"),
            eth::namehash("foo.eth"));
  // An empty label is the empty byte string, not an error.
  const eth::Hash32 empty_label = eth::namehash_step(eth::namehash("b"), "");
  // The leading dot leaves an empty label to the left of "b", so one more step is taken on top of
  // the hash of "b".
  EXPECT_EQ(eth::namehash(".b"), empty_label);
  // The steps run from the right: "b", then the empty label between the dots, then "a". Dropping
  // the empty label would give the hash of "a.b".
  EXPECT_EQ(eth::namehash("a..b"), eth::namehash_step(eth::namehash_step(eth::namehash("b"), ""), "a"));
}

TEST(Selectors, FunctionsTheResolversAndSitesUse) {
  struct Case {
    const char* signature;
    const char* selector;
  };
  // A selector is the first four bytes of the Keccak-256 hash of the signature text, so a single
  // extra space would change it. The request row has an array of tuples, which makes the parser
  // handle nested types.
  const Case cases[] = {
      {"resolver(bytes32)", "0178b8bf"},
      {"contenthash(bytes32)", "bc1c58d1"},
      {"addr(bytes32)", "3b3b57de"},
      {"supportsInterface(bytes4)", "01ffc9a7"},
      {"resolve(bytes,bytes)", "9061b923"},
      {"OffchainLookup(address,string[],bytes,bytes4,bytes)", "556f1830"},
      {"resolveMode()", "dd473fae"},
      {"request(string[],(string,string)[])", "1374c460"},
      {"html()", "33c34ac3"},
      {"transfer(address,uint256)", "a9059cbb"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(eth::to_hex(eth::abi::selector(c.signature)), c.selector) << c.signature;
    auto f = eth::abi::parse_function(c.signature);
    ASSERT_TRUE(f) << c.signature << ": " << f.error().message();
    // A signature already in canonical form must come back unchanged. Otherwise a parsed function
    // would hash other text than the direct call above.
    EXPECT_EQ(f->signature(), c.signature);
  }
  // Non-canonical spellings are canonicalised before hashing.
  EXPECT_EQ(eth::to_hex(eth::abi::parse_function("transfer(address,uint)")->selector()), "a9059cbb");
}

TEST(Quantity, JsonRpcHexForms) {
  EXPECT_EQ(eth::format_quantity(eth::U256(0)), "0x0");
  EXPECT_EQ(eth::format_quantity(eth::U256(1)), "0x1");
  EXPECT_EQ(eth::format_quantity(eth::U256(0x400)), "0x400");
  EXPECT_EQ(eth::format_quantity(std::uint64_t{0}), "0x0");
  EXPECT_EQ(eth::format_quantity(std::uint64_t{255}), "0xff");
  // Inverting zero sets all 256 bits and gives 2^256 - 1, the largest value, written as 64 digits
  // f.
  const eth::U256 max = ~eth::U256(0);
  EXPECT_EQ(eth::format_quantity(max), "0x" + std::string(64, 'f'));

  struct Case {
    const char* text;
    bool ok;
    // Compared only in the rows that parse; the zeros in the failing rows are fillers.
    std::uint64_t value;
  };
  // Reading is more lenient than writing: "0x0041" is accepted as 65, though the formatter writes
  // no leading zeros. At least one digit and a lower-case "0x" are required, and signs or
  // surrounding spaces are refused.
  const Case cases[] = {
      {"0x0", true, 0},     {"0x41", true, 65}, {"0x400", true, 1024}, {"0xFfF", true, 4095},
      {"0x0041", true, 65}, {"0x", false, 0},   {"41", false, 0},      {"0xg", false, 0},
      {"-0x1", false, 0},   {" 0x1", false, 0}, {"0x1 ", false, 0},    {"0X1", false, 0},
  };
  for (const auto& c : cases) {
    auto v = eth::parse_quantity(c.text);
    EXPECT_EQ(v.has_value(), c.ok) << c.text;
    if (v && c.ok) {
      EXPECT_EQ(*v, c.value) << c.text;
    }
  }
  // The limit is on the value, not on the number of digits. 64 digits f still fit, and a 1
  // followed by 64 zeros is 2^256, one too many. The text with 80 zeros before its 1 is longer
  // than either and still parses.
  EXPECT_EQ(*eth::parse_quantity("0x" + std::string(64, 'f')), max);
  EXPECT_FALSE(eth::parse_quantity("0x1" + std::string(64, '0')));
  EXPECT_TRUE(eth::parse_quantity("0x" + std::string(80, '0') + "1"));
  EXPECT_EQ(*eth::parse_quantity_u64("0xffffffffffffffff"), UINT64_MAX);
  // 2^64, one more than the 64-bit reader can hold.
  EXPECT_FALSE(eth::parse_quantity_u64("0x10000000000000000"));
  // A word has a fixed width of 32 bytes, so a small number is padded on the left with zeros.
  EXPECT_EQ(eth::to_hex(eth::to_word(eth::U256(0x1234))), std::string(60, '0') + "1234");
}

// Words are read and written a 64-bit limb at a time: every limb must land in its place.
TEST(Words, BigEndianBytesAndNumbersAgree) {
  // The bytes count from 0x01 up to 0x20, so no two are alike and a swapped limb or a reversed
  // byte shows at once.
  const eth::U256 distinct("0x0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20");
  EXPECT_EQ(eth::to_hex(eth::to_word(distinct)), "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20");
  // The values touch the limb borders: UINT64_MAX fills the lowest limb, one more carries into the
  // second, 2^128 + 5 sets the third and the first, and 2^255 is the top bit alone.
  for (const eth::U256& v : {eth::U256(0), eth::U256(1), eth::U256(UINT64_MAX), eth::U256(UINT64_MAX) + 1,
                             (eth::U256(1) << 128) + 5, (eth::U256(1) << 255), ~eth::U256(0), distinct}) {
    const auto word = eth::to_word(v);
    EXPECT_EQ(eth::from_big_endian(word), v) << v;
    EXPECT_EQ(*eth::parse_quantity(eth::format_quantity(v)), v) << v;
  }
  // No bytes at all read as zero, and fewer than 32 count as the low end of the number: 01 02 is
  // 0x0102.
  EXPECT_EQ(eth::from_big_endian({}), 0);
  EXPECT_EQ(eth::from_big_endian(hex_bytes("0102")), 0x0102);
  // Of more than 32 bytes the last 32 count.
  EXPECT_EQ(eth::from_big_endian(hex_bytes("ff" + std::string(62, '0') + "2a")), 0x2a);
  // Eight digits fill only part of a limb, and the leading zeros must not shift the value.
  EXPECT_EQ(*eth::parse_quantity("0x00000102"), 0x0102);
  EXPECT_EQ(*eth::parse_quantity("0xABCdef"), 0xabcdef);
}

TEST(HexData, DecodeAndAddresses) {
  EXPECT_EQ(eth::to_hex_data({}), "0x");
  EXPECT_EQ(*eth::decode_hex("0x"), eth::Bytes{});
  EXPECT_EQ(*eth::decode_hex("0xABcd"), (eth::Bytes{0xab, 0xcd}));
  EXPECT_EQ(*eth::decode_hex("abcd", eth::HexPrefix::optional), (eth::Bytes{0xab, 0xcd}));
  EXPECT_EQ(eth::decode_hex("abcd").error().message(), "missing 0x prefix");
  EXPECT_EQ(eth::decode_hex("0xabc").error().message(), "Odd number of digits");
  // The position counts from the first digit, not from the start of the text: "g" is at index 4 of
  // the string but at position 2 after the prefix.
  EXPECT_EQ(eth::decode_hex("0xabgd").error().message(), "Invalid character 'g' at position 2");

  // The address is read in mixed case and printed in lower case, so the spelling of the input is
  // not kept.
  auto a = eth::parse_address("0x00000000000C2E074eC69A0dFb2997BA6C7d2e1e");
  ASSERT_TRUE(a);
  EXPECT_EQ(eth::to_hex_address(*a), "0x00000000000c2e074ec69a0dfb2997ba6c7d2e1e");
  // One byte short, with 38 digits. An address has exactly 40.
  EXPECT_FALSE(eth::parse_address("0x00000000000C2E074eC69A0dFb2997BA6C7d2e"));
  EXPECT_TRUE(eth::is_zero(eth::Address{}));
  EXPECT_FALSE(eth::is_zero(*a));
}

// The gateway takes a contract address with or without "0x"; JSON-RPC fields need it.
TEST(HexData, AddressesWithARequiredOrOptionalPrefix) {
  const std::string digits = "00000000000C2E074eC69A0dFb2997BA6C7d2e1e";
  const struct {
    std::string text;
    // The first column is for the default call, the second for HexPrefix::optional. Making the
    // prefix optional changes the outcome only for the row with bare digits.
    bool with_prefix_required, with_prefix_optional;
  } cases[] = {
      {"0x" + digits, true, true},
      {digits, false, true},
      {"0X" + digits, false, false},
      {"0x" + digits.substr(1), false, false},
      {digits.substr(1), false, false},
      {"0x" + digits + "00", false, false},
      {digits + "00", false, false},
      {"0x0x" + digits.substr(2), false, false},
      {"0x" + digits.substr(2) + "zz", false, false},
      {"", false, false},
      {"0x", false, false},
  };
  for (const auto& c : cases) {
    const auto required = eth::parse_address(c.text);
    const auto optional = eth::parse_address(c.text, eth::HexPrefix::optional);
    EXPECT_EQ(required.has_value(), c.with_prefix_required) << c.text;
    ASSERT_EQ(optional.has_value(), c.with_prefix_optional) << c.text;
    if (optional) {
      // Both spellings that are accepted must give the same address, so the expected text is built
      // from the bare digits.
      EXPECT_EQ(eth::to_hex_address(*optional), "0x" + text::ascii_lower(digits)) << c.text;
    }
  }
}

// Long data is decoded many digits at a time: every byte value, at every place in and
// after a block of digits, must be taken or refused exactly as one digit at a time would.
TEST(HexData, LongDataAgreesWithDigitByDigitReading) {
  // 45 bytes are 90 digits: 32, another 32, and 26 left over.
  eth::Bytes bytes(45);  // one 32-digit block twice, and a tail
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + 11);
  const std::string good = eth::to_hex_data(bytes);
  std::string mixed_case = good;
  // Starting after the prefix and stepping by three changes the case of the first digit of one
  // byte, the second digit of the next, and so on, so both places meet upper and lower case.
  for (std::size_t i = 2; i < mixed_case.size(); i += 3) mixed_case[i] = static_cast<char>(std::toupper(mixed_case[i]));
  EXPECT_EQ(*eth::decode_hex(good), bytes);
  EXPECT_EQ(*eth::decode_hex(mixed_case), bytes);
  for (int c = 0; c < 256; ++c) {
    // The one-digit reader serves as the reference: a negative value means that the byte is no hex
    // digit.
    const bool digit = text::hex_digit_value(static_cast<char>(c)) >= 0;
    // Places are counted in digits after "0x". They fall at the edges and the middle of the first
    // block, inside and at the end of the second, and at the first (64) and last (89) digit of the
    // tail.
    for (std::size_t at : {0ul, 1ul, 15ul, 16ul, 31ul, 33ul, 63ul, 64ul, 89ul}) {
      std::string text = good;
      text[2 + at] = static_cast<char>(c);
      const auto decoded = eth::decode_hex(text);
      ASSERT_EQ(decoded.has_value(), digit) << "byte " << c << " at " << at;
      if (digit) {
        // The local variable hides the namespace alias of the same name, yet text::ascii_lower
        // still works, because a name before "::" is looked up only among namespaces and types.
        // Lower-casing is needed since the replaced digit may be a capital, while to_hex writes
        // small letters.
        EXPECT_EQ(eth::to_hex(*decoded), text::ascii_lower(text.substr(2)));
      } else {
        // The error must name the digit itself, even when it was found while reading a whole
        // block.
        EXPECT_THAT(decoded.error().message(), testing::HasSubstr(fmt::format("at position {}", at)));
      }
    }
  }
}

// Cases of the Ethereum RLP tests (RLPTests/rlptest.json).
TEST(Rlp, EncodesTheStandardVectors) {
  auto str = [](std::string_view s) { return rlp::encode_string(eth::as_bytes(s)); };
  // encode_list expects items that are already encoded and puts a list header before them, which
  // is why lists can be nested by passing one result into the next call.
  auto list = [](std::vector<eth::Bytes> items) { return rlp::encode_list(items); };
  const eth::Bytes empty_list = list({});
  struct Case {
    const char* name;
    eth::Bytes encoded;
    const char* expected;
  };
  // The rows sit on the borders between forms. A byte below 0x80 is its own encoding, and 128
  // needs a header: 81 80. A string of 55 bytes still has a one-byte header, 0x80 + 55 = b7; at 56
  // it becomes b8 38, with the length in a byte of its own. The integer zero is the empty string,
  // 80, unlike the byte 00.
  const Case cases[] = {
      {"emptystring", str(""), "80"},
      {"bytestring00", rlp::encode_string(hex_bytes("00")), "00"},
      {"bytestring7F", rlp::encode_string(hex_bytes("7f")), "7f"},
      {"shortstring", str("dog"), "83646f67"},
      {"shortstring2", str("Lorem ipsum dolor sit amet, consectetur adipisicing eli"),
       "b74c6f72656d20697073756d20646f6c6f722073697420616d65742c20636f6e7365637465747572206164697069736963696e6720656c6"
       "9"},
      {"longstring", str("Lorem ipsum dolor sit amet, consectetur adipisicing elit"),
       "b8384c6f72656d20697073756d20646f6c6f722073697420616d65742c20636f6e7365637465747572206164697069736963696e6720656"
       "c6974"},
      {"zero", rlp::encode_uint(0), "80"},
      {"smallint", rlp::encode_uint(1), "01"},
      {"smallint3", rlp::encode_uint(127), "7f"},
      {"mediumint1", rlp::encode_uint(128), "8180"},
      {"mediumint2", rlp::encode_uint(1000), "8203e8"},
      {"mediumint3", rlp::encode_uint(100000), "830186a0"},
      {"1024", rlp::encode_uint(1024), "820400"},
      {"bigint", rlp::encode_uint(eth::U256("83729609699884896815286331701780722")),
       "8f102030405060708090a0b0c0d0e0f2"},
      {"emptylist", empty_list, "c0"},
      {"stringlist", list({str("dog"), str("god"), str("cat")}), "cc83646f6783676f6483636174"},
      {"catdog", list({str("cat"), str("dog")}), "c88363617483646f67"},
      {"multilist", list({str("zw"), list({rlp::encode_uint(4)}), rlp::encode_uint(1)}), "c6827a77c10401"},
      {"listsoflists", list({list({empty_list, empty_list}), empty_list}), "c4c2c0c0c0"},
      {"listsoflists2", list({empty_list, list({empty_list}), list({empty_list, list({empty_list})})}),
       "c7c0c1c0c3c0c1c0"},
      {"shortListMax1",
       list({str("asdf"), str("qwer"), str("zxcv"), str("asdf"), str("qwer"), str("zxcv"), str("asdf"), str("qwer"),
             str("zxcv"), str("asdf"), str("qwer")}),
       "f784617364668471776572847a78637684617364668471776572847a78637684617364668471776572847a7863768461736466847177"
       "6572"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex_of(c.encoded), c.expected) << c.name;
    // Every vector decodes back to an item whose raw form is the whole input.
    auto item = rlp::decode(c.encoded);
    ASSERT_TRUE(item) << c.name << ": " << item.error().message();
    EXPECT_EQ(item->raw.size(), c.encoded.size()) << c.name;
  }
}

TEST(Rlp, DecodesStructureAndIntegers) {
  // A list of three: an empty list, a list holding an empty list, and a list holding both of
  // those. c7 says that seven bytes follow.
  const eth::Bytes data = hex_bytes("c7c0c1c0c3c0c1c0");
  auto item = rlp::decode(data);
  ASSERT_TRUE(item);
  ASSERT_TRUE(item->list);
  ASSERT_EQ(item->items.size(), 3u);
  EXPECT_TRUE(item->items[0].items.empty());
  EXPECT_EQ(item->items[1].items.size(), 1u);
  EXPECT_EQ(item->items[2].items[1].items.size(), 1u);

  const eth::Bytes catdog = hex_bytes("c88363617483646f67");
  auto cd = rlp::decode(catdog);
  ASSERT_TRUE(cd);
  // The payload is the content without its header, while raw keeps the header: "dog" against 83 64
  // 6f 67.
  EXPECT_EQ(eth::to_string(cd->items[1].payload), "dog");
  EXPECT_EQ(hex_of(eth::Bytes(cd->items[1].raw.begin(), cd->items[1].raw.end())), "83646f67");

  const eth::Bytes n = hex_bytes("820400");
  EXPECT_EQ(*rlp::decode_u64(*rlp::decode(n)), 1024u);
  const eth::Bytes zero = hex_bytes("80");
  // The empty string is how RLP writes the integer zero.
  EXPECT_EQ(*rlp::decode_u64(*rlp::decode(zero)), 0u);
  const eth::Bytes big = hex_bytes("8f102030405060708090a0b0c0d0e0f2");
  EXPECT_EQ(*rlp::decode_uint(*rlp::decode(big)), eth::U256("83729609699884896815286331701780722"));
  // The number has 15 bytes, and the 64-bit reader must refuse it rather than keep the low eight.
  EXPECT_FALSE(rlp::decode_u64(*rlp::decode(big)));
}

// Non-canonical and broken encodings (RLPTests/invalidRLPTest.json and the rules behind them).
TEST(Rlp, RefusesNonCanonicalAndBrokenInput) {
  struct Case {
    const char* name;
    const char* hex;
  };
  // Each value has one valid encoding, so a longer form is refused even if its lengths add up: 81
  // 00 should be 00, and b8 10 gives a length of 16, which fits the short form. In hugeLengthClaim
  // the eight length bytes say 2^64 - 1; adding the header size to that would wrap around, so a
  // bounds check must not depend on such a sum.
  const Case cases[] = {
      {"emptyEncoding", ""},
      {"bytesShouldBeSingleByte00", "8100"},
      {"bytesShouldBeSingleByte01", "8101"},
      {"bytesShouldBeSingleByte7F", "817f"},
      {"leadingZerosInLongLengthArray1",
       "b90040"
       "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f30313233343536373"
       "8393a3b3c3d3e3f"},
      {"leadingZerosInLongLengthList",
       "f90040"
       "00"},
      {"nonOptimalLongLengthArray1", "b81000112233445566778899aabbccddeeff"},
      {"nonOptimalLongLengthList", "f803112233"},
      {"wrongSizeList", "f80180"},
      {"wrongSizeList2", "f80100"},
      {"stringShorterThanClaimed", "83646f"},
      {"listShorterThanClaimed", "c88363617483646f"},
      {"lengthOfLengthRunsPastEnd", "bb0102"},
      {"hugeLengthClaim", "bfffffffffffffffff00"},
      {"itemRunsPastEndOfList", "c28363"},
      {"trailingBytes", "83646f6700"},
  };
  for (const auto& c : cases) {
    const eth::Bytes data = hex_bytes(c.hex);
    EXPECT_FALSE(rlp::decode(data)) << c.name;
  }
  // Integers: leading zeros are refused, and so is a list where an integer belongs.
  const eth::Bytes leading_zero = hex_bytes("820004");
  // 82 00 04 is a valid two-byte string, so decode accepts it. Only reading it as an integer
  // fails, because 4 is written as 04.
  EXPECT_FALSE(rlp::decode_u64(*rlp::decode(leading_zero)));
  const eth::Bytes zero_byte = hex_bytes("00");
  // The single byte 00 is a valid string too, but the integer zero has no bytes, so this counts as
  // a leading zero.
  EXPECT_FALSE(rlp::decode_u64(*rlp::decode(zero_byte)));
  const eth::Bytes a_list = hex_bytes("c0");
  // An empty list has an empty payload, as zero does, so the reader has to look at the kind of
  // item and not only at its bytes.
  EXPECT_FALSE(rlp::decode_u64(*rlp::decode(a_list)));
}

TEST(Rlp, NestingBeyondTheDepthLimitIsRefused) {
  // Wraps an empty list the given number of times, so the result holds depth + 1 lists. The limit
  // therefore counts the levels below the outermost list.
  auto nest = [](std::size_t depth) {
    eth::Bytes e = hex_bytes("c0");
    for (std::size_t i = 0; i < depth; ++i) e = rlp::encode_list(std::vector<eth::Bytes>{e});
    return e;
  };
  EXPECT_TRUE(rlp::decode(nest(rlp::kMaxDepth)));
  EXPECT_FALSE(rlp::decode(nest(rlp::kMaxDepth + 1)));
  // Far past the limit the outer lists are longer than 255 bytes and carry two length bytes, so
  // the refusal is also checked with long headers.
  EXPECT_FALSE(rlp::decode(nest(2000)));
}
