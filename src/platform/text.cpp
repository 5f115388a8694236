/*
 * Converts and checks text: HTTP status phrases, UTF-8, quoting, trimming, decimal numbers,
 * timestamps and hex. One strict UTF-8 decoder carries the Unicode trimming, the validity check
 * and the lossy conversion, so the three agree on what is malformed. Hex decoding takes a fast
 * pass that only says good or bad, and a slower scan then works out which error to report. Nothing
 * here keeps state between calls, and the trimming functions return views into the caller's text,
 * which must outlive them.
 */
#include "platform/text.hpp"

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tarvion::text {

// An unlisted code gives an empty view, which status_text() takes as the sign to print the number
// alone: 404 becomes "404 Not Found", 299 just "299". The views point at literals and stay valid.
std::string_view reason_phrase(unsigned code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

std::string status_text(unsigned code) {
  auto phrase = reason_phrase(code);
  if (phrase.empty()) return fmt::format("{}", code);
  return fmt::format("{} {}", code, phrase);
}

namespace {

// Decodes one UTF-8 code point at s[i]; returns its length, 0 when invalid.
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& cp) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  // Read without a bounds check: callers must pass i < s.size().
  unsigned char c = b(i);
  std::size_t len;
  char32_t min;
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  if ((c & 0xE0) == 0xC0) {
    len = 2;
    cp = c & 0x1F;
    // The smallest code point that needs this length. Comparing with it at the end rejects
    // overlong forms: C0 AF decodes to 0x2F, which is below 0x80.
    min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    cp = c & 0x0F;
    min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4;
    cp = c & 0x07;
    min = 0x10000;
  } else
    return 0;
  // Checked before the loop reads the continuation bytes, so a sequence cut off by the end of the
  // text is invalid rather than read past it.
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits. E2 82 AC starts as 0x2, becomes 0x82 and then 0x20AC,
    // the euro sign.
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // UTF-16 surrogates and values above the Unicode range have no valid UTF-8 form, even when the
  // bytes are well shaped.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// Each byte's hex digit value, 0xFF for a byte that is none.
constexpr std::array<std::uint8_t, 256> kHexValues = [] {
  std::array<std::uint8_t, 256> values{};
  for (std::size_t c = 0; c < values.size(); ++c) {
    const int v = hex_digit_value(static_cast<char>(c));
    // 0xFF has its high four bits set, which no digit value has; decode_digits() relies on that to
    // spot a bad digit after the fact.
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
  // The comparisons are strict, so each bound lies one outside its range. They are also signed:
  // bytes from 0x80 up count as negative and fail both ranges.
  const __m128i below_0 = _mm_set1_epi8('0' - 1), above_9 = _mm_set1_epi8('9' + 1);
  const __m128i below_a = _mm_set1_epi8('a' - 1), above_f = _mm_set1_epi8('f' + 1);
  const __m128i zero = _mm_set1_epi8('0'), a_less_10 = _mm_set1_epi8('a' - 10);
  const __m128i low_byte = _mm_set1_epi16(0x00FF);
  __m128i bad = _mm_setzero_si128();
  const auto values = [&](__m128i v) {
    const __m128i lower = _mm_or_si128(v, case_bit);
    // Tests the byte as it came, not with the case bit set: that bit would turn control bytes 0x10
    // to 0x19 into '0' to '9'.
    const __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(v, below_0), _mm_cmplt_epi8(v, above_9));
    const __m128i letter = _mm_and_si128(_mm_cmpgt_epi8(lower, below_a), _mm_cmplt_epi8(lower, above_f));
    // Collects the bytes that are neither digit nor letter over all blocks, so the loop needs no
    // branch per block.
    bad = _mm_or_si128(bad, _mm_andnot_si128(_mm_or_si128(digit, letter), _mm_set1_epi8(-1)));
    // Digits lose '0', letters lose 'a' - 10, so 'F' is lowered to 'f' and gives 15. For the pair
    // "4F" the lane then holds 4 and 15, joined below into 0x4F.
    const __m128i value = _mm_or_si128(_mm_and_si128(digit, _mm_sub_epi8(v, zero)),
                                       _mm_andnot_si128(digit, _mm_sub_epi8(lower, a_less_10)));
    // Little-endian pairs: the first digit (high nibble) is each 16-bit lane's low byte.
    return _mm_or_si128(_mm_slli_epi16(_mm_and_si128(value, low_byte), 4), _mm_srli_epi16(value, 8));
  };
  // Each round turns 32 digits into 16 bytes. What is left over, fewer than 16 bytes, goes to the
  // scalar loop, which continues from the same i.
  for (; i + 16 <= count; i += 16) {
    const __m128i first = values(_mm_loadu_si128(reinterpret_cast<const __m128i*>(text + 2 * i)));
    const __m128i second = values(_mm_loadu_si128(reinterpret_cast<const __m128i*>(text + 2 * i + 16)));
    // With good digits each 16-bit lane holds at most 255, so the saturating pack changes no value
    // and keeps the order of the bytes.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(first, second));
  }
  // On failure here or below, out has already been partly written and its contents mean nothing.
  if (_mm_movemask_epi8(bad) != 0) return false;
#endif
  std::uint8_t bad_nibble = 0;
  for (; i < count; ++i) {
    const std::uint8_t high = kHexValues[static_cast<unsigned char>(text[2 * i])];
    const std::uint8_t low = kHexValues[static_cast<unsigned char>(text[2 * i + 1])];
    // Good values are at most 0x0F, so the high four bits stay zero unless some digit was 0xFF;
    // one test after the loop covers them all.
    bad_nibble |= static_cast<std::uint8_t>(high | low);
    out[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return !(bad_nibble & 0xF0);
}

}  // namespace

bool is_white_space(char32_t cp) {
  switch (cp) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    // The run of typographic spaces from U+2000 to U+200A; the zero width space U+200B is not
    // white space here.
    default: return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (const char ch : s) {
    // As an unsigned value, a byte of a multi-byte UTF-8 sequence is above 0x7F and is copied
    // unchanged; as a signed char it could be negative and be escaped as a control character.
    const auto c = static_cast<unsigned char>(ch);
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

std::string shell_quoted(std::string_view word) {
  std::string out = "'";
  for (const char c : word) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quoting is closed, an escaped quote
      // added and the quoting opened again: it's becomes 'it'\''s'. An empty word gives '', which
      // the shell still sees as an argument.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string_view trim(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    char32_t cp;
    auto len = decode_utf8(s, start, cp);
    // An invalid byte counts as content and stops the trimming, so broken text keeps its bytes.
    if (len == 0 || !is_white_space(cp)) break;
    start += len;
  }
  std::size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last code point.
    std::size_t k = end - 1;
    while (k > start && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80 && end - k < 4) --k;
    char32_t cp;
    auto len = decode_utf8(s, k, cp);
    // The code point must end exactly at end. After a space followed by a stray 0x80, the step
    // back lands on the space, whose length 1 does not reach the end, so both bytes stay. U+3000
    // (E3 80 80) is reached in two steps and removed whole.
    if (len == 0 || k + len != end || !is_white_space(cp)) break;
    end = k;
  }
  return s.substr(start, end - start);
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
  // Bytes are tested one by one without decoding, so wider Unicode spaces, which trim() removes,
  // are not looked for.
  return s;
}

// Empty input is valid. Overlong forms, surrogates and truncated sequences are not, as the decoder
// refuses them.
bool is_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    char32_t cp;
    const auto len = decode_utf8(bytes, i, cp);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::optional<std::uint64_t> parse_u64(std::string_view s) {
  // One leading plus is accepted, but a plus alone is not a number. A minus sign, a space or a
  // second plus fails the digit test.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap unnoticed. With v at
    // 1844674407370955161, a last digit of 5 gives exactly the maximum, while 6 lowers the limit
    // to 1844674407370955160 and is refused.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::optional<std::uint16_t> parse_u16(std::string_view s) {
  auto v = parse_u64(s);
  // The wider parse comes first, so 65536 is refused here rather than wrapped to 0.
  if (!v || *v > 0xFFFF) return std::nullopt;
  return static_cast<std::uint16_t>(*v);
}

std::optional<std::string> format_rfc3339(std::int64_t unix_seconds) {
  // 9999-12-31T23:59:59Z and 0000-01-01T00:00:00Z.
  constexpr std::int64_t kMax = 253402300799;
  constexpr std::int64_t kMin = -62167219200;
  // Keeps the year within the four digits the format has room for.
  if (unix_seconds > kMax || unix_seconds < kMin) return std::nullopt;
  using namespace std::chrono;
  sys_seconds tp{seconds{unix_seconds}};
  // Rounds down, not toward zero, so that times before 1970 keep a positive time of day: -1 falls
  // on 1969-12-31 with 86399 seconds left, printed as 23:59:59.
  auto day = floor<days>(tp);
  year_month_day ymd{day};
  hh_mm_ss hms{tp - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}+00:00", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count());
}

std::string format_rfc3339(std::chrono::system_clock::time_point t) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  // A time outside the four-digit years gives an empty string instead of an error.
  return format_rfc3339(static_cast<std::int64_t>(secs)).value_or("");
}

std::string to_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    char32_t cp;
    auto len = decode_utf8(bytes, i, cp);
    if (len == 0) {
      // The UTF-8 bytes of U+FFFD. For E2 82 41 the cut-off sequence E2 82 becomes one such mark
      // and the 'A' is kept. A mark may be longer than what it replaces, so the output can outgrow
      // the reserved size.
      out += "\xEF\xBF\xBD";
      ++i;
      // Skip continuation bytes of the broken sequence as one replacement.
      while (i < bytes.size() && (static_cast<unsigned char>(bytes[i]) & 0xC0) == 0x80) ++i;
    } else {
      out.append(bytes.substr(i, len));
      i += len;
    }
  }
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  // The cast matters: std::tolower() is undefined for negative values other than EOF, which a
  // plain char above 0x7F can be.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  // Besides being a quick answer, this keeps b[i] within bounds in the loop.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::string to_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    // High four bits first, so 0x4F gives "4f", the order decode_hex() reads back. The unsigned
    // copy keeps the index within 0 to 15.
    out += kDigits[c >> 4];
    out += kDigits[c & 0xF];
  }
  return out;
}

tl::expected<Bytes, HexError> decode_hex(std::string_view digits) {
  if (digits.size() % 2 == 0) {
    // One pass over the digits (chain results are often tens of KiB); a bad one is
    // found and told below.
    Bytes out(digits.size() / 2);
    // Empty input succeeds with no bytes. On failure the partly filled buffer is dropped and the
    // scan below looks for the position.
    if (decode_digits(digits.data(), out.data(), out.size())) return out;
  }
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A bad digit is reported ahead of an odd count, with the index of the first one: "abcg1"
    // fails at index 3, while "abc" is only told as odd.
    if (hex_digit_value(digits[i]) < 0) return tl::unexpected(HexError{HexError::Kind::bad_digit, i});
  }
  return tl::unexpected(HexError{HexError::Kind::odd_count});
}

}  // namespace tarvion::text
