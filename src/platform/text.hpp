#pragma once
// Small text helpers used across the program.

#include "platform/bytes.hpp"

#include <tl/expected.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvion::text {

/// "404 Not Found"; unknown codes give the number alone.
std::string status_text(unsigned code);
/// The standard reason phrase, or "" when the code has none.
std::string_view reason_phrase(unsigned code);
/// Whether an HTTP status is a success (2xx).
constexpr bool is_success_status(unsigned code) { return code >= 200 && code <= 299; }

/// Removes leading and trailing Unicode White_Space (UTF-8 input).
std::string_view trim(std::string_view s);
/// Whether a code point has the Unicode White_Space property.
bool is_white_space(char32_t cp);
/// Whether a byte is ASCII white space: space, \t, \n, \v, \f or \r (the C locale's set).
constexpr bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
/// Removes leading and trailing ASCII white space (is_ascii_space); other bytes stay.
std::string_view trim_ascii(std::string_view s);

/// Whether the bytes are valid UTF-8 (no overlong forms, surrogates or code points past U+10FFFF).
bool is_utf8(std::string_view bytes);

/// A string as a debug literal: in double quotes, with \" \\ \n \r \t \0 and
/// \u{1f} for other control characters.
std::string debug_quoted(std::string_view s);
/// A word single-quoted for /bin/sh; each ' inside becomes '\''.
std::string shell_quoted(std::string_view word);

/// Decimal u64 with an optional leading "+", no other characters, overflow checked.
std::optional<std::uint64_t> parse_u64(std::string_view s);
std::optional<std::uint16_t> parse_u16(std::string_view s);

/// RFC 3339 UTC text in whole seconds with a numeric zero offset: "2026-12-15T15:12:37+00:00".
/// nullopt when the time lies outside years 0000..9999.
std::optional<std::string> format_rfc3339(std::int64_t unix_seconds);
std::string format_rfc3339(std::chrono::system_clock::time_point t);

/// Replaces invalid UTF-8 sequences with U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

/// Lower-cases ASCII letters only.
std::string ascii_lower(std::string_view s);

/// Equal when the texts differ at most in the case of ASCII letters.
bool iequals_ascii(std::string_view a, std::string_view b);

/// Hex of bytes, lower case, no prefix.
std::string to_hex(std::string_view bytes);
/// The value of one hexadecimal digit (either case), or -1.
constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/// Why hex digits did not decode: a character that is no hex digit (the first one, by its
/// offset in the digits), or else an odd count of digits.
struct HexError {
  enum class Kind { bad_digit, odd_count };
  Kind kind;
  std::size_t position = 0;  ///< of the bad digit; 0 for an odd count
};
/// The bytes of hex digits of either case, with no prefix and nothing else: an even count of
/// digits, two to a byte, high digit first. "" gives no bytes.
tl::expected<Bytes, HexError> decode_hex(std::string_view digits);

}  // namespace tarvion::text
