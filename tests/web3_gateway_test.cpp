// The web3 gateway on real peers: contracts compiled by solc-js on anvil (with the real
// ENS contracts and the .wei registry), reached through the HTTPS front end with curl.
#include "web/web3.hpp"

#include "eth/abi.hpp"
#include "eth/namehash.hpp"
#include "eth_client/provider.hpp"
#include "names/ccip_read.hpp"
#include "names/ens.hpp"
#include "platform/http_client.hpp"
#include "support/ccip_gateway.hpp"
#include "support/dev_chain.hpp"
#include "support/https_front_end.hpp"
#include "support/run.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <mutex>

using namespace tarvion;
using namespace std::chrono_literals;
namespace eabi = eth::abi;

namespace {

using test::encode;
using test::word_of;

// There is no allow-same-origin here, so a contract's page runs in an opaque origin, apart from
// the dashboard. The tests compare the whole policy, so an added permission fails them.
constexpr std::string_view kSandbox = "sandbox allow-scripts allow-forms allow-popups";
// Default request headers of get(): error answers then arrive as plain text that can be compared
// exactly, not as the HTML error page.
const std::vector<std::string> kPlainText = {"-H", "Accept: text/plain"};

std::string address_text(const eth::Address& a) { return eth::to_hex_data(a); }

eabi::Type headers_type() { return eabi::Type::array(eabi::Type::tuple({eabi::Type::string(), eabi::Type::string()})); }

/// A request() return: (uint256 status word, string body, (string,string)[] headers).
eth::Bytes site_answer(eabi::Value status, std::string body, std::vector<std::pair<std::string, std::string>> headers) {
  eabi::Value::List list;
  for (auto& [k, v] : headers) list.emplace_back(eabi::Value::List{eabi::Value(k), eabi::Value(v)});
  // The result starts with three head words: the status, the offset of the body and the offset of
  // the headers. The tail follows, and the raw answer test edits these words by index.
  return encode({eabi::Type::uint(), eabi::Type::string(), headers_type()},
                {std::move(status), eabi::Value(std::move(body)), eabi::Value(std::move(list))});
}

/// 200, body "x" and `count` headers "x-h: v" whose offsets all point at one pair: a
/// small return that would decode to far more than its size.
eth::Bytes shared_headers(std::uint64_t count) {
  eth::Bytes out;
  // Appends n as one 32-byte big-endian word; the upper 24 bytes stay zero.
  const auto put = [&](std::uint64_t n) {
    eth::Bytes word(32, 0);
    for (unsigned i = 0; i < 8; ++i) word[31 - i] = static_cast<std::uint8_t>(n >> (8 * i));
    out.insert(out.end(), word.begin(), word.end());
  };
  // Writes the length and a single zero-padded word, so the text must not be longer than 32 bytes.
  const auto put_text = [&](std::string_view text) {
    put(text.size());
    eth::Bytes word(32, 0);
    std::copy(text.begin(), text.end(), word.begin());
    out.insert(out.end(), word.begin(), word.end());
  };
  // Offsets count from the start of the data. The three head words fill 0x60 bytes, so the body
  // starts there; its length and text words take 0x40 more, which puts the headers at 0xA0.
  put(200), put(0x60), put(0xA0);
  put_text("x");
  put(count);
  // Element offsets count from just after the count word. The table itself is 32 * count bytes
  // long, so every entry points at the one pair behind it: with 10,000 headers each entry is
  // 320,000, and the whole return is 320,384 bytes.
  for (std::uint64_t i = 0; i < count; ++i) put(32 * count);
  // Offsets inside the pair: its two head words end at 0x40, where the name starts, and the name's
  // length and text words end at 0x80, where the value starts.
  put(0x40), put(0x80);
  put_text("x-h");
  put_text("v");
  return out;
}

// Replaces one 32-byte word, counted from zero. The data must already reach past that word; it is
// taken by value, so a caller's sample stays intact for the next case.
eth::Bytes with_word(eth::Bytes data, std::size_t index, const eth::Hash32& word) {
  std::copy(word.begin(), word.end(), data.begin() + static_cast<std::ptrdiff_t>(32 * index));
  return data;
}

// Puts n in the last eight bytes and top in the very first one, so a nonzero top gives a number
// far beyond 64 bits: number_word(0, 1) is 2^248.
eth::Hash32 number_word(std::uint64_t n, std::uint8_t top = 0) {
  eth::Hash32 word{};
  word[0] = top;
  for (unsigned i = 0; i < 8; ++i) word[31 - i] = static_cast<std::uint8_t>(n >> (8 * i));
  return word;
}

// All tests share one World, because starting the chain and placing the contracts is costly to
// repeat. Contract modes, revert reasons and the raw answer therefore outlive a test, and each
// test has to set the ones it relies on.
class Web3GatewayTest : public ::testing::Test {
 protected:
  // A peer that cannot start fails every test (a throw here would only skip them).
  static void SetUpTestSuite() {
    try {
      world_ = new World();
    } catch (const std::exception& e) {
      // Kept in a static so that SetUp() can print the cause in each test that fails for it.
      setup_error_ = e.what();
    }
  }
  // A fatal failure in SetUp() keeps the test body from running, so the bodies may use world_
  // without checking it.
  void SetUp() override { ASSERT_NE(world_, nullptr) << setup_error_; }
  static void TearDownTestSuite() {
    delete world_;
    world_ = nullptr;
  }

