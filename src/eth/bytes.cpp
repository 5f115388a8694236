#include "eth/bytes.hpp"

#include "platform/text.hpp"

#include <array>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tarvion::eth {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

// Each byte's hex digit value, 0xFF for a byte that is none.
constexpr std::array<std::uint8_t, 256> kHexValues = [] {
  std::array<std::uint8_t, 256> values{};
  for (std::size_t c = 0; c < values.size(); ++c) {
    const int v = text::hex_digit_value(static_cast<char>(c));
    values[c] = v < 0 ? 0xFF : static_cast<std::uint8_t>(v);
  }
  return values;
}();

// Decodes 2 * count digits into out; false if any is not a hex digit.
bool decode_digits(const char* text, std::uint8_t* out, std::size_t count) {
  std::size_t i = 0;
#if defined(__SSE2__)
  // 32 digits at a time: each byte's value by its range ('0'-'9', or 'a'-'f' once
  // the case bit is set), then each pair packed as high * 16 + low.
  const __m128i case_bit = _mm_set1_epi8(0x20);
  const __m128i below_0 = _mm_set1_epi8('0' - 1), above_9 = _mm_set1_epi8('9' + 1);
  const __m128i below_a = _mm_set1_epi8('a' - 1), above_f = _mm_set1_epi8('f' + 1);
  const __m128i zero = _mm_set1_epi8('0'), a_less_10 = _mm_set1_epi8('a' - 10);
  const __m128i low_byte = _mm_set1_epi16(0x00FF);
  __m128i bad = _mm_setzero_si128();
  const auto values = [&](__m128i v) {
    const __m128i lower = _mm_or_si128(v, case_bit);
    const __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(v, below_0), _mm_cmplt_epi8(v, above_9));
    const __m128i letter = _mm_and_si128(_mm_cmpgt_epi8(lower, below_a), _mm_cmplt_epi8(lower, above_f));
    bad = _mm_or_si128(bad, _mm_andnot_si128(_mm_or_si128(digit, letter), _mm_set1_epi8(-1)));
    const __m128i value = _mm_or_si128(_mm_and_si128(digit, _mm_sub_epi8(v, zero)),
                                       _mm_andnot_si128(digit, _mm_sub_epi8(lower, a_less_10)));
    // Little-endian pairs: the first digit (high nibble) is each 16-bit lane's low byte.
    return _mm_or_si128(_mm_slli_epi16(_mm_and_si128(value, low_byte), 4), _mm_srli_epi16(value, 8));
  };
  for (; i + 16 <= count; i += 16) {
    const __m128i first = values(_mm_loadu_si128(reinterpret_cast<const __m128i*>(text + 2 * i)));
    const __m128i second = values(_mm_loadu_si128(reinterpret_cast<const __m128i*>(text + 2 * i + 16)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(first, second));
  }
  if (_mm_movemask_epi8(bad) != 0) return false;
#endif
  std::uint8_t bad_nibble = 0;
  for (; i < count; ++i) {
    const std::uint8_t high = kHexValues[static_cast<unsigned char>(text[2 * i])];
    const std::uint8_t low = kHexValues[static_cast<unsigned char>(text[2 * i + 1])];
    bad_nibble |= static_cast<std::uint8_t>(high | low);
    out[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return !(bad_nibble & 0xF0);
}

}  // namespace

std::string to_hex(ByteView bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

std::string to_hex_data(ByteView bytes) { return "0x" + to_hex(bytes); }

Result<Bytes> decode_hex(std::string_view text, HexPrefix prefix) {
  if (text.starts_with("0x")) {
    text.remove_prefix(2);
  } else if (prefix == HexPrefix::required) {
    return fail("missing 0x prefix");
  }
  if (text.size() % 2 == 0) {
    // One pass over the digits (results are often tens of KiB); a bad one is found
    // and told below.
    Bytes out(text.size() / 2);
    if (decode_digits(text.data(), out.data(), out.size())) return out;
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text::hex_digit_value(text[i]) < 0) {
      const auto c = static_cast<unsigned char>(text[i]);
      if (c >= 0x20 && c < 0x7F) return fail(fmt::format("Invalid character '{}' at position {}", text[i], i));
      return fail(fmt::format("Invalid character 0x{:02x} at position {}", c, i));
    }
  }
  return fail("Odd number of digits");  // every digit is good, so the count is odd
}

std::string to_hex_address(const Address& address) { return to_hex_data(address); }

Result<Address> parse_address(std::string_view text) {
  auto parsed = decode_hex_fixed<20>(text);
  if (!parsed) return fail(std::move(parsed).error().context("invalid address"));
  return *parsed;
}

}  // namespace tarvion::eth
