/*
 * Checks the web3 gateway from the outside in five areas: parsing gateway paths, decoding queries,
 * parsing non-special URLs, building responses and running the request handler. Table-driven cases
 * flatten each outcome to text or to a few fields, so that adding a case means adding a row. The
 * URL test compares against a live node process and skips itself when node is absent. The handler
 * test runs whole requests against a resolution state with no provider, so its answers come either
 * from checks made ahead of the chain or from the failed read.
 */
#include "web/web3.hpp"
#include "names/ens.hpp"
#include "platform/url.hpp"
#include "support/run.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace web3 = tarvion::web::web3;
namespace url = tarvion::url;

namespace {

// Flattens the three-way outcome to one string so a table row can compare it in a single
// assertion. Optional parts are printed only when present, which keeps an absent query apart from
// an empty one: the latter ends in " query=". Any outcome that is neither Redirect nor Invalid
// must be a ParsedRequest, or std::get throws.
std::string describe(const web3::GatewayPath& outcome) {
  if (const auto* r = std::get_if<web3::Redirect>(&outcome)) return "Redirect " + r->location;
  if (const auto* i = std::get_if<web3::Invalid>(&outcome)) return "Invalid " + i->message;
  const auto& p = std::get<web3::ParsedRequest>(outcome);
  std::string out = "Parsed " + p.authority.target;
  if (p.authority.chain_id) out += ":" + std::to_string(*p.authority.chain_id);
  out += " path=" + p.path + " segments=";
  for (const auto& s : p.segments) out += "[" + s + "]";
  if (p.query) out += " query=" + *p.query;
  return out;
}

// "0x" plus 40 hex digits, 42 characters in all. The rows derive near misses from it: substr(2)
// drops the prefix and is still accepted, while substr(0, 41) loses one digit and is rejected. The
// mixed case shows that an address keeps its spelling, whereas names come back in lower case.
const std::string kAddress = "0xAbCdEf0123456789aBcDeF0123456789abcdef01";
// Starts with the "Invalid " that describe() puts in front; the handler test expects the same
// message without it.
const std::string kAuthorityError = "Invalid web3 URL authority must be 0x contract address, .eth name, or .wei name";

}  // namespace