  // Members are built from top to bottom and destroyed in reverse. The chain comes first because
  // the provider, the contracts and the front end depend on it.
  struct World {
    test::DevChain chain;
    std::map<std::string, test::Artifact> contracts = test::test_contracts("Web3Sites.sol");
    rt::Runtime runtime{2};
    std::shared_ptr<http::Client> client;
    names::ResolutionState state;
    // Guards the list below: the callback can run on a runtime thread while the test thread takes
    // the entries.
    std::mutex restarts_mutex;
    std::vector<std::string> restarts;  // "name kind lag"
    eth::Address echo, html, plain, reverting, raw, raw_html;
    eth::Address holder{0xAA, 0x01};  // the raw sites' answers live in this account's code
    std::unique_ptr<test::HttpsFrontEnd> front;
    // The off-chain gateway of ccip.eth: its answer is the echo site's address word.
    test::CcipGateway gateway{[this](const test::GatewayHit&) {
      // Twelve zero bytes and the 20 address bytes make the 32-byte word of an ABI address. echo
      // is read when a request comes in, so the gateway can be built before the echo site is
      // placed.
      eth::Bytes word(12, 0);
      word.insert(word.end(), echo.begin(), echo.end());
      return test::GatewayReply{200, fmt::format(R"({{"data":"{}"}})", eth::to_hex_data(word))};
    }};

