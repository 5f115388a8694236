#include "platform/url.hpp"

#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <string>

namespace url = tarvion::url;

namespace {

const std::string kCasesPath = std::string(TARVION_SOURCE_DIR) + "/tests/fixtures/url_cases.json";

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
    if (c["href"].is_null()) {
      EXPECT_FALSE(parsed) << input << " parsed as " << parsed->href();
      continue;
    }
    ASSERT_TRUE(parsed) << input << ": " << parsed.error().message();
    EXPECT_EQ(parsed->href(), c["href"].get<std::string>()) << input;
    EXPECT_EQ(parsed->host, c["host"].get<std::string>()) << input;
  }
}

TEST(UrlParse, CaseTableMatchesNodeUrl) {
  if (std::system("node --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  const std::string script = std::string(TARVION_SOURCE_DIR) + "/tests/peers/url_cases.js";
  const std::string command = "node '" + script + "' '" + kCasesPath + "'";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  ASSERT_EQ(pclose(pipe), 0);
  const auto node = nlohmann::json::parse(output);
  const auto cases = load_cases();
  ASSERT_EQ(node.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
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
  EXPECT_FALSE(url::parse("https://" + std::string(100'000, '%')));
}

TEST(FormUrlencoded, ParsesLikeBrowsers) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string input;
    Pairs expected;
  };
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
