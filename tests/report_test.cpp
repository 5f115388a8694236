/*
 * Pins down the exact texts and edge cases of the error report and of the text helpers, mostly
 * through tables of inputs and expected results. The report tests build chains of contexts and
 * check how they are rendered, searched and tied to an operating system error. The text tests
 * cover status lines, trimming, number and time formats, quoting, UTF-8 and hex, where broken
 * input has to be refused, repaired or located. They share no state and can run in any order.
 */
#include "platform/report.hpp"
#include "platform/text.hpp"

#include <gtest/gtest.h>
#include <boost/asio/error.hpp>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

using tarvion::Report;

// The plain form shows the outermost message, the alternate form joins the chain from the outside
// in with colons, and debug() adds the causes and the place where the report was made.
TEST(Report, RendersTheThreeForms) {
  Report one("Failed to read config file");
  EXPECT_EQ(fmt::format("{}", one), "Failed to read config file");
  EXPECT_EQ(fmt::format("{:#}", one), "Failed to read config file");
  // Searching backwards from position 0 can match at the start alone, so this compares a prefix.
  // The file and line that follow are left open, and edits to this file do not break the check.
  EXPECT_EQ(one.debug().rfind("Failed to read config file\n\nLocation:\n    ", 0), 0u) << one.debug();

  // context() wraps the report, so the message added last is the outermost.
  Report two = Report("inner").context("outer");
  EXPECT_EQ(fmt::format("{}", two), "outer");
  EXPECT_EQ(fmt::format("{:#}", two), "outer: inner");
  EXPECT_EQ(two.debug().rfind("outer\n\nCaused by:\n    inner\n\nLocation:\n    tests/report_test.cpp:", 0), 0u)
      << two.debug();

  // A single cause is listed without a number; from two on they are numbered from 0, beginning
  // with the one nearest to the outer message.
  Report three = Report("c").context("b").context("a");
  EXPECT_EQ(fmt::format("{:#}", three), "a: b: c");
  EXPECT_EQ(three.debug().rfind("a\n\nCaused by:\n    0: b\n    1: c\n\nLocation:", 0), 0u) << three.debug();
}

TEST(Report, KeepsOsErrorAndSearchesChain) {
  // The error number belongs to the inner layer and must still be found after a context has been
  // put around it.
  Report r = Report::from_errno(ECONNREFUSED).context("error sending request for url (http://127.0.0.1:1)");
  EXPECT_EQ(r.os_error(), ECONNREFUSED);
  EXPECT_TRUE(r.chain_contains_ci("connection REFUSED"));
  EXPECT_FALSE(r.chain_contains_ci("timed out"));
  // The layers run from the outermost to the innermost, so the last one is the original error. 111
  // is the Linux number of ECONNREFUSED.
  EXPECT_EQ(r.layers().back().message, "Connection refused (os error 111)");
}

TEST(Report, ErrorCodesKeepTheOsErrorOnlyWhenTheyAreOne) {
  const boost::system::error_code refused(ECONNREFUSED, boost::system::system_category());
  const Report os = Report::from_error_code(refused);
  EXPECT_EQ(os.os_error(), ECONNREFUSED);
  EXPECT_EQ(os.message(), "Connection refused (os error 111)");
  // This code is in the generic category and not the system one, and its value counts as an
  // operating system error as well.
  EXPECT_EQ(Report::from_error_code(std::make_error_code(std::errc::no_such_file_or_directory)).os_error(), ENOENT);

  // End of file is a code of Asio's own category. Its number is not an errno, and passing it on as
  // one would name an unrelated error.
  const Report eof = Report::from_error_code(boost::system::error_code(boost::asio::error::eof));
  EXPECT_FALSE(eof.os_error());
  EXPECT_EQ(eof.message(), "End of file");
}