    World() {
      runtime.start();
      names::OffchainGatewayPolicy loopback_gateways;
      // The test's own off-chain gateway is a local destination, which the policy has to allow for
      // ccip.eth to resolve.
      loopback_gateways.allow_local_destinations = true;
      state.offchain_http_client = names::make_offchain_gateway_client(runtime.executor(), loopback_gateways);
      client = std::make_shared<http::Client>(runtime.executor());
      state.provider = std::make_shared<eth::Provider>(client, chain.url());
      state.helios_synced->store(true);
      // Only records the request, so a test can compare the exact list of restarts asked for.
      state.request_light_client_restart = [this](std::string_view name, std::string_view kind, std::uint64_t lag) {
        std::lock_guard lock(restarts_mutex);
        restarts.push_back(fmt::format("{} {} {}", name, kind, lag));
      };

      // The pairs below each probe a header rule: spaces around name and value, one name in two
      // cases, a name with a space, a line break in a value, names a contract may not set, and a
      // byte that is not valid UTF-8.
      echo = chain.place(contracts.at("EchoSite"));
      for (auto [k, v] :
           std::vector<std::pair<std::string, std::string>>{{"Content-Type ", " text/plain; charset=utf-8"},
                                                            {"Set-Cookie", "a=b"},
                                                            {"X-A", "1"},
                                                            {"x-a", "2"},
                                                            {"Bad Name", "v"},
                                                            {"X-B", "a\nb"},
                                                            {"Clear-Site-Data", "\"*\""},
                                                            {"Service-Worker-Allowed", "/"},
                                                            {"X-Bytes", "caf\xE9"}}) {
        chain.transact(echo, "addHeader(string,string)", {eabi::Value(k), eabi::Value(v)});
      }
      html = chain.place(contracts.at("HtmlSite"));
      // The lone E9 byte is not valid UTF-8, so a page that was decoded and encoded again on its
      // way would come back changed.
      chain.transact(html, "setPage(string)", {eabi::Value(std::string("<h1>caf\xE9</h1>"))});
      plain = chain.place(contracts.at("PlainPage"));
      reverting = chain.place(contracts.at("RevertingSite"));
      chain.transact(reverting, "setReason(string)", {eabi::Value("connection refused")});
      raw = chain.place(contracts.at("RawSite"));
      // The two raw sites differ in their mode word: 5219 here sends the gateway to request(),
      // while the zero word below leaves it with html(). Both read the same holder.
      chain.transact(raw, "setUp(bytes32,address)", {eabi::Value::fixed(word_of("5219")), eabi::Value(holder)});
      raw_html = chain.place(contracts.at("RawSite"));
      chain.transact(raw_html, "setUp(bytes32,address)", {eabi::Value::fixed(eth::Hash32{}), eabi::Value(holder)});

      // echo.eth through the real registry and public resolver, echo.wei through the .wei registry.
      const auto resolver = chain.public_resolver();
      chain.set_ens_resolver("echo.eth", resolver);
      chain.transact(resolver, "setAddr(bytes32,address)",
                     {eabi::Value::fixed(eth::namehash("echo.eth")), eabi::Value(echo)});
      // This name gets a resolver but no address record, unlike nobody.eth, which gets neither.
      // Both have to end as unresolved.
      chain.set_ens_resolver("zero.eth", resolver);
      const auto names = test::test_contracts("NameResolution.sol");
      const auto offchain = chain.place(names.at("Ensip10Resolver"));
      chain.set_ens_resolver("ccip.eth", offchain);
      chain.transact(offchain, "setOffchain(bytes32,string[],uint8,address)",
                     {eabi::Value::fixed(eth::namehash("ccip.eth")),
                      eabi::Value(eabi::Value::List{eabi::Value(gateway.url("/{sender}/{data}.json"))}),
                      eabi::Value(std::uint64_t{0}), eabi::Value(eth::Address{})});
      // The code is written straight to the fixed address at which the resolver code looks for the
      // registry; an ordinary deployment would land elsewhere.
      chain.set_code(names::kWeiRegistryAddress, names.at("WeiRegistry").runtime);
      chain.transact(names::kWeiRegistryAddress, "setAddr(bytes32,address)",
                     {eabi::Value::fixed(names::wei_namehash("echo.wei")), eabi::Value(echo)});
      web::FrontEndState front_state;
      // Assigned only after the provider, the off-chain client and the restart callback are set,
      // so the front end gets all of them.
      front_state.web3 = state;
      front_state.rpc.rpc_url = chain.url();
      front_state.rpc.http_client = client;
      front = std::make_unique<test::HttpsFrontEnd>(front_state);
    }
    // Stops the front end while everything it uses still exists. Left to member order, the
    // gateway, declared after it, would go first.
    ~World() { front.reset(); }

    // Changes the answer of both raw sites at once and stays in force until the next call.
    void set_raw_answer(const eth::Bytes& data) { chain.set_code(holder, eth::to_hex(data)); }
    // Hands over the entries and leaves the list empty, so a call before a step also discards what
    // earlier steps recorded.
    std::vector<std::string> take_restarts() {
      std::lock_guard lock(restarts_mutex);
      return std::exchange(restarts, {});
    }
  };

  // Passing extra replaces the plain text Accept header instead of adding to it.
  static test::CurlAnswer get(const std::string& target, const std::vector<std::string>& extra = kPlainText) {
    return world_->front->curl("GET", "tarvion.localhost", target, extra);
  }
  // The default rest is the trailing slash that names the site's root; a target without it is
  // answered with a redirect.
  static std::string web3(const eth::Address& a, std::string_view rest = "/") {
    return "/web3/" + address_text(a) + std::string(rest);
  }

  static World* world_;
  static std::string setup_error_;
};
Web3GatewayTest::World* Web3GatewayTest::world_ = nullptr;
std::string Web3GatewayTest::setup_error_;

}  // namespace

