/*
 * Checks the URL code from two sides. One parser must agree with browsers, so it is compared with
 * a JSON case table, and that table is itself compared with Node. The strict reader and the two
 * splitters must instead leave text as written, and are checked with tables in the tests. Those
 * tables keep an absent part (nullopt) apart from one that is present but empty, a difference most
 * of the edge cases turn on.
 */
#include "platform/url.hpp"
#include "support/paths.hpp"

#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <optional>
#include <string>
#include <string_view>

namespace url = tarvion::url;

namespace {

const std::string kCasesPath = tarvion::test::source_dir() + "/tests/fixtures/url_cases.json";

// A missing or damaged file makes the parse throw, which fails the calling test instead of passing
// it with no cases.
nlohmann::json load_cases() {
  std::ifstream in(kCasesPath);
  return nlohmann::json::parse(in);
}

}  // namespace

// The table holds what a browser's URL parser gives for each input (checked against
// Node's URL below); ours must agree, save for the schemes it refuses on purpose.
TEST(UrlParse, AgreesWithTheCaseTable) {
  for (const auto& c : load_cases()) {
    const std::string input = c["input"];
    auto parsed = url::parse(input);
    // A null href marks an input that must be refused; such a row has no host to compare.
    if (c["href"].is_null()) {
      EXPECT_FALSE(parsed) << input << " parsed as " << parsed->href();
      continue;
    }
    // ASSERT and not EXPECT, because the lines below dereference the result.
    ASSERT_TRUE(parsed) << input << ": " << parsed.error().message();
    EXPECT_EQ(parsed->href(), c["href"].get<std::string>()) << input;
    EXPECT_EQ(parsed->host, c["host"].get<std::string>()) << input;
  }
}