TEST(Web3GatewayPath, FormsRedirectsAndRejections) {
  struct Case {
    std::string path;
    std::optional<std::string> query;
    std::string expected;
  };
  const Case cases[] = {
      {"/other/x", std::nullopt, "Invalid Path must begin with `/web3/`"},
      {"/web3/example.eth", std::nullopt, "Redirect /web3/example.eth/"},
      {"/web3/example.eth", "x=1", "Redirect /web3/example.eth/?x=1"},
      {"/web3/example.eth", "", "Redirect /web3/example.eth/"},
      {"/web3/web3%3A%2F%2Fexample.eth%2Findex.html%3Fa%3D1%23top", "ignored=1",
       "Redirect /web3/example.eth/index.html?a=1#top"},
      {"/web3/web3%3A%2F%2Fexample.eth", std::nullopt, "Redirect /web3/example.eth/"},
      {"/web3/web3%3A%2F%2Fexample.eth%2F", std::nullopt, "Redirect /web3/example.eth/"},
      {"/web3/web3%3A%2F%2FExample.ETH%3F%23", std::nullopt, "Redirect /web3/Example.ETH/?#"},
      {"/web3/web%2Bweb3%3A%2F%2Fexample.eth%3A5%2F", std::nullopt, "Redirect /web3/example.eth:5/"},
      {"/web3/web3%3A%2F%2Fuser%3Apw%40example.eth%2Fa%20b%2F..%2Fc", std::nullopt, "Redirect /web3/example.eth/c"},
      {"/web3/web3%3A%2F%2Fexample.eth%3A65536%2F", std::nullopt,
       "Invalid Protocol handler target is not valid web3 URL"},
      {"/web3/web3%3A%2F%2Fexa%5Emple.eth%2F", std::nullopt, "Invalid Protocol handler target is not valid web3 URL"},
      {"/web3/web3%3A%2F%2F%2Findex.html", std::nullopt, "Invalid web3 URL is missing authority"},
      {"/web3/WEB3%3A%2F%2Fexample.eth%2F", std::nullopt, "Redirect /web3/WEB3%3A%2F%2Fexample.eth%2F/"},
      {"/web3/example.eth:65536/", std::nullopt, "Parsed example.eth:65536 path=/ segments="},
      {"/web3/example.eth:18446744073709551615/", std::nullopt,
       "Parsed example.eth:18446744073709551615 path=/ segments="},
      {"/web3/example.eth:18446744073709551616/", std::nullopt, "Invalid web3 URL chain id must be numeric"},
      {"/web3/Example.ETH/", std::nullopt, "Parsed example.eth path=/ segments="},
      {"/web3/name.WEI/", "", "Parsed name.wei path=/ segments= query="},
      {"/web3/example.eth:1/", std::nullopt, "Parsed example.eth:1 path=/ segments="},
      {"/web3/example.eth:+01/", std::nullopt, "Parsed example.eth:1 path=/ segments="},
      {"/web3/example.eth:/", std::nullopt, "Invalid web3 URL chain id must be numeric"},
      {"/web3/example.eth:+/", std::nullopt, "Invalid web3 URL chain id must be numeric"},
      {"/web3/example.eth:one/", std::nullopt, "Invalid web3 URL chain id must be numeric"},
      {"/web3/" + kAddress + "/", std::nullopt, "Parsed " + kAddress + " path=/ segments="},
      {"/web3/" + kAddress.substr(2) + ":1/", std::nullopt, "Parsed " + kAddress.substr(2) + ":1 path=/ segments="},
      {"/web3/0X" + kAddress.substr(2) + "/", std::nullopt, kAuthorityError},
      {"/web3/" + kAddress.substr(0, 41) + "/", std::nullopt, kAuthorityError},
      {"/web3/" + kAddress + "0/", std::nullopt, kAuthorityError},
      {"/web3/eth/", std::nullopt, kAuthorityError},
      {"/web3/a:b:1/", std::nullopt, kAuthorityError},
      {"/web3/:1/", std::nullopt, kAuthorityError},
      {"/web3//x", std::nullopt, "Invalid web3 URL authority is empty"},
      {"/web3/example.eth/a%2Fb/%20c//", "q", "Parsed example.eth path=/a%2Fb/%20c// segments=[a/b][ c] query=q"},
      {"/web3/example.eth/%FF", std::nullopt, "Invalid Protocol handler target is not valid UTF-8"},
      {"/web3/example.eth/%zz/%E2%82%AC", std::nullopt, "Parsed example.eth path=/%zz/%E2%82%AC segments=[%zz][€]"},
  };
  for (const auto& c : cases) {
    // The path is streamed so a failure names its row, and EXPECT lets the remaining rows still
    // run.
    EXPECT_EQ(describe(web3::parse_gateway_path(c.path, c.query)), c.expected) << c.path;
  }
}

TEST(Web3GatewayPath, QueryParameters) {
  EXPECT_TRUE(web3::decode_query_params(std::nullopt).empty());
  // Order and repeated keys are kept, so "a" appears twice. The empty piece between the two
  // ampersands is skipped, and "c" without an equals sign gets an empty value. The undecodable
  // byte %FF becomes U+FFFD here, whereas in a path it rejects the whole request.
  const std::vector<web3::KeyValue> expected = {{"a", "1"}, {"b", "x y"}, {"c", ""},
                                                {"d", "€"}, {"a", "2"},   {"e", "\xEF\xBF\xBD"}};
  EXPECT_EQ(web3::decode_query_params("a=1&b=x+y&&c&d=%E2%82%AC&a=2&e=%FF"), expected);
}