// A 5219 site: segments and parameters reach request() as Solidity decodes them, the
// contract's status and filtered headers come back, by address and by name.
TEST_F(Web3GatewayTest, ServesAnErc5219Site) {
  // The path is split before it is decoded, so a%2Fb stays one segment with a slash inside. The
  // empty segments from the double and the trailing slash vanish. In the query, a+b becomes "a b",
  // the repeated q keeps its place, and q without "=" has an empty value.
  const std::string expected_body = "resource\n[a/b]\n[\xE2\x82\xAC]\n[ x]\nparams\n[q]=[1]\n[w]=[a b]\n[q]=[]";
  // The same request by address, by ENS name, by a name in capitals with chain id 1, by .wei name,
  // and by a name resolved off chain. All must give the same answer.
  const std::vector<std::string> targets = {
      web3(world_->echo, "/a%2Fb//%E2%82%AC/%20x/?q=1&w=a+b&q"), "/web3/echo.eth/a%2Fb//%E2%82%AC/%20x/?q=1&w=a+b&q",
      "/web3/ECHO.eth:1/a%2Fb//%E2%82%AC/%20x/?q=1&w=a+b&q",     "/web3/echo.wei/a%2Fb//%E2%82%AC/%20x/?q=1&w=a+b&q",
      "/web3/ccip.eth/a%2Fb//%E2%82%AC/%20x/?q=1&w=a+b&q",
  };
  for (const auto& target : targets) {
    auto answer = get(target);
    EXPECT_EQ(answer.status, 200u) << target << answer.error;
    EXPECT_EQ(answer.body, expected_body) << target;
    // Names differing only in case are one header to HTTP; both values must survive, in the
    // contract's order.
    std::vector<std::string> x_a = {"1", "2"};
    EXPECT_EQ(answer.all("x-a"), x_a) << target;
    EXPECT_EQ(answer["content-type"], "text/plain; charset=utf-8") << target;
    // The contract's E9 byte arrives as U+FFFD, which is EF BF BD in UTF-8.
    EXPECT_EQ(answer["x-bytes"], "caf\xEF\xBF\xBD") << target;
    EXPECT_EQ(answer.all("content-security-policy"), std::vector<std::string>{std::string(kSandbox)}) << target;
    // The world adds no cache-control to this site, and the gateway must not add one either; only
    // html() pages are expected to carry it.
    for (const char* dropped : {"set-cookie", "x-b", "clear-site-data", "service-worker-allowed", "cache-control"}) {
      EXPECT_FALSE(answer.has(dropped)) << target << " " << dropped;
    }
  }
  EXPECT_FALSE(world_->gateway.hits().empty());  // ccip.eth was answered off chain

  auto bare = get("/web3/echo.eth");
  // Without the trailing slash, a relative link in the page would resolve against /web3/ and lose
  // the site's name.
  EXPECT_EQ(bare.status, 307u);
  EXPECT_EQ(bare["location"], "/web3/echo.eth/");
  auto handler_form = get("/web3/web3%3A%2F%2Fecho.eth%2Fx%3Fa%3D1");
  EXPECT_EQ(handler_form.status, 307u);
  EXPECT_EQ(handler_form["location"], "/web3/echo.eth/x?a=1");

  // A contract's own 404 passes through with its body, unlike a gateway failure, which has the
  // gateway's text.
  auto missing = get("/web3/echo.eth/missing");
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.body, "resource\n[missing]\nparams");

  // HEAD makes the same calls and keeps the GET's length.
  auto head = world_->front->curl("HEAD", "tarvion.localhost", "/web3/echo.eth/x", kPlainText);
  EXPECT_EQ(head.status, 200u);
  // The length must match that of a GET for the same target, although no body follows.
  EXPECT_EQ(head["content-length"], std::to_string(get("/web3/echo.eth/x").body.size()));
  EXPECT_EQ(head["content-type"], "text/plain; charset=utf-8");
  EXPECT_TRUE(head.body.empty());
}