TEST(UrlParse, CaseTableMatchesNodeUrl) {
  // The comparison needs an outside program, so without it the test is skipped and not failed.
  if (std::system("node --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  const std::string script = tarvion::test::source_dir() + "/tests/peers/url_cases.js";
  // Single quotes keep paths with spaces in one piece for the shell.
  const std::string command = "node '" + script + "' '" + kCasesPath + "'";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  // All output has been read by now, so the script cannot be stuck on a full pipe; a nonzero
  // status means that it failed.
  ASSERT_EQ(pclose(pipe), 0);
  const auto node = nlohmann::json::parse(output);
  const auto cases = load_cases();
  // Rows are matched by position, so both lists must have the same length before they are indexed.
  ASSERT_EQ(node.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Rows marked this way differ on purpose, so Node's answer says nothing about them.
    if (cases[i].value("differs_from_browsers", false)) continue;
    const std::string input = cases[i]["input"];
    if (cases[i]["href"].is_null()) {
      EXPECT_TRUE(node[i].is_null()) << input << " parses in node as " << node[i].dump();
    } else {
      ASSERT_FALSE(node[i].is_null()) << input << " fails in node";
      EXPECT_EQ(node[i]["href"], cases[i]["href"]) << input;
      EXPECT_EQ(node[i]["host"], cases[i]["host"]) << input;
    }
  }
}

TEST(UrlParse, SplitsCredentialsPortAndParts) {
  auto parsed = url::parse("https://a:b@host:8443/p/q?x=1#frag");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->username, "a");
  EXPECT_EQ(parsed->password, "b");
  EXPECT_EQ(parsed->host, "host");
  EXPECT_EQ(parsed->port, 8443);
  EXPECT_EQ(parsed->path, "/p/q");
  EXPECT_EQ(parsed->query, "x=1");
  EXPECT_EQ(parsed->fragment, "frag");
  // A hostile header value: no crash, no huge allocation.
  EXPECT_FALSE(url::parse(std::string(100'000, '[')));
  // 100,000 percent signs as a host, none of them starting a valid escape.
  EXPECT_FALSE(url::parse("https://" + std::string(100'000, '%')));
}

TEST(FormUrlencoded, ParsesLikeBrowsers) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string input;
    Pairs expected;
  };
  // Empty pieces between '&' give no pair, and a name without '=' gets an empty value. Only the
  // first '=' splits, so "a=b=c" gives "a" and "b=c". '+' becomes a space, names are decoded like
  // values (%64 is 'd'), and a broken escape stays as text. %00 gives a real NUL, hence the
  // explicit length of 2. The byte FF is not valid UTF-8 and becomes U+FFFD (EF BF BD), while C3
  // A9 passes unchanged.
  const Case cases[] = {
      {"", {}},
      {"&&", {}},
      {"domain=a.eth&enable=true", {{"domain", "a.eth"}, {"enable", "true"}}},
      {"domain=a.eth&domain=b.eth", {{"domain", "a.eth"}, {"domain", "b.eth"}}},
      {"flag", {{"flag", ""}}},
      {"a=b=c", {{"a", "b=c"}}},
      {"=v", {{"", "v"}}},
      {"d=a%2Fb+c", {{"d", "a/b c"}}},
      {"d=%zz%", {{"d", "%zz%"}}},
      {"d=%4", {{"d", "%4"}}},
      {"d=%00x", {{"d", std::string("\0x", 2)}}},
      {"d=%FF%C3%A9", {{"d", "\xEF\xBF\xBD\xC3\xA9"}}},
      {"%64omain=x", {{"domain", "x"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(url::parse_form_urlencoded(c.input), c.expected) << c.input;
}

namespace {

using Opt = std::optional<std::string>;

// Copies the view into a string so that it compares with the table, keeping nullopt apart from "".
Opt opt(const std::optional<std::string_view>& view) { return view ? Opt(std::string(*view)) : std::nullopt; }

}  // namespace

// The strict reader keeps every part as written: what the daemon sends or logs is the
// text it was given, not a normalized one.
TEST(UriParse, KeepsThePartsAsWritten) {
  using Kind = url::Uri::HostKind;
  // In the optional fields {} means that the delimiter was not there, and "" that it was there
  // with nothing after it.
  struct Case {
    std::string input;
    Kind kind;
    Opt userinfo;
    std::string host;
    Opt port;
    std::string host_and_port;
    std::string path;
    Opt query;
    Opt fragment;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8545/", Kind::ipv4, {}, "127.0.0.1", "8545", "127.0.0.1:8545", "/", {}, {}},
      {"HTTP://Ex%41mple.COM/a/./b/../c?x=%20&y#f/?",
       Kind::name,
       {},
       "Ex%41mple.COM",
       {},
       "Ex%41mple.COM",
       "/a/./b/../c",
       "x=%20&y",
       "f/?"},
      {"https://u:p%40w@h:/", Kind::name, "u:p%40w", "h", "", "h:", "/", {}, {}},
      {"http://@h", Kind::name, "", "h", {}, "h", "", {}, {}},
      {"http://[::1]:0/x", Kind::ipv6, {}, "[::1]", "0", "[::1]:0", "/x", {}, {}},
      {"http://[::FFFF:1.2.3.4]", Kind::ipv6, {}, "[::FFFF:1.2.3.4]", {}, "[::FFFF:1.2.3.4]", "", {}, {}},
      {"http://[v1.a:b]:99999", Kind::ipv_future, {}, "[v1.a:b]", "99999", "[v1.a:b]:99999", "", {}, {}},
      // Not dotted-decimal: a name (the resolver's business), never a host cut short.
      {"http://1.2.3.4.5/", Kind::name, {}, "1.2.3.4.5", {}, "1.2.3.4.5", "/", {}, {}},
      {"http://01.2.3.4", Kind::name, {}, "01.2.3.4", {}, "01.2.3.4", "", {}, {}},
      {"http://1.2.3.4x", Kind::name, {}, "1.2.3.4x", {}, "1.2.3.4x", "", {}, {}},
      {"http://", Kind::name, {}, "", {}, "", "", {}, {}},
      {"http:/x", Kind::none, {}, "", {}, "", "/x", {}, {}},
      {"mailto:a@b?", Kind::none, {}, "", {}, "", "a@b", "", {}},
  };
  for (const auto& c : cases) {
    auto uri = url::parse_uri(c.input);
    ASSERT_TRUE(uri) << c.input << ": " << uri.error().message();
    EXPECT_EQ(uri->host_kind, c.kind) << c.input;
    EXPECT_EQ(opt(uri->userinfo), c.userinfo) << c.input;
    EXPECT_EQ(uri->host, c.host) << c.input;
    EXPECT_EQ(opt(uri->port), c.port) << c.input;
    EXPECT_EQ(uri->host_and_port, c.host_and_port) << c.input;
    EXPECT_EQ(uri->path, c.path) << c.input;
    EXPECT_EQ(opt(uri->query), c.query) << c.input;
    EXPECT_EQ(opt(uri->fragment), c.fragment) << c.input;
  }
  // A scheme may contain '+', '-', '.' and digits after its first letter, and its capitals are
  // kept.
  EXPECT_EQ(url::parse_uri("Web+3.x-y:z")->scheme, "Web+3.x-y");
}

// What a browser's parser would mend (spaces, backslashes, a second '@'), this one refuses.
TEST(UriParse, RefusesWhatTheGrammarRefuses) {
  // Each input breaks one rule, such as a scheme starting with a digit, a port with a letter, two
  // "::" in an address, or an escape without two hex digits. The last one is built with length 10
  // so that the NUL after the nine visible characters is part of it.
  const std::string inputs[] = {
      "",
      "no scheme",
      "//h/x",
      "1http://h/",
      " http://h/",
      "http://h/ ",
      "http://h/a b",
      "http://h\t/",
      "http://h\\x",
      "http://h/a\\b",
      "http://a@b@h/",
      "http://h:8o/",
      "http://h:80:90/",
      "http://h:80x",
      "http://[::1]x/",
      "http://[::1",
      "http://[1::2::3]/",
      "http://[fe80::1%25eth0]/",
      "http://[V1.x]/",
      "http://[v1.]/",
      "http://h%zz/",
      "http://h/%4",
      "http://h/%",
      "http://h/{}",
      "http://h/\xC3\xA9",
      "http://h/?a|b",
      "http://h/#a#b",
      "http://h/[x]",
      std::string("http://h/\0", 10),
  };
  for (const auto& input : inputs) {
    auto uri = url::parse_uri(input);
    ASSERT_FALSE(uri) << input << " parsed";
    // rfind with position 0 tests for a prefix: every refusal must start with the same words.
    EXPECT_EQ(uri.error().message().rfind("invalid URL: ", 0), 0u) << uri.error().message();
  }
}

TEST(SplitReference, SplitsAtTheFirstDelimiters) {
  struct Case {
    std::string input;
    Opt scheme, authority;
    std::string path;
    Opt query, fragment;
  };
  // A '?' after '#' belongs to the fragment, so "/ipfs/cid#a?b" has no query. A colon after a
  // slash starts no scheme, which leaves "a/b:c" all path. "//h" gives an authority without a
  // scheme, and "?#" gives a query and a fragment that are both present and empty.
  const Case cases[] = {
      {"/ipfs/cid/x?a#b", {}, {}, "/ipfs/cid/x", "a", "b"},
      {"/ipfs/cid#a?b", {}, {}, "/ipfs/cid", {}, "a?b"},
      {"http://h:1/ipfs/cid", "http", "h:1", "/ipfs/cid", {}, {}},
      {"//h/ipfs/cid", {}, "h", "/ipfs/cid", {}, {}},
      {"a/b:c", {}, {}, "a/b:c", {}, {}},
      {"x:", "x", {}, "", {}, {}},
      {"?#", {}, {}, "", "", ""},
      {"", {}, {}, "", {}, {}},
  };
  for (const auto& c : cases) {
    const auto ref = url::split_reference(c.input);
    EXPECT_EQ(opt(ref.scheme), c.scheme) << c.input;
    EXPECT_EQ(opt(ref.authority), c.authority) << c.input;
    EXPECT_EQ(ref.path, c.path) << c.input;
    EXPECT_EQ(opt(ref.query), c.query) << c.input;
    EXPECT_EQ(opt(ref.fragment), c.fragment) << c.input;
  }
}

// A request target as the server and every handler read it: '#' is no delimiter (a
// target has no fragment), the query is all after the first '?'.
TEST(SplitTarget, GivesPathAndQueryAsTheyStand) {
  struct Case {
    std::string target;
    Opt path, query;
  };
  const Case cases[] = {
      {"/", "/", {}},
      {"/a/b%2F?x=1&y=%20", "/a/b%2F", "x=1&y=%20"},
      {"/a?", "/a", ""},
      {"/a?b?c", "/a", "b?c"},
      {"/a#f?q#g", "/a#f", "q#g"},
      {"/a/../b", "/a/../b", {}},
      {"http://h:1/p?q", "/p", "q"},
      {"http://h:1", "/", {}},
      {"http://h?q/r", "/", "q/r"},
      {"HTTPS://h/p/", "/p/", {}},
      {"*", {}, {}},
      {"h:443", {}, {}},
      {"://h/p", {}, {}},
      {"?q", {}, "q"},
      {"", {}, {}},
  };
  for (const auto& c : cases) {
    const auto split = url::split_target(c.target);
    EXPECT_EQ(opt(split.path), c.path) << c.target;
    EXPECT_EQ(opt(split.query), c.query) << c.target;
  }
}