TEST(Text, StatusTrimParseAndTime) {
  EXPECT_EQ(tarvion::text::status_text(404), "404 Not Found");
  // A code without a known reason gives the bare number, with no trailing space.
  EXPECT_EQ(tarvion::text::status_text(599), "599");
  // The input starts with U+3000 and ends with U+00A0, both several bytes long; the blank between
  // x and y stays.
  EXPECT_EQ(tarvion::text::trim("\xE3\x80\x80 x y\t\n\xC2\xA0"), "x y");
  struct Case {
    const char* in;
    std::optional<std::uint64_t> out;
  };
  // A single plus sign and leading zeros are accepted; a minus sign, a fraction or trailing
  // characters are not. The last two long numbers are 2^64 - 1, which fits, and 2^64, which must
  // be refused and not wrap to 0.
  const Case cases[] = {{"42", 42},
                        {"+42", 42},
                        {"042", 42},
                        {"-42", {}},
                        {"4.2", {}},
                        {"+", {}},
                        {"", {}},
                        {"18446744073709551615", UINT64_MAX},
                        {"18446744073709551616", {}},
                        {"42a", {}}};
  for (const auto& c : cases) EXPECT_EQ(tarvion::text::parse_u64(c.in), c.out) << c.in;
  EXPECT_EQ(tarvion::text::format_rfc3339(0), "1970-01-01T00:00:00+00:00");
  EXPECT_EQ(tarvion::text::format_rfc3339(1700000000), "2023-11-14T22:13:20+00:00");
  // The first second of the year 10000, which the four-digit year of RFC 3339 cannot express.
  EXPECT_EQ(tarvion::text::format_rfc3339(253402300800), std::nullopt);
  // The byte 0xFF can never occur in UTF-8 and becomes U+FFFD. The literals are split because b is
  // a hex digit and would otherwise be read as part of the escape before it.
  EXPECT_EQ(tarvion::text::to_utf8_lossy("a\xFF"
                                         "b"),
            "a\xEF\xBF\xBD"
            "b");
}