TEST_F(Web3GatewayTest, HtmlPagesOutsideErc5219Mode) {
  struct Mode {
    std::string word;
    bool reverts;
  };
  // Only the exact word 5219 from a call that succeeds selects request(). A revert falls back to
  // html() even with that word set, and 52190 guards against comparing just a prefix.
  for (const auto& mode :
       {Mode{"manual", false}, Mode{"auto", false}, Mode{"", false}, Mode{"5219", true}, Mode{"52190", false}}) {
    world_->chain.transact(world_->html, "setMode(bytes32,bool)",
                           {eabi::Value::fixed(word_of(mode.word)), eabi::Value::boolean(mode.reverts)});
    auto page = get(web3(world_->html));
    EXPECT_EQ(page.status, 200u) << mode.word << page.error;
    EXPECT_EQ(page.body, "<h1>caf\xE9</h1>") << mode.word;  // the contract's bytes, not re-decoded
    EXPECT_EQ(page["content-type"], "text/html; charset=utf-8") << mode.word;
    EXPECT_EQ(page["cache-control"], "public, max-age=31536000, immutable") << mode.word;
    EXPECT_EQ(page["content-security-policy"], kSandbox) << mode.word;
    // html() takes no path, so in this mode anything below the root fails. The message names the
    // path without its query.
    auto deep = get(web3(world_->html, "/index.html?x=1"));
    EXPECT_EQ(deep.status, 502u) << mode.word;
    EXPECT_EQ(deep.body, "Contract does not expose ERC-5219 request() mode for resource path `/index.html`")
        << mode.word;
  }
  auto plain = get(web3(world_->plain));
  EXPECT_EQ(plain.status, 200u);
  EXPECT_EQ(plain.body, "<p>plain page</p>");

  // The zero address is called like any other; it has no code, so html() returns nothing.
  auto zero = get("/web3/0x" + std::string(40, '0') + "/");
  EXPECT_EQ(zero.status, 502u);
  EXPECT_TRUE(zero.body.starts_with("html() call failed: ")) << zero.body;
  // A navigating browser gets the error page.
  auto page = get(web3(world_->plain, "/x"), {"-H", "Accept: text/html", "-H", "Sec-Fetch-Dest: document"});
  EXPECT_EQ(page.status, 502u);
  EXPECT_NE(page["content-type"].find("text/html"), std::string::npos);
  EXPECT_NE(page.body.find("Web3 content load failed"), std::string::npos);
}

TEST_F(Web3GatewayTest, NamesThatDoNotResolve) {
  struct Case {
    std::string target;
    unsigned status;
    std::string body;
  };
  // The first name also shows that messages use the lowercase form. echo.eth:10 is a name that
  // does resolve on mainnet, so its 400 comes from the chain id alone.
  const Case cases[] = {
      {"/web3/Nobody.eth/", 404, "Tarvion could not resolve `nobody.eth` to mainnet contract address."},
      {"/web3/zero.eth/", 404, "Tarvion could not resolve `zero.eth` to mainnet contract address."},
      {"/web3/nobody.wei/", 404, "Tarvion could not resolve `nobody.wei` to mainnet contract address."},
      {"/web3/echo.eth:10/", 400,
       "Unsupported chain id 10. Tarvion currently supports only Ethereum mainnet (chain id 1)."},
  };
  for (const auto& c : cases) {
    auto answer = get(c.target);
    EXPECT_EQ(answer.status, c.status) << c.target << answer.error;
    EXPECT_EQ(answer.body, c.body) << c.target;
    // A name may be registered later, so a browser must not hold on to the failure.
    EXPECT_EQ(answer["cache-control"], "no-store") << c.target;
  }
}

