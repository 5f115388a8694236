// Error pages and the text processing behind them.
#define SITE_ERROR_FUZZ_NO_ENTRY
#include "fuzz/site_error_fuzz.cpp"

#include "support/paths.hpp"
#include "web/site_error.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <regex>

namespace se = tarvion::web;
namespace http = boost::beast::http;

namespace {

// Builds the HTML form and hands back the body alone, so callers can search it as a string. The
// path defaults to "/x", which is why a test below looks for an address ending in "/x".
std::string page(unsigned status, std::string_view title, std::optional<std::string> detail, std::string_view host,
                 std::string_view path = "/x") {
  return se::build_site_error_response(status, true, title, "Summary", detail, host, path).body();
}

// Builds the plain text form with status 502. The title and summary hold `<`, `&`, `>` and both
// kinds of quotes, so an exact comparison shows that the text form leaves them unescaped.
std::string text(std::optional<std::string> detail, std::string_view host = "a.eth", std::string_view path = "/p") {
  return se::build_site_error_response(502, false, "Title <&>", "Sum 'q' \"d\"", detail, host, path).body();
}

// Each search resumes one character after the last match, so overlapping matches count: "aa" is
// found twice in "aaa".
std::size_t count(const std::string& haystack, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

/// The element names of the page in document order, each with its class attribute.
std::vector<std::string> element_outline(const std::string& html) {
  std::vector<std::string> out;
  // Group 1 is the element name and group 2 the class value, if there is one. Closing tags do not
  // match, since `/` cannot start a name. The raw string needs its own delimiter because the
  // pattern contains `)"`, which would end a plain one.
  const std::regex tag(R"re(<([a-z0-9]+)(?:[^>]*?class="([^"]*)")?[^>]*>)re");
  // Starting at `<body>` leaves out the elements of the head. On a page without that exact tag,
  // `find` gives `npos` and `substr` throws, which fails the test.
  const std::string body = html.substr(html.find("<body>"));
  for (std::sregex_iterator it(body.begin(), body.end(), tag), end; it != end; ++it) {
    // `<h1>` becomes "h1" and `<div class="brand">` becomes "div.brand". A value with two classes
    // stays one entry with its space, as in "section.brelt-panel hero".
    out.push_back((*it)[2].matched ? (*it)[1].str() + "." + (*it)[2].str() : (*it)[1].str());
  }
  return out;
}

}  // namespace

TEST(SiteErrorPage, TextFormLinesAndHeaders) {
  // The detail is trimmed to "why" and the empty path becomes "/", while the host keeps the case
  // it was given in.
  auto response = se::build_site_error_response(404, false, "Title <&>", "Sum", std::string("  why \n"), "Ex.ETH", "");
  EXPECT_EQ(response.result_int(), 404u);
  EXPECT_EQ(response[http::field::content_type], "text/plain; charset=utf-8");
  EXPECT_EQ(response[http::field::cache_control], "no-store");
  // Counts the header fields: Content-Type and Cache-Control and no third one, so a header added
  // to this response must be added here too.
  EXPECT_EQ(std::distance(response.begin(), response.end()), 2);
  EXPECT_EQ(response.body(), "Title <&>\nSum\nHost: Ex.ETH\nPath: /\nDetail: why");

  // A detail of blanks counts as no detail, so the "Detail:" line is left out.
  EXPECT_EQ(text(std::string("   ")), "Title <&>\nSum 'q' \"d\"\nHost: a.eth\nPath: /p");
  // The host line shows the host as received, with its spaces; the trimming of the detail does not
  // extend to it.
  EXPECT_EQ(text(std::nullopt, " b.wei "), "Title <&>\nSum 'q' \"d\"\nHost:  b.wei \nPath: /p");
  // The phrase is recognized in mixed case and after other text ("x: "), and the hint follows the
  // detail as the last line.
  EXPECT_EQ(text(std::string("x: No Execution RPCs Configured")),
            "Title <&>\nSum 'q' \"d\"\nHost: a.eth\nPath: /p\nDetail: x: No Execution RPCs Configured\n"
            "Hint: Configure custom Ethereum execution RPC endpoints in Tarvion settings: "
            "https://tarvion.localhost/settings");
}

TEST(SiteErrorPage, HtmlStructureAndSlots) {
  // Title, summary and detail each hold a character that HTML must escape. The host ends in a dot
  // and the path is empty, to pin how both are shown.
  auto response =
      se::build_site_error_response(404, true, "No <page>", "S & s", std::string(" d \"1\" "), "Example.ETH.", "");
  EXPECT_EQ(response[http::field::content_type], "text/html; charset=utf-8");
  EXPECT_EQ(response[http::field::cache_control], "no-store");
  const std::string& html = response.body();
  EXPECT_EQ(html.rfind("<!DOCTYPE html>", 0), 0u);
  EXPECT_NE(html.find("<html lang=\"en\">"), std::string::npos);
  EXPECT_NE(html.find("<title>No &lt;page&gt; | Tarvion</title>"), std::string::npos);
  // The status line is expected in two places of the page, so a count is needed where `find` would
  // be satisfied by one.
  EXPECT_EQ(count(html, "404 Not Found"), 2u);
  EXPECT_NE(html.find("<p class=\"meta-copy mono\">https://Example.ETH./</p>"), std::string::npos);
  EXPECT_NE(html.find("<p class=\"meta-copy\">d &quot;1&quot;</p>"), std::string::npos);
  EXPECT_NE(html.find("<p class=\"summary\">S &amp; s</p>"), std::string::npos);
  // The link drops the host's trailing dot but keeps its case, while the address line above still
  // shows "Example.ETH." as received.
  EXPECT_NE(html.find("href=\"https://app.ens.eth/profile/?name=Example.ETH\">Open in ENS app</a>"), std::string::npos);
  EXPECT_EQ(html.find("<script"), std::string::npos);
  EXPECT_EQ(html.find("Possible fix"), std::string::npos);

  // The whole body in document order: an element added, moved or given another class fails here.
  // The "detail-card" article belongs to this list because the call passes a detail that is not
  // blank.
  const std::vector<std::string> expected = {"body",
                                             "div.brelt-shell",
                                             "main.brelt-frame",
                                             "section.brelt-panel hero",
                                             "div.hero-top",
                                             "div.brand",
                                             "p.brand-title",
                                             "p.brand-copy",
                                             "div.badge-row",
                                             "span.brelt-badge error",
                                             "span.brelt-badge",
                                             "div.headline",
                                             "h1",
                                             "p.summary",
                                             "section.brelt-subtle-panel notice",
                                             "strong",
                                             "p",
                                             "section.meta-grid",
                                             "article.brelt-subtle-panel meta-card",
                                             "p.meta-label",
                                             "p.meta-copy mono",
                                             "article.brelt-subtle-panel meta-card",
                                             "p.meta-label",
                                             "p.meta-value",
                                             "p.meta-copy",
                                             "article.brelt-subtle-panel meta-card detail-card",
                                             "p.meta-label",
                                             "p.meta-copy",
                                             "div.actions",
                                             "button.brelt-button-secondary",
                                             "a.brelt-button-secondary",
                                             "a.brelt-button-primary"};
  EXPECT_EQ(element_outline(html), expected);
}

TEST(SiteErrorPage, HintCardsButtonsAndStatusLines) {
  // 599 has no standard reason phrase, so the status line falls back to "599 Error". The detail
  // matches a hint phrase despite its capitals.
  const std::string with_hint = page(599, "T", std::string("Failed: ALL configured execution RPCs failed"), "x.wei");
  EXPECT_EQ(count(with_hint, "599 Error"), 2u);
  EXPECT_NE(with_hint.find("Possible fix"), std::string::npos);
  EXPECT_NE(with_hint.find("href=\"https://tarvion.localhost/settings\">Open RPC settings</a>"), std::string::npos);
  EXPECT_EQ(with_hint.find("Open in ENS app"), std::string::npos);
  const auto outline = element_outline(with_hint);
  // Compares from the actions block to the end of the page. If the block were missing, the range
  // would be empty and the comparison would fail.
  const auto actions = std::find(outline.begin(), outline.end(), "div.actions");
  EXPECT_EQ(std::vector<std::string>(actions, outline.end()),
            (std::vector<std::string>{"div.actions", "button.brelt-button-secondary", "a.brelt-button-secondary",
                                      "a.brelt-button-primary"}));

  // The spaces around the host are trimmed for the ENS link but kept in the address shown, so "
  // .eth  " appears in both forms. The blank detail yields no detail card.
  const std::string plain = page(502, "T", std::string("   "), "  .eth  ");
  EXPECT_EQ(plain.find("Detail</p>"), std::string::npos);
  EXPECT_EQ(plain.find("Open RPC settings"), std::string::npos);
  EXPECT_NE(plain.find("profile/?name=.eth\""), std::string::npos);
  EXPECT_NE(plain.find("https://  .eth  /x"), std::string::npos);
  EXPECT_NE(plain.find("href=\"https://tarvion.localhost\">Open Tarvion dashboard</a>"), std::string::npos);
  EXPECT_NE(page(502, "T", std::nullopt, "a.eth").find("502 Bad Gateway"), std::string::npos);

  EXPECT_FALSE(se::should_show_execution_rpc_settings_hint(std::nullopt));
  // Mentioning execution RPCs and a failure is not enough; the next line shows a fuller phrase
  // that does bring the hint.
  EXPECT_FALSE(se::should_show_execution_rpc_settings_hint(std::string("execution rpcs failed")));
  EXPECT_TRUE(se::should_show_execution_rpc_settings_hint(std::string("No execution RPCs configured")));
}

TEST(SiteErrorPage, PrefersHtml) {
  struct Case {
    std::optional<std::string> dest, accept;
    bool html;
  };
  const Case cases[] = {
      {"Document", std::nullopt, true},
      {"IFRAME", "*/*", true},
      {"empty", "text/css,TEXT/HTML;q=0.9", true},
      {"image", "*/*", false},
      {std::nullopt, std::nullopt, false},
      {"", "application/xhtml+xml", true},
      {"docu\x80ment", "*/*", false},
      {"document", std::nullopt, true},
      {"script", "text/ht\x01ml", false},
  };
  for (const auto& c : cases) {
    http::fields headers;
    // An unset optional leaves the header out altogether, which is a different case from the empty
    // value in the sixth row.
    if (c.dest) headers.insert("Sec-Fetch-Dest", *c.dest);
    if (c.accept) headers.insert("Accept", *c.accept);
    EXPECT_EQ(se::prefers_html_error_page(headers), c.html) << c.dest.value_or("-") << " " << c.accept.value_or("-");
  }
  http::fields two;
  // `insert` keeps both fields instead of replacing the first, so the request really carries two
  // destinations. The later "document" must not turn an image request into one for a page.
  two.insert("Sec-Fetch-Dest", "image");
  two.insert("Sec-Fetch-Dest", "document");
  EXPECT_FALSE(se::prefers_html_error_page(two));
}

TEST(SiteErrorText, Functions) {
  // The `&` of an existing "&amp;" is escaped again, so text must be escaped exactly once on its
  // way into the page.
  EXPECT_EQ(se::escape_html("a&b<c>\"d'&amp;"), "a&amp;b&lt;c&gt;&quot;d&#39;&amp;amp;");
  // A lone `>` is dropped and an unclosed `<` swallows the rest: "y<i" leaves "y".
  EXPECT_EQ(se::strip_html_tags("a > b"), "a  b");
  EXPECT_EQ(se::strip_html_tags("x <b>bold</b> y<i"), "x bold y");
  // The bytes are an em space and a no-break space in UTF-8, both treated as whitespace. The
  // literal is split because a "c" directly after `\xa0` would be read as another hex digit.
  EXPECT_EQ(se::collapse_whitespace(" \t a\n\n b\xe2\x80\x83\xc2\xa0"
                                    "c  "),
            "a b c");

  // One pass only: "&amp;lt;" gives "&lt;", not "<". Names are case-sensitive, and unknown names,
  // surrogates, numbers past 10FFFF and empty numbers stay as written. 4294967296 is 2^32 and must
  // not wrap to zero in 32 bits.
  const std::pair<std::string_view, std::string_view> entities[] = {
      {"&amp;lt;", "&lt;"},
      {"&#x41;&#65;", "AA"},
      {"&#xD800;", "&#xD800;"},
      {"&nbsp;", "&nbsp;"},
      {"&AMP;", "&AMP;"},
      {"&;", "&;"},
      {"a & b", "a & b"},
      {"&a&amp;", "&a&amp;"},
      {"&quot;&apos;&gt;", "\"'>"},
      {"&#+65;&#X+42;", "AB"},
      {"&#4294967296;", "&#4294967296;"},
      {"&#x110000;", "&#x110000;"},
      {"&#x10FFFF;", "\xf4\x8f\xbf\xbf"},
      {"&#x;&#;", "&#x;&#;"},
      {"&#xe9;", "\xc3\xa9"},
  };
  for (auto [in, out] : entities) EXPECT_EQ(se::decode_html_entities(in), out) << in;

  // The limit is inclusive: 220 characters stay whole, and the 221st is replaced by three dots.
  EXPECT_EQ(se::truncate_text(std::string(220, 'a')), std::string(220, 'a'));
  EXPECT_EQ(se::truncate_text(std::string(221, 'a')), std::string(220, 'a') + "...");
  std::string two_byte;
  for (int i = 0; i < 300; ++i) two_byte += "\xc3\xa9";
  // The limit counts characters, not bytes: 300 two-byte letters are cut after 220 of them, which
  // is 440 bytes, so no letter is split.
  EXPECT_EQ(se::truncate_text(two_byte), two_byte.substr(0, 440) + "...");
}

TEST(SiteErrorText, Summaries) {
  struct Case {
    std::optional<std::string> content_type;
    std::string body;
    std::optional<std::string> summary;
  };
  // For HTML, a "failed to resolve" message is preferred, then the title, then the visible text,
  // then a fixed sentence. Without a content type the body's start decides, and "<htm" is not
  // enough to count as HTML. An invalid byte becomes the replacement character.
  const Case cases[] = {
      {std::nullopt, " \n\t ", std::nullopt},
      {"text/plain", "", std::nullopt},
      {"text/plain", "first line\n\n    second line\n", "first line second line"},
      {"TEXT/HTML; charset=UTF-8", "<p>Oops: FAILED to Resolve /ipns/x.eth: not found</p>",
       "FAILED to Resolve /ipns/x.eth: not found"},
      {std::nullopt, "  \n<!DOCTYPE HTML><TITLE>Gateway &amp; <b>Error</b></TITLE><p>body</p>", "Gateway & Error"},
      {std::nullopt, "<html><div><span></span></div></html>",
       "Gateway returned HTML error page instead of site content."},
      {std::nullopt, "<html><title> </title><p>visible &lt;text&gt;</p></html>", "visible <text>"},
      {std::nullopt, "<htm not html", "<htm not html"},
      {"text/plain", "bad \xff byte", "bad \xef\xbf\xbd byte"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(se::summarize_error_detail(c.content_type, c.body), c.summary) << c.body;
  }
  const auto long_plain = se::summarize_error_detail(std::nullopt, std::string(500, 'z'));
  EXPECT_EQ(long_plain, std::string(220, 'z') + "...");
}

TEST(SiteErrorText, FuzzCorpusAndMutationsKeepTheProperties) {
  std::vector<std::string> inputs;
  for (const auto& entry :
       std::filesystem::directory_iterator(tarvion::test::source_dir() + "/fuzz/corpus/site_error_fuzz")) {
    std::ifstream in(entry.path(), std::ios::binary);
    inputs.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // With an empty corpus the loops below would pass without testing anything.
  ASSERT_GE(inputs.size(), 5u);
  // The fixed seed repeats the same number sequence on each run. Which file receives which
  // mutation still depends on the order in which the directory is listed, and that order is
  // unspecified.
  std::mt19937_64 rng(20261216);
  // The characters that tags, entities, numeric references, titles and doctypes are built from, so
  // that many edits land close to valid markup.
  const std::string_view alphabet = "<>&;#xX0123456789abcdefABCDEF \n\t/title!doctypehtml+";
  for (const auto& seed : inputs) {
    for (int round = 0; round < 400; ++round) {
      std::string input = seed;
      // Round 0 runs the corpus file unchanged; later rounds make one to six edits.
      const int edits = round == 0 ? 0 : 1 + static_cast<int>(rng() % 6);
      // Erasing can empty the input, and `rng() % input.size()` would then divide by zero.
      for (int e = 0; e < edits && !input.empty(); ++e) {
        const std::size_t at = rng() % input.size();
        switch (rng() % 4) {
          case 0: input[at] = static_cast<char>(rng()); break;
          case 1: input[at] = alphabet[rng() % alphabet.size()]; break;
          case 2: input.erase(at, rng() % 8); break;
          default: input.insert(at, 1, alphabet[rng() % alphabet.size()]);
        }
      }
      // The length is passed along with the bytes, so a zero byte from a mutation does not cut the
      // input short. The assertion ends the test at the first failing input.
      ASSERT_EQ(site_error_fuzz::run_one(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()), 0);
    }
  }
}
