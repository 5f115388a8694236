#include "platform/report.hpp"
#include "platform/text.hpp"

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

using tarvion::Report;

TEST(Report, RendersTheThreeForms) {
  Report one("Failed to read config file");
  EXPECT_EQ(fmt::format("{}", one), "Failed to read config file");
  EXPECT_EQ(fmt::format("{:#}", one), "Failed to read config file");
  EXPECT_EQ(one.debug().rfind("Failed to read config file\n\nLocation:\n    ", 0), 0u) << one.debug();

  Report two = Report("inner").context("outer");
  EXPECT_EQ(fmt::format("{}", two), "outer");
  EXPECT_EQ(fmt::format("{:#}", two), "outer: inner");
  EXPECT_EQ(two.debug().rfind("outer\n\nCaused by:\n    inner\n\nLocation:\n    tests/report_test.cpp:", 0), 0u)
      << two.debug();

  Report three = Report("c").context("b").context("a");
  EXPECT_EQ(fmt::format("{:#}", three), "a: b: c");
  EXPECT_EQ(three.debug().rfind("a\n\nCaused by:\n    0: b\n    1: c\n\nLocation:", 0), 0u) << three.debug();
}

TEST(Report, KeepsOsErrorAndSearchesChain) {
  Report r = Report::from_errno(ECONNREFUSED).context("error sending request for url (http://127.0.0.1:1)");
  EXPECT_EQ(r.os_error(), ECONNREFUSED);
  EXPECT_TRUE(r.chain_contains_ci("connection REFUSED"));
  EXPECT_FALSE(r.chain_contains_ci("timed out"));
  EXPECT_EQ(r.layers().back().message, "Connection refused (os error 111)");
}

TEST(Report, ErrorCodesKeepTheOsErrorOnlyWhenTheyAreOne) {
  const boost::system::error_code refused(ECONNREFUSED, boost::system::system_category());
  const Report os = Report::from_error_code(refused);
  EXPECT_EQ(os.os_error(), ECONNREFUSED);
  EXPECT_EQ(os.message(), "Connection refused (os error 111)");
  EXPECT_EQ(Report::from_error_code(std::make_error_code(std::errc::no_such_file_or_directory)).os_error(), ENOENT);

  const Report eof = Report::from_error_code(boost::system::error_code(boost::asio::error::eof));
  EXPECT_FALSE(eof.os_error());
  EXPECT_EQ(eof.message(), "End of file");
}

TEST(Text, StatusTrimParseAndTime) {
  EXPECT_EQ(tarvion::text::status_text(404), "404 Not Found");
  EXPECT_EQ(tarvion::text::status_text(599), "599");
  EXPECT_EQ(tarvion::text::trim("\xE3\x80\x80 x y\t\n\xC2\xA0"), "x y");
  struct Case { const char* in; std::optional<std::uint64_t> out; };
  const Case cases[] = {{"42", 42},  {"+42", 42}, {"042", 42},         {"-42", {}},
                        {"4.2", {}}, {"+", {}},   {"", {}},            {"18446744073709551615", UINT64_MAX},
                        {"18446744073709551616", {}}, {"42a", {}}};
  for (const auto& c : cases) EXPECT_EQ(tarvion::text::parse_u64(c.in), c.out) << c.in;
  EXPECT_EQ(tarvion::text::format_rfc3339(0), "1970-01-01T00:00:00+00:00");
  EXPECT_EQ(tarvion::text::format_rfc3339(1700000000), "2023-11-14T22:13:20+00:00");
  EXPECT_EQ(tarvion::text::format_rfc3339(253402300800), std::nullopt);
  EXPECT_EQ(tarvion::text::to_utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
}

TEST(Text, QuotingAndDigits) {
  namespace text = tarvion::text;
  const struct {
    std::string in, debug, shell;
  } cases[] = {
      {"", R"("")", "''"},
      {"plain", R"("plain")", "'plain'"},
      {"it's \"x\"", R"("it's \"x\"")", R"('it'\''s "x"')"},
      {std::string("a\\b\n\r\t\0\x1f\x7f", 9), R"("a\\b\n\r\t\0\u{1f}\u{7f}")", std::string("'a\\b\n\r\t\0\x1f\x7f'", 11)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::debug_quoted(c.in), c.debug) << c.in;
    EXPECT_EQ(text::shell_quoted(c.in), c.shell) << c.in;
  }
  EXPECT_FALSE(text::is_success_status(199));
  EXPECT_TRUE(text::is_success_status(200));
  EXPECT_TRUE(text::is_success_status(299));
  EXPECT_FALSE(text::is_success_status(300));
  const std::pair<char, int> digits[] = {{'0', 0}, {'9', 9}, {'a', 10}, {'F', 15}, {'g', -1}, {'/', -1}, {':', -1}};
  for (const auto& [c, v] : digits) {
    EXPECT_EQ(text::hex_digit_value(c), v) << c;
  }
}