// Statuses, bodies and headers the contract chooses byte for byte, and return data that
// is not a valid encoding: every one ends in an answer, none in a crash or a huge copy.
TEST_F(Web3GatewayTest, RawContractAnswers) {
  const std::string invalid_status = "ERC-5219 request() returned invalid status code";
  const std::string call_failed = "ERC-5219 request() call failed: ";
  // The sample the cases below damage. Its six words are: 0 the status, 1 the body offset, 2 the
  // headers offset, 3 the body length, 4 the text "body", 5 the header count.
  const auto ok = site_answer(200, "body", {});
  std::vector<std::pair<std::string, std::string>> sixty_four(64, {"x-h", "v"});
  std::vector<std::pair<std::string, std::string>> sixty_five(65, {"x-h", "v"});
  // Pairs of empty strings add nothing to the size of names and values, so this case can only fail
  // on the number of headers.
  std::vector<std::pair<std::string, std::string>> empty_pairs(2'000);
  struct Case {
    std::string what;
    eth::Bytes data;
    unsigned status;
    std::string body;  // exact, or the start of an error text ending in ": "
  };
  const std::string binary("\x00\xFF\xFE\r\n\x80", 6);
  // Accepted statuses run from 200 to 999. The word for 0x100c8 with FF on top ends in the bytes
  // 00 c8, which is 200. With the header offset at 0x60, the body length 4 is read as the header
  // count and the text "body" as an offset far past the end.
  const Case cases[] = {
      {"status 0", site_answer(0, "x", {}), 502, invalid_status},
      {"status 99", site_answer(99, "x", {}), 502, invalid_status},
      {"status 100", site_answer(100, "x", {}), 502, invalid_status},
      {"status 199", site_answer(199, "x", {}), 502, invalid_status},
      {"status 1000", site_answer(1000, "x", {}), 502, invalid_status},
      {"status 299", site_answer(299, "x", {}), 299, "x"},
      {"status 999", site_answer(999, "x", {}), 999, "x"},
      {"204 sends no body", site_answer(204, "x", {}), 204, ""},
      {"only the last two bytes count", with_word(ok, 0, number_word(0x100c8, 0xFF)), 200, "body"},
      {"binary body", site_answer(200, binary, {{"content-type", "application/octet-stream"}}), 200, binary},
      {"64 headers", site_answer(200, "x", sixty_four), 200, "x"},
      {"65 headers", site_answer(200, "x", sixty_five), 502, "ERC-5219 request() returned too many headers"},
      {"2,000 headers", site_answer(200, "x", empty_pairs), 502, "ERC-5219 request() returned too many headers"},
      {"over 32 KiB of headers", site_answer(200, "x", {{"x-big", std::string(32 * 1024, 'a')}}), 502,
       "ERC-5219 request() returned too many headers"},
      {"10,000 headers sharing one pair", shared_headers(10'000), 502, call_failed},
      {"no data", {}, 502, call_failed},
      {"short", eth::Bytes(ok.begin(), ok.begin() + 31), 502, call_failed},
      {"truncated tail", eth::Bytes(ok.begin(), ok.end() - 32), 502, call_failed},
      {"body offset past the end", with_word(ok, 1, number_word(1u << 20)), 502, call_failed},
      {"body offset beyond 64 bits", with_word(ok, 1, number_word(0, 1)), 502, call_failed},
      {"body length 2^64-1", with_word(ok, 3, number_word(UINT64_MAX)), 502, call_failed},
      {"header count 2^64-1", with_word(ok, 5, number_word(UINT64_MAX)), 502, call_failed},
      {"header offset into the body", with_word(ok, 2, number_word(0x60)), 502, call_failed},
  };
  for (const auto& c : cases) {
    world_->set_raw_answer(c.data);
    auto answer = get(web3(world_->raw, "/x"));
    EXPECT_EQ(answer.status, c.status) << c.what << answer.error;
    // An expected text ending in ": " is followed by details of the failure, so only its start is
    // compared; other bodies must match in full.
    if (c.body.ends_with(": ")) {
      EXPECT_TRUE(answer.body.starts_with(c.body)) << c.what << ": " << answer.body;
    } else {
      EXPECT_EQ(answer.body, c.body) << c.what;
    }
  }
  // Header bytes: CR/LF and other controls drop the pair; invalid UTF-8 becomes U+FFFD.
  world_->set_raw_answer(site_answer(
      200, "",
      {{"x-crlf", "a\r\nx-injected: 1"}, {"x-nul", std::string("a\0b", 3)}, {"x-bad", "\xC3("}, {"x-ok", "\t1 "}}));
  auto headers = get(web3(world_->raw, "/"));
  EXPECT_EQ(headers.status, 200u);
  EXPECT_FALSE(headers.has("x-crlf"));
  EXPECT_FALSE(headers.has("x-injected"));
  EXPECT_FALSE(headers.has("x-nul"));
  // C3 opens a two-byte character, but "(" cannot continue it. Only C3 is replaced and the bracket
  // stays.
  EXPECT_EQ(headers["x-bad"], "\xEF\xBF\xBD(");
  // The tab and the space around the value are trimmed; a tab there does not drop the pair as
  // other controls do.
  EXPECT_EQ(headers["x-ok"], "1");

  // html() returns decoded the same way.
  const auto page = encode({eabi::Type::string()}, {eabi::Value("<p>raw</p>")});
  world_->set_raw_answer(page);
  EXPECT_EQ(get(web3(world_->raw_html)).body, "<p>raw</p>");
  // Word 1 of this encoding is the string's length. With 0x80 on top it claims 2^255 bytes, which
  // must fail as a decoding error, not lead to an allocation.
  world_->set_raw_answer(with_word(page, 1, number_word(0, 0x80)));
  auto huge = get(web3(world_->raw_html));
  EXPECT_EQ(huge.status, 502u);
  EXPECT_TRUE(huge.body.starts_with("html() call failed: ")) << huge.body;
}

// A contract's Location keeps the browser on the gateway: relative references and the
// gateway's own https URLs go out as the contract gave them; anything that could lead
// elsewhere (another host or scheme, a scheme-relative or backslash form, the dashboard
// outside /web3/) is no open redirect but the content load error.
TEST_F(Web3GatewayTest, RedirectsStayOnTheGateway) {
  const std::string off = "ERC-5219 request() returned a Location off this gateway";
  struct Case {
    std::string location;
    bool kept;
  };
  // An absolute URL is kept only with https, this exact host in any letter case, no port or user
  // part, and something after /web3/. Browsers read a backslash in such URLs as a slash, so
  // /\evil.example/ would act like //evil.example/ and leave the site.
  const Case cases[] = {
      {"/web3/echo.eth/next", true},
      {"next?page=2", true},
      {"?page=2", true},
      {"#top", true},
      {"https://tarvion.localhost/web3/echo.eth/", true},
      {"HTTPS://Tarvion.Localhost/web3/0x00000000000000000000000000000000000000aa/", true},
      {"https://evil.example/", false},
      {"//evil.example/web3/", false},
      {"/\\evil.example/", false},
      {"\\\\evil.example", false},
      {"/x y", false},
      {"http://tarvion.localhost/web3/echo.eth/", false},
      {"https://tarvion.localhost.evil.example/web3/", false},
      {"https://tarvion.localhost:8443/web3/echo.eth/", false},
      {"https://user@tarvion.localhost/web3/echo.eth/", false},
      {"https://tarvion.localhost/api/config", false},
      {"https://tarvion.localhost/web3/", false},
      {"https:evil.example", false},
      {"javascript:alert(1)", false},
      {"data:text/html,<script>1</script>", false},
  };
  for (const auto& c : cases) {
    world_->set_raw_answer(site_answer(302, "", {{"Location", c.location}}));
    auto answer = get(web3(world_->raw, "/x"));
    if (c.kept) {
      EXPECT_EQ(answer.status, 302u) << c.location << answer.error;
      // Compared as sent: even the capitals in the scheme and host must come back unchanged.
      EXPECT_EQ(answer["location"], c.location);
    } else {
      EXPECT_EQ(answer.status, 502u) << c.location << answer.error;
      EXPECT_FALSE(answer.has("location")) << c.location;
      // A refused Location replaces the whole answer, so neither the contract's status nor its
      // header gets through.
      EXPECT_EQ(answer.body, off) << c.location;
    }
  }
  // The same on any status, and whatever the header's letter case and spaces.
  world_->set_raw_answer(site_answer(200, "x", {{" LOCATION ", " https://evil.example/ "}}));
  auto plain = get(web3(world_->raw, "/x"));
  EXPECT_EQ(plain.status, 502u);
  EXPECT_EQ(plain.body, off);
}

// A contract's revert text that reads like a network failure is content, not a broken
// backend: no light-client restart. A backend that cannot be reached does ask for one.
TEST_F(Web3GatewayTest, RevertTextsNeverRestartTheLightClient) {
  // Drops anything earlier tests recorded, since the list is shared by the suite.
  world_->take_restarts();
  for (const char* reason :
       {"connection refused", "error sending request: operation timed out", "out of sync: 9999 seconds behind"}) {
    world_->chain.transact(world_->reverting, "setReason(string)", {eabi::Value(reason)});
    // This site is expected to fail in request() for the root as well as for a deeper path.
    for (const auto& rest : {"/", "/x"}) {
      auto answer = get(web3(world_->reverting, rest));
      EXPECT_EQ(answer.status, 502u) << reason;
      EXPECT_TRUE(answer.body.starts_with("ERC-5219 request() call failed: ")) << answer.body;
      // The revert text has to show up in the answer, which proves the gateway had it in hand and
      // still asked for no restart.
      EXPECT_NE(answer.body.find(reason), std::string::npos) << answer.body;
    }
  }
  EXPECT_EQ(world_->take_restarts(), std::vector<std::string>{});

  // The copy keeps the recording callback, so its restart requests land in the same list; only the
  // provider is swapped.
  names::ResolutionState down = world_->state;
  // Nothing is expected to listen on port 1 of the loopback address, so calls fail at the
  // connection, before any contract is involved.
  down.provider = std::make_shared<eth::Provider>(world_->client, "http://127.0.0.1:1");
  web::Request request{web::beast_http::verb::get, web3(world_->echo), 11};
  request.set(web::beast_http::field::accept, "text/plain");
  // Calls the gateway directly, without the front end, whose own state still holds the working
  // provider.
  auto answer = test::run(world_->runtime, web::web3::proxy_request(down, std::move(request)));
  EXPECT_EQ(answer.result_int(), 502u);
  // The echo site normally answers through request(). With the backend gone its mode cannot be
  // read, so the gateway falls back to html() and the error names that call.
  EXPECT_TRUE(answer.body().starts_with("html() call failed: ")) << answer.body();
  // Exactly one request is expected for the page load, naming the site by address and giving a lag
  // of 0.
  EXPECT_EQ(world_->take_restarts(), std::vector<std::string>{address_text(world_->echo) + " web3 content 0"});
}

// The routes never wait for a request body: a POST announcing 3 MiB that never sends
// it is refused at once, and a sent one is not read into memory first.
TEST_F(Web3GatewayTest, MethodRuleWithoutReadingTheBody) {
  // 3 MiB is 3,145,728 bytes, the same length the hand-written request below announces.
  const std::string big(3 * 1024 * 1024, 'x');
  for (const std::string target : {"/web3", "/web3/echo.eth/", "/web3/echo.eth/x"}) {
    auto answer = world_->front->curl("POST", "tarvion.localhost", target, kPlainText, &big);
    EXPECT_EQ(answer.status, 405u) << target << answer.error;
    EXPECT_EQ(answer["allow"], "GET, HEAD") << target;
    EXPECT_EQ(answer.body, "Allowed methods: GET, HEAD") << target;
  }

  namespace asio = boost::asio;
  // The second half speaks TLS by hand, because it needs a client that announces a body and then
  // sends nothing more.
  asio::io_context io;
  asio::ssl::context tls(asio::ssl::context::tls_client);
  tls.load_verify_file(world_->front->ca_file());
  tls.set_verify_mode(asio::ssl::verify_peer);
  asio::ssl::stream<asio::ip::tcp::socket> stream(io, tls);
  stream.next_layer().connect({asio::ip::address_v4::loopback(), world_->front->port()});
  static char sni[] = "tarvion.localhost";
  // The server name has to be set before the handshake, as it travels in the client's first
  // message. SSL_ctrl takes a non-const pointer, hence the writable array.
  SSL_ctrl(stream.native_handle(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, sni);
  stream.handshake(asio::ssl::stream_base::client);
  const std::string head =
      "PUT /web3/echo.eth/ HTTP/1.1\r\nhost: tarvion.localhost\r\naccept: text/plain\r\n"
      "content-length: 3145728\r\n\r\n";
  asio::write(stream, asio::buffer(head));
  std::string reply;
  // Without a limit, a server that waits for the body would hang the test. After five seconds the
  // socket is closed, the pending read fails, and the checks below report the missing reply.
  asio::steady_timer limit(io, 5s);
  // Cancelling the timer also runs this handler, with an error set; the stream is then left alone.
  limit.async_wait([&](boost::system::error_code ec) {
    if (!ec) stream.lowest_layer().close();
  });
  std::array<char, 4096> buffer;
  std::function<void()> read_more = [&] {
    stream.async_read_some(asio::buffer(buffer), [&](boost::system::error_code ec, std::size_t n) {
      // Appended before the error is looked at, so bytes that arrive together with the end of the
      // stream are kept.
      reply.append(buffer.data(), n);
      if (ec || reply.find("GET, HEAD") != std::string::npos) {
        // io.run() returns only when no work is left, so a timer left running would hold the test
        // for the full five seconds.
        limit.cancel();
        return;
      }
      // Starts the next read only after the last one finished, so the shared buffer is never in
      // use twice. The handlers hold references to these locals, which stay alive until io.run()
      // returns.
      read_more();
    });
  };
  read_more();
  io.run();
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 405")) << reply;
  EXPECT_NE(reply.find("Allowed methods: GET, HEAD"), std::string::npos) << reply;
}