TEST(Text, QuotingAndDigits) {
  namespace text = tarvion::text;
  // A single quote cannot be escaped inside single quotes, so the shell form closes the string,
  // adds an escaped quote and opens it again. The last row gives its lengths, 9 and 11, because it
  // contains a zero byte that would end a plain literal early. The shell form leaves control
  // characters as they are, while the debug form spells them out.
  const struct {
    std::string in, debug, shell;
  } cases[] = {
      {"", R"("")", "''"},
      {"plain", R"("plain")", "'plain'"},
      {"it's \"x\"", R"("it's \"x\"")", R"('it'\''s "x"')"},
      {std::string("a\\b\n\r\t\0\x1f\x7f", 9), R"("a\\b\n\r\t\0\u{1f}\u{7f}")",
       std::string("'a\\b\n\r\t\0\x1f\x7f'", 11)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::debug_quoted(c.in), c.debug) << c.in;
    EXPECT_EQ(text::shell_quoted(c.in), c.shell) << c.in;
  }
  EXPECT_FALSE(text::is_success_status(199));
  EXPECT_TRUE(text::is_success_status(200));
  EXPECT_TRUE(text::is_success_status(299));
  EXPECT_FALSE(text::is_success_status(300));
  // The slash and the colon are the neighbours of 0 and 9 in ASCII, and g follows f, so an
  // off-by-one range check would show here.
  const std::pair<char, int> digits[] = {{'0', 0}, {'9', 9}, {'a', 10}, {'F', 15}, {'g', -1}, {'/', -1}, {':', -1}};
  for (const auto& [c, v] : digits) {
    EXPECT_EQ(text::hex_digit_value(c), v) << c;
  }
}

// The Unicode trim takes every White_Space code point off both ends and stops at the first
// byte that is not one (a broken sequence included); the ASCII trim takes only the C
// locale's six.
TEST(Text, TrimsUnicodeOrAsciiWhiteSpace) {
  // The rows with lone, overlong or cut sequences guard against trimming by single bytes: 0xA0
  // ends the encoding of U+00A0 but is no white space by itself. In the row ending in E3 80 the
  // good U+3000 in front is taken off and the incomplete one at the end stays.
  const struct {
    std::string in, trimmed, ascii_trimmed;
  } cases[] = {
      {"", "", ""},
      {" \t\n\v\f\r", "", ""},
      {" \t\n\v\f\rx y \r\n", "x y", "x y"},
      {"\xC2\xA0x\xC2\x85", "x", "\xC2\xA0x\xC2\x85"},                  // U+00A0, U+0085
      {"\xE2\x80\x80x\xE2\x80\x8A", "x", "\xE2\x80\x80x\xE2\x80\x8A"},  // U+2000, U+200A
      {"\xE1\x9A\x80 x\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80", "x",
       "\xE1\x9A\x80 x\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80"},
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // U+200B is not one
      {"a \xC2\xA0 b", "a \xC2\xA0 b", "a \xC2\xA0 b"},
      {" \xA0x\xC2 ", "\xA0x\xC2", "\xA0x\xC2"},                                    // lone bytes of a sequence
      {"\xC0\xA0x\xE0\x80\xA0", "\xC0\xA0x\xE0\x80\xA0", "\xC0\xA0x\xE0\x80\xA0"},  // overlong spaces
      {"\xE3\x80\x80x\xE3\x80", "x\xE3\x80", "\xE3\x80\x80x\xE3\x80"},              // cut short at the end
      {"\x80\xC2\xA0", "\x80", "\x80\xC2\xA0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tarvion::text::trim(c.in), c.trimmed) << tarvion::text::debug_quoted(c.in);
    // Failures print the quoted form, since the inputs hold invisible or invalid bytes.
    EXPECT_EQ(tarvion::text::trim_ascii(c.in), c.ascii_trimmed) << tarvion::text::debug_quoted(c.in);
  }
}

TEST(Text, TellsValidUtf8) {
  // The broken rows cover the ways in which a decoder can be too lenient: stray and missing
  // continuation bytes, encodings longer than needed, surrogates, and values just above the last
  // code point.
  const struct {
    std::string in;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain", true},
      {"\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true},
      {"\xF4\x8F\xBF\xBF", true},  // U+10FFFF
      {"\xFF", false},
      {"a\x80", false},  // a continuation byte alone
      {"\xC3", false},   // cut short
      {"\xE2\x82", false},
      {"\xC0\xAF", false},  // overlong '/'
      {"\xE0\x80\xAF", false},
      {"\xED\xA0\x80", false},      // a surrogate
      {"\xF4\x90\x80\x80", false},  // past U+10FFFF
      {"\xC3\x28", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tarvion::text::is_utf8(c.in), c.valid) << tarvion::text::debug_quoted(c.in);
    // The repairing reader keeps exactly the valid texts as they are.
    EXPECT_EQ(tarvion::text::to_utf8_lossy(c.in) == c.in, c.valid) << tarvion::text::debug_quoted(c.in);
  }
}

// Digits only: a prefix, a space or any other byte is a bad digit, told before an odd
// count; long input (decoded many digits at a time) tells the first bad one too.
TEST(Text, DecodesHexDigits) {
  namespace text = tarvion::text;
  using Kind = text::HexError::Kind;
  // 80 digits, so that the rows built from it can put a bad digit in the middle (40) or at the
  // very end (79) of a long input.
  const std::string long_digits(80, 'a');
  const struct {
    std::string in;
    std::optional<tarvion::Bytes> bytes;
    // Read just for rows without bytes; rows that decode leave it at the default.
    Kind kind = Kind::odd_count;
    // Counts bytes from 0. An odd count has no position of its own and is expected to report 0.
    // The row "abg" is odd as well, yet must name the bad digit at 2.
    std::size_t position = 0;
  } cases[] = {
      {"", tarvion::Bytes{}},
      {"00ff7f", tarvion::Bytes{0x00, 0xff, 0x7f}},
      {"ABcd", tarvion::Bytes{0xab, 0xcd}},
      {"abc", std::nullopt, Kind::odd_count},
      {"a", std::nullopt, Kind::odd_count},
      {"0x12", std::nullopt, Kind::bad_digit, 1},
      {"abg", std::nullopt, Kind::bad_digit, 2},
      {" 12 ", std::nullopt, Kind::bad_digit, 0},
      {"12\xC3\xA9", std::nullopt, Kind::bad_digit, 2},
      {std::string{'1', '2', '\0', '4'}, std::nullopt, Kind::bad_digit, 2},
      {long_digits, tarvion::Bytes(40, 0xaa)},
      {long_digits.substr(0, 40) + "G" + long_digits.substr(41), std::nullopt, Kind::bad_digit, 40},
      {long_digits.substr(0, 79) + "/", std::nullopt, Kind::bad_digit, 79},
      {long_digits + "a", std::nullopt, Kind::odd_count},
  };
  for (const auto& c : cases) {
    const auto decoded = text::decode_hex(c.in);
    // Fatal, because the lines below read the value or the error according to what the table
    // expects, and the other one would not be there.
    ASSERT_EQ(decoded.has_value(), c.bytes.has_value()) << text::debug_quoted(c.in);
    if (c.bytes) {
      EXPECT_EQ(*decoded, *c.bytes) << c.in;
    } else {
      EXPECT_EQ(decoded.error().kind, c.kind) << text::debug_quoted(c.in);
      EXPECT_EQ(decoded.error().position, c.position) << text::debug_quoted(c.in);
    }
  }
}
