#include "platform/report.hpp"
#include "platform/text.hpp"

#include <gtest/gtest.h>

#include <cerrno>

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