// Browsers' URL parser (node's) is the reference for the handler form.
TEST(Web3GatewayPath, NonSpecialUrlsMatchNode) {
  // The shell returns a non-zero status when it cannot find node, so machines without it skip the
  // comparison instead of failing.
  if (std::system("node --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  // Each entry must be valid UTF-8, because dump() throws on anything else. JSON escaping is what
  // carries the control characters, quotes and backslashes to node unchanged.
  const std::vector<std::string> inputs = {
      "web3://example.eth",
      "web3://Example.ETH:5/a/../b/./c?x=%zz y#f g",
      "web+web3://u:p@host.eth:0/%2e%2E/x",
      "web3://h\x01st/\xC3\xA9?\"'<>`#`\"",
      "web3://[::1]:65535/",
      "web3://example.eth:65536/",
      "web3://ex^ample.eth/",
      "web3://ex%zzample.eth/p",
      "web3://host\\path/",
      "web3:///index.html",
      "web3://:5/",
      " web3://a.eth/x\t y ",
  };
  const std::string dir = ::testing::TempDir();
  {
    // Both streams are temporaries, destroyed at the end of their own statement. That flushes and
    // closes the files before node is started to read them.
    std::ofstream(dir + "/web3_inputs.json") << nlohmann::json(inputs).dump();
    // The script prints one array entry per input, in input order, with null where the URL
    // constructor throws. The loop below relies on that pairing by index.
    std::ofstream(dir + "/web3_urls.js")
        << "const inputs = JSON.parse(require('fs').readFileSync(process.argv[2], 'utf8'));\n"
           "console.log(JSON.stringify(inputs.map(s => { try { const u = new URL(s);\n"
           "  return {host: u.host, path: u.pathname, query: u.search, hash: u.hash}; } catch { return null; } })));\n";
  }
  FILE* pipe = popen(("node '" + dir + "/web3_urls.js' '" + dir + "/web3_inputs.json'").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  // pclose waits for node and returns its exit status. Checking it before parsing reports a
  // crashed script as such and not as a JSON error.
  ASSERT_EQ(pclose(pipe), 0);
  const auto node = nlohmann::json::parse(output);
  ASSERT_EQ(node.size(), inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    auto ours = url::parse_non_special(inputs[i]);
    // A null means node refused the input, so our parser has to refuse it as well; there are no
    // fields left to compare.
    if (node[i].is_null()) {
      EXPECT_FALSE(ours) << inputs[i];
      continue;
    }
    // This has to be an ASSERT, since the lines after it dereference the result.
    ASSERT_TRUE(ours) << inputs[i] << ": " << ours.error().message();
    // node's host includes the port, so it is rebuilt here from the two fields. The test is for
    // presence, not value: port 0 still gives "host.eth:0".
    std::string host = ours->host;
    if (ours->port) host += ":" + std::to_string(*ours->port);
    EXPECT_EQ(host, node[i]["host"].get<std::string>()) << inputs[i];
    EXPECT_EQ(ours->path, node[i]["path"].get<std::string>()) << inputs[i];
    // node's search/hash hide an empty query/fragment; ours keeps them apart.
    EXPECT_EQ(ours->query && !ours->query->empty() ? "?" + *ours->query : "", node[i]["query"].get<std::string>())
        << inputs[i];
    EXPECT_EQ(ours->fragment && !ours->fragment->empty() ? "#" + *ours->fragment : "",
              node[i]["hash"].get<std::string>())
        << inputs[i];
  }
}

TEST(Web3ContractResponse, FiltersHeadersAndAddsPolicy) {
  // Names and values are trimmed, including the U+3000 and U+00A0 around X-C, and names are
  // lower-cased. Dropped are the cookie, the name with an inner space, the value with a line
  // break, the service worker scope and the contract's own length, which would not match the
  // three-byte body.
  const std::vector<web3::KeyValue> headers = {{"Content-Type ", " text/css"},
                                               {"Set-Cookie", "a=b"},
                                               {"X-A", "1"},
                                               {"x-a", "2"},
                                               {"Bad Name", "v"},
                                               {"X-B", "a\nb"},
                                               {"\xE3\x80\x80X-C\xC2\xA0", "\tv\xC3\xA9 "},
                                               {"Service-Worker-Allowed", "/"},
                                               {"Content-Length", "1"},
                                               {"Content-Security-Policy", "default-src 'self'"}};
  // The explicit length 3 keeps the NUL byte and what follows it, proving that the body is treated
  // as binary.
  auto response =
      web3::build_contract_response(299, false, std::string("\xFF\x00z", 3), headers, std::nullopt, std::nullopt);
  EXPECT_EQ(response.result_int(), 299u);
  std::vector<std::string> seen;
  // Iterating shows repeated fields, which a lookup by name would hide.
  for (const auto& field : response) {
    seen.push_back(std::string(field.name_string()) + ": " + std::string(field.value()));
  }
  // The sandbox policy is added next to the contract's own and does not replace it. Browsers
  // enforce every policy they receive, so a contract can tighten the sandbox but not lift it.
  const std::vector<std::string> expected = {"content-type: text/css",
                                             "x-a: 1",
                                             "x-a: 2",
                                             "x-c: v\xC3\xA9",
                                             "content-security-policy: default-src 'self'",
                                             "content-security-policy: sandbox allow-scripts allow-forms allow-popups"};
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(response.body(), std::string("\xFF\x00z", 3));

  // Defaults only fill in what the contract left out; HEAD keeps the length, not the body.
  auto head = web3::build_contract_response(200, true, "<p>hi</p>", {{"cache-control", "no-cache"}},
                                            "text/html; charset=utf-8", "public, max-age=31536000, immutable");
  EXPECT_EQ(head["content-type"], "text/html; charset=utf-8");
  EXPECT_EQ(head["cache-control"], "no-cache");
  // Nine is the byte count of "<p>hi</p>", the body that HEAD leaves out.
  EXPECT_EQ(head["content-length"], "9");
  EXPECT_TRUE(head.body().empty());
  // HTTP allows no body with these two statuses, so "x" is discarded even though the request is
  // not HEAD.
  for (unsigned status : {204u, 304u}) {
    EXPECT_TRUE(web3::build_contract_response(status, false, "x", {}, std::nullopt, std::nullopt).body().empty());
  }
}

TEST(Web3ContractResponse, TextErrorsAndPages) {
  // The second argument chooses between plain text and an HTML page. In text form the detail
  // becomes the body, and the summary stands in when there is no detail. The extra header is kept
  // in both forms.
  auto text =
      web3::text_or_site_error(405, false, "Method not allowed", "summary", "Allowed methods: GET, HEAD", "tarvion.eth",
                               "/web3", std::pair{std::string_view("allow"), std::string_view("GET, HEAD")});
  EXPECT_EQ(text.result_int(), 405u);
  EXPECT_EQ(text["content-type"], "text/plain; charset=utf-8");
  EXPECT_EQ(text["cache-control"], "no-store");
  EXPECT_EQ(text["allow"], "GET, HEAD");
  EXPECT_EQ(text.body(), "Allowed methods: GET, HEAD");
  EXPECT_EQ(web3::text_or_site_error(404, false, "t", "the summary", std::nullopt, "h", "/").body(), "the summary");
  auto page = web3::text_or_site_error(502, true, "Web3 content load failed", "s", "d", "h", "/p",
                                       std::pair{std::string_view("allow"), std::string_view("GET")});
  EXPECT_EQ(page.result_int(), 502u);
  EXPECT_NE(std::string(page["content-type"]).find("text/html"), std::string::npos);
  EXPECT_EQ(page["allow"], "GET");
}

// The steps before any chain read, and a content failure, through the handler itself.
TEST(Web3Gateway, AnswersBeforeAndWithoutAChain) {
  namespace http = tarvion::web::beast_http;
  tarvion::names::ResolutionState state;  // no provider: every contract read fails
  struct Case {
    http::verb method;
    std::string target;
    unsigned status;
    std::string header;  // "name: value" expected on the answer
    std::string body;
  };
  const std::string zero = "0x" + std::string(40, '0');
  // The rows follow the order of the checks. A wrong method is refused first, even on a bare
  // /web3, then come redirects, authority errors and the chain id. Chain 10 parses correctly but
  // is refused by the handler. Only the last row, a well-formed address, gets as far as a contract
  // read, which fails with 502.
  const Case cases[] = {
      {http::verb::post, "/web3", 405, "allow: GET, HEAD", "Allowed methods: GET, HEAD"},
      {http::verb::get, "/web3/?x=1", 307, "location: /", ""},
      {http::verb::get, "/web3/example.eth?x=1", 307, "location: /web3/example.eth/?x=1", ""},
      {http::verb::get, "/web3/nope/", 400, "cache-control: no-store",
       "web3 URL authority must be 0x contract address, .eth name, or .wei name"},
      {http::verb::get, "/web3/example.eth:10/", 400, "content-type: text/plain; charset=utf-8",
       "Unsupported chain id 10. Tarvion currently supports only Ethereum mainnet (chain id 1)."},
      {http::verb::head, "/web3/" + zero + "/", 502, "cache-control: no-store", "no Ethereum provider is configured"},
  };
  for (const auto& c : cases) {
    tarvion::web::Request request;
    request.method(c.method);
    request.target(c.target);
    // Asking for plain text selects the text form of errors, which lets the bodies be compared
    // exactly.
    request.set(http::field::accept, "text/plain");
    auto response = tarvion::test::run(web3::proxy_request(state, std::move(request)));
    EXPECT_EQ(response.result_int(), c.status) << c.target;
    // Splits at the first ": ", which each row must contain. In "allow: GET, HEAD" the colon is at
    // 5, so the value starts at 7.
    const auto colon = c.header.find(": ");
    EXPECT_EQ(std::string(response[c.header.substr(0, colon)]), c.header.substr(colon + 2)) << c.target;
    EXPECT_EQ(response.body(), c.body) << c.target;
  }
}
