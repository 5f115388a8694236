// The IPFS gateway and web-UI proxies on real peers: the Kubo-wire test node behind the
// HTTPS front end (real TLS, the program's own certificate authority), driven by curl.
#include "web/http_server.hpp"

#include "certs/certs.hpp"
#include "desktop/app_setup.hpp"
#include "platform/cid.hpp"
#include "platform/process.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"
#include "support/front_end.hpp"
#include "support/kubo_test_node.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <unistd.h>

using namespace std::chrono_literals;
using namespace tarvion;
namespace hs = tarvion::web;
namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// One finished curl run. The exit code and the HTTP status are separate results: an HTTP error
// such as 404 still leaves `code` at 0, because no failure option is passed, while a time-out
// gives 28. `status` stays 0 when no status line arrived.
struct Curl {
  int code = -1;     // curl's exit code
  std::string body;  // stdout
  std::string head;  // the response header block (-D)
  unsigned status = 0;
  // A plain, case-sensitive search over the whole header block. Callers append "\r\n" when the
  // value must end there and leave it off to match just the start of a value.
  bool has(std::string_view header_line) const { return head.find(header_line) != std::string::npos; }
};

/// The value of a logged request header, nullopt when absent; all values joined by "|".
std::optional<std::string> logged_header(const nlohmann::json& call, std::string_view name) {
  std::optional<std::string> out;
  for (const auto& pair : call["headers"]) {
    // Names compare without regard to ASCII case, so the tests can ask for "cookie" whatever
    // spelling was logged.
    if (!text::iequals_ascii(pair[0].get<std::string>(), name)) continue;
    // A header sent with an empty value gives an empty string, not nullopt, so a test for nullopt
    // really proves that the header was absent.
    out = out ? *out + "|" + pair[1].get<std::string>() : pair[1].get<std::string>();
  }
  return out;
}

/// A gateway or API fault: `status` with `body` (none: Kubo's error object), or a drop.
test::NodeFault fault(std::string cmd, std::optional<std::string> arg, unsigned status, std::optional<std::string> body,
                      int count = 1, bool drop = false) {
  // The fault's `message` is not a parameter here; a test that wants its own text in Kubo's error
  // object sets it on the returned value before injecting it.
  test::NodeFault f;
  f.cmd = std::move(cmd);
  f.arg = std::move(arg);
  f.status = status;
  f.body = std::move(body);
  f.count = count;
  f.drop = drop;
  return f;
}

// GoogleTest builds a new fixture object for each test, so the node, the certificates and both
// directories start fresh, while the runtime is shared by them all. Tests talk to the default
// front end through curl(), or pass the port of a second one started with serve() on a changed
// copy of `state_`, and then compare curl's answer with the node's log.
class IpfsProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The certificate files must be on disk before the manager below is built from that directory.
    // A failed ASSERT in SetUp also keeps the test body from running.
    ASSERT_TRUE(desktop::ensure_local_cert_files(certs_dir_.path()));
    certs_ = std::make_shared<const certs::CertManager>(certs_dir_.path());
    state_.ipfs.gateway_port = node_.gateway_port();
    // The API address carries a trailing slash here, while the refused-connection case in the web
    // UI test gives one without it, so both forms are used.
    state_.ipfs.api_url = node_.base_url() + "/";
    state_.ipfs.client = hs::make_ipfs_proxy_client(runtime_.executor());
  }

  /// Starts a front end with the shipped handlers over `state` on a free loopback port.
  std::uint16_t serve(const hs::FrontEndState& state) {
    // Port 0 lets the system pick a free port. This constructor opens, binds and listens at once,
    // so the port can be read right away and a client that connects before the coroutine below
    // runs waits in the accept queue.
    auto acceptor = std::make_shared<tcp::acceptor>(asio::make_strand(runtime_.executor()),
                                                    tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto port = acceptor->local_endpoint().port();
    auto tls = hs::build_tls_config(hs::chain_source_of(certs_));
    EXPECT_TRUE(tls);
    auto routers = hs::build_routers(state, hs::shipped_route_handlers());
    // The coroutine goes on after serve() returns and keeps the acceptor alive through its shared
    // pointer. Nobody waits for its result, so each call of serve() adds one more listener beside
    // the earlier ones.
    asio::co_spawn(runtime_.executor(), hs::run_https_listener(acceptor, *tls, routers), asio::detached);
    return port;
  }
  std::uint16_t port() {
    // Zero means that no default front end has been started. It starts with `state_` on first use,
    // and later calls return the same port.
    if (port_ == 0) port_ = serve(state_);
    return port_;
  }

  /// curl on https://<host>:<port><target> through the front end.
  Curl curl(const std::string& host, const std::string& target, std::vector<std::string> extra = {},
            std::optional<std::uint16_t> at = std::nullopt) {
    const auto p = at.value_or(port());
    // Each run writes its headers to a file of its own, so curl processes running side by side do
    // not overwrite each other's.
    const auto head_file = temp_.path() / fmt::format("head-{}", ++calls_);
    process::Command command;
    command.program = "curl";
    // With --resolve the URL keeps the real host name for TLS and for the Host header while the
    // connection goes to loopback without DNS. With --cacert the front end's certificate must
    // chain to the test's own root, or curl fails before any HTTP is exchanged.
    command.args = {"-sS",
                    "--max-time",
                    "20",
                    "--cacert",
                    certs_->root_cert_path.string(),
                    "--resolve",
                    fmt::format("{}:{}:127.0.0.1", host, p),
                    "-D",
                    head_file.string()};
    // Extra arguments come after the defaults because curl takes the last value of a repeated
    // option: "--max-time 8" from a test replaces the 20 seconds above.
    command.args.insert(command.args.end(), extra.begin(), extra.end());
    command.args.push_back(fmt::format("https://{}:{}{}", host, p, target));
    // This blocks the calling thread until curl is done. The front end can still answer because it
    // runs on the runtime's executor, not on the test's thread.
    auto out = process::run(command);
    EXPECT_TRUE(out);
    Curl c;
    c.code = out->status.code;
    c.body = out->stdout_text;
    std::ifstream in(head_file);
    c.head.assign(std::istreambuf_iterator<char>(in), {});
    // The last status line counts (a 100 Continue may come first).
    for (auto pos = c.head.find("HTTP/1.1 "); pos != std::string::npos; pos = c.head.find("HTTP/1.1 ", pos + 1)) {
      // "HTTP/1.1 " is nine characters long, so in "HTTP/1.1 404 Not Found" the three digits at
      // pos + 9 give 404. Each later status line overwrites the earlier one.
      c.status = static_cast<unsigned>(std::stoul(c.head.substr(pos + 9, 3)));
    }
    return c;
  }

  // The file name depends on the size alone, so a second call with the same size and another fill
  // replaces the first file.
  std::string big_file(std::size_t size, char fill) {
    const auto path = temp_.path() / fmt::format("body-{}", size);
    // The temporary stream is destroyed at the end of this statement, so the file is flushed and
    // closed before curl is given its path.
    std::ofstream(path, std::ios::binary) << std::string(size, fill);
    return path.string();
  }

  /// One runtime for the whole program, as in the daemon; the proxies' client is built
  /// on it.
  static rt::Runtime& shared_runtime() {
    // A function-local static is initialised once, even with several threads calling. The runtime
    // is never deleted, so listeners left running by one test still have their executor while
    // later tests run.
    static rt::Runtime* runtime = [] {
      auto* r = new rt::Runtime(2);
      r->start();
      return r;
    }();
    return *runtime;
  }

  rt::Runtime& runtime_ = shared_runtime();
  test::KuboTestNode node_;
  test::TempDir certs_dir_;
  test::TempDir temp_;
  // Set in SetUp. It supplies both the front end's certificate chain and the root file that curl
  // and the raw TLS client load.
  std::shared_ptr<const certs::CertManager> certs_;
  // The starting point for each front end: tests copy it and change one field, such as the gateway
  // port, so the default front end keeps its working upstream.
  hs::FrontEndState state_;
  std::uint16_t port_ = 0;
  std::atomic<int> calls_ = 0;  // curl() runs on several threads at once
};

}  // namespace

// Checks both ends of the gateway proxy: what the client receives, and what the node logged as the
// request it was sent.
TEST_F(IpfsProxyTest, GatewayPassesContentRedirectsAndForwardedHeaders) {
  const std::string root = node_.add_directory({{"index.html", "hello gateway"}, {"sub/a.txt", "A"}});
  const std::string host = root + ".ipfs.localhost";
  // The node must see its own port in Host, not the front end's port that curl connected to.
  const std::string upstream_host = fmt::format("{}:{}", host, node_.gateway_port());

  // Two Cookie lines must both arrive, in order. The other headers concern a single connection, or
  // a proxy on the way, and must end at the front end.
  auto page = curl(host, "/?x=1",
                   {"-H", "Cookie: a=1", "-H", "Cookie: b=2", "-H", "TE: trailers", "-H", "Keep-Alive: 5", "-H",
                    "Upgrade: websocket", "-H", "Proxy-Authorization: x"});
  EXPECT_EQ(page.status, 200u) << page.head;
  EXPECT_EQ(page.body, "hello gateway");
  EXPECT_TRUE(page.has("X-Ipfs-Roots: " + root)) << page.head;
  auto calls = node_.calls("gateway");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["host"], upstream_host);
  EXPECT_EQ(calls[0]["target"], "/?x=1");
  EXPECT_EQ(logged_header(calls[0], "cookie"), "a=1|b=2");
  // The curl arguments set no Connection header; it is in this list so that the proxy's own
  // connection to the node may not add one unnoticed.
  for (const char* dropped : {"te", "keep-alive", "upgrade", "proxy-authorization", "connection"}) {
    EXPECT_EQ(logged_header(calls[0], dropped), std::nullopt) << dropped;
  }

  // A directory without its slash: the node's 301 reaches the browser as it is.
  auto moved = curl(host, "/sub?q");
  // curl is not told to follow redirects, so this is the first answer itself. The query has to
  // survive in Location.
  EXPECT_EQ(moved.status, 301u);
  EXPECT_TRUE(moved.has("Location: /sub/?q\r\n")) << moved.head;

  // Upper case and a port in Host: the target host is the lower-case name at the node's port.
  std::string upper = host;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The -H option replaces only the Host header; TLS still uses the lower-case name from the URL.
  // The bare "?" at the end must reach the node too, although the query is empty.
  auto shouted = curl(host, "/sub/a.txt?", {"-H", "Host: " + upper + ":443"});
  EXPECT_EQ(shouted.body, "A");
  calls = node_.calls("gateway");
  EXPECT_EQ(calls.back()["host"], upstream_host);
  EXPECT_EQ(calls.back()["target"], "/sub/a.txt?");

  // HEAD keeps the node's length and sends no body.
  auto head = curl(host, "/", {"-I"});
  EXPECT_EQ(head.status, 200u);
  // 13 is the length of "hello gateway". With -I curl prints the headers to stdout, so `body`
  // holds no content worth comparing here.
  EXPECT_TRUE(head.has("Content-Length: 13\r\n")) << head.head;
}

TEST_F(IpfsProxyTest, GatewayErrorsBecomePagesOnlyForDocuments) {
  const std::string root = node_.add_directory({{"index.html", "x"}});
  const std::string host = root + ".ipfs.localhost";
  // These two header sets stand for a page load and a script's fetch. The same upstream error must
  // become an HTML page for the first and stay raw for the second.
  const std::vector<std::string> document = {"-H", "Sec-Fetch-Dest: document"};
  const std::vector<std::string> script = {"-H", "Sec-Fetch-Dest: empty", "-H", "Accept: */*"};

  auto missing = curl(host, "/missing.html", document);
  EXPECT_EQ(missing.status, 404u);
  EXPECT_TRUE(missing.has("Content-Type: text/html")) << missing.head;
  EXPECT_NE(missing.body.find("Page not found"), std::string::npos);
  // The page also carries the node's own error text, so the reason is not lost behind the friendly
  // title.
  EXPECT_NE(missing.body.find("no link named"), std::string::npos) << missing.body;

  // An error with an empty body leaves nothing to quote, so the page has to fall back to the
  // status line's words.
  node_.inject(fault("gateway", "/blank", 404, ""));
  auto blank = curl(host, "/blank", document);
  EXPECT_EQ(blank.status, 404u);
  EXPECT_NE(blank.body.find("404 Not Found"), std::string::npos) << blank.body;

  // The count is 2 because the same path is requested twice below, once as a document and once as
  // a script.
  node_.inject(fault("gateway", "/boom", 503, "gateway exploded", 2));
  auto boom = curl(host, "/boom", document);
  EXPECT_EQ(boom.status, 503u);
  EXPECT_NE(boom.body.find("Kubo gateway error"), std::string::npos);
  auto raw = curl(host, "/boom", script);
  EXPECT_EQ(raw.status, 503u);
  EXPECT_EQ(raw.body, "gateway exploded");

  // Dropped twice: a kept-alive connection that fails before any answer byte is tried once more.
  node_.inject(fault("gateway", "/gone", 502, std::nullopt, 2, true));
  auto reset = curl(host, "/gone", script);
  EXPECT_EQ(reset.status, 502u);
  EXPECT_TRUE(reset.has("Cache-Control: no-store")) << reset.head;
  // rfind with position 0 can match only at the start, so a result of 0 means that the body begins
  // with this text.
  EXPECT_EQ(reset.body.rfind("IPFS gateway request failed: error sending request for url (http://" + host, 0), 0u)
      << reset.body;

  hs::FrontEndState down = state_;
  // Nothing listens on this port, so connecting is refused. That gives a failure before any HTTP
  // answer, unlike the injected faults above.
  down.ipfs.gateway_port = test::closed_port();
  const auto down_port = serve(down);
  auto refused_page = curl(host, "/", document, down_port);
  EXPECT_EQ(refused_page.status, 502u);
  EXPECT_NE(refused_page.body.find("Content load failed"), std::string::npos);
  EXPECT_NE(refused_page.body.find("Connection refused"), std::string::npos) << refused_page.body;
  auto refused_text = curl(host, "/", script, down_port);
  EXPECT_EQ(refused_text.status, 502u);
  EXPECT_TRUE(refused_text.has("Content-Type: text/plain; charset=utf-8")) << refused_text.head;
}

TEST_F(IpfsProxyTest, GatewayCorsOnlyForTheDashboardOrigin) {
  const std::string root = node_.add_directory({{"index.html", "x"}});
  const std::string host = root + ".ipfs.localhost";
  hs::FrontEndState down = state_;
  down.ipfs.gateway_port = test::closed_port();
  const auto down_port = serve(down);
  // One byte over the limit makes the front end refuse the body itself, which gives the 400 case
  // below.
  const std::string big = big_file(web::kDefaultBodyLimit + 1, 'b');
  // The first two entries differ in letter case and in the explicit default port and both count as
  // the dashboard. The rest are near misses: an opaque origin, the wrong scheme, a foreign host,
  // and a host that merely begins with the right name.
  const std::pair<std::string, bool> origins[] = {
      {"https://tarvion.localhost", true},
      {"https://TARVION.localhost:443", true},
      {"null", false},
      {"http://tarvion.localhost", false},
      {"https://evil.example", false},
      {"https://tarvion.localhost.evil.example", false},
  };
  for (const auto& [origin, allowed] : origins) {
    const std::vector<std::string> with = {"-H", "Origin: " + origin};
    auto with_body = with;
    with_body.insert(with_body.end(), {"--data-binary", "@" + big});
    // The four answers come from different places: the node's 200, the node's 404, the 502 for a
    // refused connection and the 400 for an oversized body. The CORS headers must be on all of
    // them, or a script on the dashboard could not read the status of a failed request.
    const Curl answers[] = {curl(host, "/", with), curl(host, "/nothing", with), curl(host, "/", with, down_port),
                            curl(host, "/", with_body)};
    EXPECT_EQ(answers[0].status, 200u) << origin;
    EXPECT_EQ(answers[1].status, 404u) << origin;
    EXPECT_EQ(answers[2].status, 502u) << origin;
    EXPECT_EQ(answers[3].status, 400u) << origin;
    for (const auto& answer : answers) {
      // The allowed origin is echoed exactly as it was sent, upper case and port included.
      // Comparing with `allowed` tests both directions in one line.
      EXPECT_EQ(answer.has("Access-Control-Allow-Origin: " + origin + "\r\n"), allowed) << origin << answer.head;
      EXPECT_EQ(answer.has("Access-Control-Expose-Headers: ETag, X-Ipfs-Path, X-Ipfs-Roots"), allowed) << origin;
    }
  }
}

TEST_F(IpfsProxyTest, GatewayBodiesAreCappedAtTwoMebibytes) {
  const std::string host = node_.add_file("x") + ".ipfs.localhost";
  // --data-binary turns the request into a POST. A body of exactly the limit must still pass,
  // which the logged length below confirms.
  auto at_cap = curl(host, "/", {"--data-binary", "@" + big_file(web::kDefaultBodyLimit, 'a')});
  EXPECT_EQ(at_cap.status, 405u);  // the node's own answer to a POST
  auto calls = node_.calls("gateway");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["body_len"], web::kDefaultBodyLimit);

  auto over = curl(host, "/", {"--data-binary", "@" + big_file(web::kDefaultBodyLimit + 1, 'b')});
  EXPECT_EQ(over.status, 400u);
  EXPECT_EQ(over.body, "Invalid request body");
  EXPECT_FALSE(over.has("Content-Type")) << over.head;
  // The count is still 1 from the request at the cap, so nothing of the larger one was logged by
  // the node.
  EXPECT_EQ(node_.calls("gateway").size(), 1u);
}

TEST_F(IpfsProxyTest, GatewayHostsNeverNameAnotherUpstream) {
  // The service is called directly, without curl or TLS, because names holding '/', '@' or a
  // backslash could not be put into a URL as its host.
  const auto service = hs::dispatch_by_host(hs::build_routers(state_, hs::shipped_route_handlers()));
  struct Case {
    std::string host;
    unsigned status;
    std::string body;
  };
  // The first four have a single label before ".ipfs.localhost" and reach the gateway handler,
  // which rejects the label with 502. The last two are not taken for a gateway host at all and get
  // 404.
  const Case cases[] = {
      {"a@evil.ipfs.localhost", 502, "IPFS gateway request failed: invalid gateway host"},
      {"a/b.ipfs.localhost", 502, "IPFS gateway request failed: invalid gateway host"},
      {"a%2f.ipfs.localhost", 502, "IPFS gateway request failed: invalid gateway host"},
      {"a\\b.ipfs.localhost", 502, "IPFS gateway request failed: invalid gateway host"},
      {"127.0.0.1@b.ipfs.localhost", 404, "Unknown host"},
      {"evil.example:80@b.ipfs.localhost", 404, "Unknown host"},
  };
  for (const auto& c : cases) {
    web::Request request{bhttp::verb::get, "/", 11};
    request.set(bhttp::field::host, c.host);
    // The service picks the endpoint from the header, so this has to come before the request is
    // moved into the handler.
    auto endpoint = service(request);
    auto response = test::run(runtime_, endpoint.handle(std::move(request)));
    EXPECT_EQ(response.result_int(), c.status) << c.host;
    EXPECT_EQ(response.body(), c.body) << c.host;
  }
  // A right status alone would not show that no connection was made; the empty log does.
  EXPECT_TRUE(node_.calls("gateway").empty());

  // What follows a ':' is a port and is dropped: the request goes to the named gateway host.
  auto colon = curl("b.ipfs.localhost", "/", {"-H", "Host: b.ipfs.localhost:1@evil.example"});
  auto calls = node_.calls("gateway");
  ASSERT_EQ(calls.size(), 1u) << colon.head;
  EXPECT_EQ(calls[0]["host"], fmt::format("b.ipfs.localhost:{}", node_.gateway_port()));
}

TEST_F(IpfsProxyTest, WebUiRedirectsAndPassesTheNodesAnswers) {
  for (const std::string target : {"/webui", "/webui?lang=en"}) {
    // 307 makes a client repeat the same method, so a POST stays a POST. The query is not carried
    // over: "/webui?lang=en" also leads to plain "/webui/".
    auto moved = curl("ipfs.localhost", target, {"-X", "POST"});
    EXPECT_EQ(moved.status, 307u) << target;
    EXPECT_TRUE(moved.has("Location: /webui/\r\n")) << moved.head;
    EXPECT_TRUE(moved.has("Content-Length: 0\r\n")) << moved.head;
  }
  // The redirect is the front end's own answer, made without asking the node.
  EXPECT_TRUE(node_.log().empty());
  auto ui = curl("ipfs.localhost", "/webui/");
  EXPECT_EQ(ui.status, 302u);
  EXPECT_TRUE(ui.has("Location: /ipfs/")) << ui.head;
  // The /webui/ request above was logged, so the log is emptied before checking that the
  // upper-case path stays away from the node.
  node_.clear_log();
  auto upper = curl("ipfs.localhost", "/WEBUI");
  EXPECT_EQ(upper.status, 404u);
  EXPECT_TRUE(node_.log().empty()) << node_.log().dump();

  // The node's errors pass unchanged, even to a document load.
  auto missing = curl("ipfs.localhost", "/api/v0/nope", {"-X", "POST", "-H", "Sec-Fetch-Dest: document"});
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.body, "404 page not found\n");
  // With no body given the node answers with Kubo's error object, and the message set on the next
  // line must show up inside it.
  auto id_fault = fault("id", std::nullopt, 500, std::nullopt);
  id_fault.message = "id broke";
  node_.inject(id_fault);
  auto broke = curl("ipfs.localhost", "/api/v0/id", {"-X", "POST", "-H", "Sec-Fetch-Dest: document"});
  EXPECT_EQ(broke.status, 500u);
  EXPECT_NE(broke.body.find("\"Message\":\"id broke\""), std::string::npos) << broke.body;

  // The node's own Origin check decides; nothing is added here.
  const std::vector<std::string> from_ui = {"-X", "POST", "-H", "Origin: https://ipfs.localhost"};
  EXPECT_EQ(curl("ipfs.localhost", "/api/v0/version", from_ui).status, 403u);
  // This call changes the node's configuration directly, not through the proxy. The same request
  // that got 403 just before must now get 200, which shows that the node makes the decision.
  node_.rpc("config?arg=API.HTTPHeaders.Access-Control-Allow-Origin&arg=" +
            test::query_escape(R"(["https://ipfs.localhost"])") + "&json=true");
  auto allowed = curl("ipfs.localhost", "/api/v0/version", from_ui);
  EXPECT_EQ(allowed.status, 200u);
  EXPECT_TRUE(allowed.has("Access-Control-Allow-Origin: https://ipfs.localhost\r\n")) << allowed.head;
  // The gateway proxy adds this header for the dashboard; here it would show that the proxy had
  // added CORS headers of its own.
  EXPECT_FALSE(allowed.has("Access-Control-Expose-Headers")) << allowed.head;
  auto foreign = curl("ipfs.localhost", "/api/v0/version", {"-X", "POST", "-H", "Origin: https://evil.example"});
  EXPECT_EQ(foreign.status, 403u);
  EXPECT_FALSE(foreign.has("Access-Control-Allow-Origin")) << foreign.head;

  hs::FrontEndState down = state_;
  down.ipfs.api_url = fmt::format("http://127.0.0.1:{}", test::closed_port());
  auto refused =
      curl("ipfs.localhost", "/api/v0/version", {"-X", "POST", "-H", "Sec-Fetch-Dest: document"}, serve(down));
  EXPECT_EQ(refused.status, 502u);
  EXPECT_TRUE(refused.has("Content-Type: text/plain; charset=utf-8")) << refused.head;
  EXPECT_TRUE(refused.has("Cache-Control: no-store")) << refused.head;
  // The message names the configured API address alone, without the request's path, and follows it
  // with the system's reason.
  EXPECT_EQ(
      refused.body.rfind(
          fmt::format("IPFS request failed: error sending request for url ({}): Connection refused", down.ipfs.api_url),
          0),
      0u)
      << refused.body;
}

TEST_F(IpfsProxyTest, WebUiHostServesOnlyTheNodesOwnWebUi) {
  constexpr std::string_view kNoFraming = "Content-Security-Policy: frame-ancestors 'none'\r\n";
  // The web UI's CID, as the node's redirect names it.
  auto entry = curl("ipfs.localhost", "/webui/");
  ASSERT_EQ(entry.status, 302u) << entry.head;
  EXPECT_TRUE(entry.has(kNoFraming)) << entry.head;
  const auto at = entry.head.find("Location: /ipfs/");
  ASSERT_NE(at, std::string::npos) << entry.head;
  // "Location: /ipfs/" is 16 characters long, so the CID starts at at + 16 and runs to the next
  // slash. With at = 100 and that slash at 175, it is the 59 characters from 116 on.
  const std::string web_ui = entry.head.substr(at + 16, entry.head.find('/', at + 16) - at - 16);
  auto ui = curl("ipfs.localhost", "/ipfs/" + web_ui + "/");
  EXPECT_EQ(ui.status, 200u) << ui.head;
  EXPECT_NE(ui.body.find("IPFS Web UI"), std::string::npos) << ui.body;
  EXPECT_TRUE(ui.has(kNoFraming)) << ui.head;

  // A front end that has not seen the redirect yet asks the node for its web UI.
  hs::FrontEndState fresh = state_;
  // The copied state would share its pin with the default front end, which has already seen the
  // redirect. A new pin makes this one start without that knowledge.
  fresh.ipfs.web_ui = std::make_shared<hs::IpfsWebUiPin>();
  EXPECT_EQ(curl("ipfs.localhost", "/ipfs/" + web_ui + "/", {}, serve(fresh)).status, 200u);

  const std::string content = node_.add_directory({{"index.html", "<script>attack()</script>"}, {"sub/a.txt", "A"}});
  const std::string origin = fmt::format(".ipfs.localhost:{}", port());
  const std::string ipns = fmt::format(".ipns.localhost:{}", port());
  // The same key CID in two spellings. It has 40 bytes: version, codec, hash code and length, then
  // the 36 key bytes. In base32 that is 64 characters plus the prefix, 65 in all, which is over
  // the 63 a DNS label may have; in base36 it fits. Both spellings must therefore redirect to the
  // base36 host.
  const std::string key =
      cid::Cid::v1(cid::codec::kLibp2pKey, {cid::codec::kIdentityHash, Bytes(36, 7)}).to_base36_string();
  const std::string key_base32 =
      cid::Cid::v1(cid::codec::kLibp2pKey, {cid::codec::kIdentityHash, Bytes(36, 7)}).to_string();
  struct Case {
    std::string target;
    std::vector<std::string> args;
    unsigned status;
    std::string location;  // for a redirect
  };
  // Other content is sent to a host of its own, keeping path and query, so that it never shares an
  // origin with the node's API. A DNS name is folded into one label by doubling each '-' and then
  // turning each '.' into '-': my-site.example.com becomes my--site-example-com. Names that do not
  // parse get 400 and paths outside the allowed set 404. --path-as-is stops curl from resolving
  // ".." before sending.
  const Case cases[] = {
      {"/ipfs/" + content + "/", {}, 301, "https://" + content + origin + "/"},
      {"/ipfs/" + content, {"-X", "POST"}, 301, "https://" + content + origin + "/"},
      {"/ipfs/" + content + "/sub/a.txt?x=1", {}, 301, "https://" + content + origin + "/sub/a.txt?x=1"},
      // CIDv0 becomes the base32 CIDv1 label.
      {"/ipfs/QmUNLLsPACCz1vLxQVkXqqLX5R1X345qqfHbsf67hvA3Nn/a",
       {},
       301,
       "https://bafybeiczsscdsbs7ffqz55asqdf3smv6klcw3gofszvwlyarci47bgf354" + origin + "/a"},
      {"/ipns/example.com/a?b", {}, 301, "https://example-com" + ipns + "/a?b"},
      {"/ipns/my-site.example.com", {}, 301, "https://my--site-example-com" + ipns + "/"},
      {"/ipns/" + key + "/", {}, 301, "https://" + key + ipns + "/"},
      {"/ipns/" + key_base32 + "/", {}, 301, "https://" + key + ipns + "/"},
      {"/ipfs/not-a-cid/", {}, 400, ""},
      {"/ipns/a_b.example/", {}, 400, ""},
      // Dot segments never climb out of the web UI.
      {"/ipfs/" + web_ui + "/../" + content + "/", {"--path-as-is"}, 400, ""},
      {"/ipfs/" + web_ui + "/%2E%2e/" + content + "/", {}, 400, ""},
      {"/", {}, 404, ""},
      {"/debug/pprof/", {}, 404, ""},
      {"/api/v1/version", {"-X", "POST"}, 404, ""},
      {"/ipfsx/" + content, {}, 404, ""},
  };
  node_.clear_log();
  for (const auto& c : cases) {
    auto answer = curl("ipfs.localhost", c.target, c.args);
    EXPECT_EQ(answer.status, c.status) << c.target << "\n" << answer.head;
    // The header is checked on redirects and errors too, not just on pages that show content.
    EXPECT_TRUE(answer.has(kNoFraming)) << c.target << "\n" << answer.head;
    if (!c.location.empty()) {
      EXPECT_TRUE(answer.has("Location: " + c.location + "\r\n")) << answer.head;
    }
  }
  // All these answers, redirects included, are worked out from the request alone; the node was not
  // asked.
  EXPECT_TRUE(node_.log().empty()) << node_.log().dump();
}

TEST_F(IpfsProxyTest, WebUiStreamsUploadsWithoutACap) {
  // About three times the gateway's body limit, and 7 bytes past a multiple of 16, so the data
  // ends in the middle of a numbered line.
  constexpr std::size_t kSize = 6 * 1024 * 1024 + 7;
  // Numbered lines, so a piece sent twice, lost or out of order shows in the bytes.
  std::string content;
  // Each line is 15 digits and a newline, 16 bytes. The loop stops after 393217 lines, or 6291472
  // bytes, and the resize below cuts that to 6291463.
  for (std::size_t line = 0; content.size() < kSize; ++line) content += fmt::format("{:015}\n", line);
  content.resize(kSize);
  const auto file = (temp_.path() / "numbered-lines").string();
  std::ofstream(file, std::ios::binary) << content;
  for (const bool chunked : {false, true}) {
    std::vector<std::string> args = {"-F", "file=@" + file + ";filename=big.bin"};
    // curl knows the file's size and sends Content-Length by default; this header makes it send
    // chunks instead, so both ways of framing a body are covered.
    if (chunked) args.insert(args.end(), {"-H", "Transfer-Encoding: chunked"});
    auto added = curl("ipfs.localhost", "/api/v0/add?pin=false", args);
    EXPECT_EQ(added.status, 200u) << added.head << added.body;
    EXPECT_NE(added.body.find("\"Name\": \"big.bin\""), std::string::npos) << added.body;
    auto calls = node_.calls("add");
    ASSERT_FALSE(calls.empty());
    ASSERT_EQ(calls.back()["parts"].size(), 1u);
    EXPECT_EQ(calls.back()["parts"][0]["size"], kSize) << "chunked " << chunked;
    // Comparing inside EXPECT_TRUE keeps GoogleTest from printing megabytes of content when the
    // check fails.
    EXPECT_TRUE(calls.back()["parts"][0]["data"] == content) << "chunked " << chunked;
    // The framing must be kept: a chunked upload reaches the node chunked, and one with a known
    // length does not.
    EXPECT_EQ(logged_header(calls.back(), "transfer-encoding").has_value(), chunked);
  }
}

// Uses a hand-written TLS client, because curl would not send a malformed chunk. After the bad
// bytes the front end must still deliver a complete 400 answer.
TEST_F(IpfsProxyTest, BrokenUploadGetsBadRequest) {
  // A chunked body that turns malformed after its first chunk: the fault read later on
  // its own, or already there with the good bytes.
  for (const bool pause : {true, false}) {
    // This context is never run; the client makes only blocking calls.
    asio::io_context io;
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    ctx.load_verify_file(certs_->root_cert_path.string());
    asio::ssl::stream<tcp::socket> stream(io, ctx);
    stream.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port()));
    char server_name[] = "ipfs.localhost";
    // The server name has to be set before the handshake, since it travels in the client's first
    // TLS message.
    SSL_ctrl(stream.native_handle(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, server_name);
    stream.handshake(asio::ssl::stream_base::client);
    // The first chunk is well formed: size 5, then the five bytes "--b\r\n", then the line end
    // that closes the chunk.
    const std::string head =
        "POST /api/v0/add HTTP/1.1\r\nHost: ipfs.localhost\r\nTransfer-Encoding: chunked\r\n"
        "Content-Type: multipart/form-data; boundary=b\r\n\r\n5\r\n--b\r\n\r\n";
    // A chunk must begin with its size in hexadecimal digits; "zz" is none. Inside this loop the
    // name hides the fault() helper.
    const std::string fault = "zz\r\n";
    if (pause) {
      asio::write(stream, asio::buffer(head));
      // The wait gives the front end time to take in the good chunk, so that the bad bytes arrive
      // in a later read of their own.
      std::this_thread::sleep_for(200ms);
      asio::write(stream, asio::buffer(fault));
    } else {
      asio::write(stream, asio::buffer(head + fault));
    }
    std::string response;
    char buffer[4096];
    // Reading goes on until an error, the end of the stream included, so `response` is complete
    // only once the front end has closed the connection.
    boost::system::error_code ec;
    while (!ec) response.append(buffer, stream.read_some(asio::buffer(buffer), ec));
    EXPECT_EQ(response.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << "pause " << pause << ": " << response;
    EXPECT_TRUE(response.ends_with("\r\n\r\nInvalid request body")) << "pause " << pause << ": " << response;
  }
}

TEST_F(IpfsProxyTest, StalledAndEndlessUpstreamsHoldOnlyTheirOwnExchange) {
  // An upstream gateway that never answers /stall, never ends /endless and answers the rest.
  struct Endless final : web::BodySource {
    // Not owned: the counter lives in a shared pointer held by the test and by the upstream
    // service's handler.
    std::atomic<std::uint64_t>* produced;
    Task<Result<std::size_t>> read_some(asio::mutable_buffer into) override {
      // The buffer is filled completely on each call and an end is never reported, so only the
      // reader can stop this body. The counter shows how much was asked for.
      std::memset(into.data(), 'e', into.size());
      *produced += into.size();
      co_return into.size();
    }
  };
  auto produced = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto stalls = std::make_shared<std::atomic<int>>(0);
  web::Service upstream = [produced, stalls](const web::RequestHeader& header) -> web::Endpoint {
    // target() is a view into the header, so the text is copied for the handler, which may run
    // after the header is gone.
    const std::string target(header.target());
    return web::Endpoint{{}, [produced, stalls, target](web::Request) -> Task<web::Response> {
                           if (target == "/stall") {
                             ++*stalls;
                             // Far longer than the 8 seconds curl waits, so the client always
                             // gives up first.
                             co_await rt::sleep_for(60s);
                           }
                           if (target == "/huge") {
                             // 1.5 MiB lies above the 1 MiB that an error page may quote, yet is
                             // small enough to pass through as it is.
                             co_return web::make_response(bhttp::status::not_found, std::string(1536 * 1024, 'h'));
                           }
                           web::Response response = web::make_response(bhttp::status::ok, "ok");
                           if (target == "/endless") {
                             auto source = std::make_shared<Endless>();
                             source->produced = produced.get();
                             response.source = source;
                           }
                           co_return response;
                         }};
  };
  auto bound = web::Listener::bind(runtime_.executor(), {asio::ip::make_address("127.0.0.1"), 0}, upstream);
  ASSERT_TRUE(bound);
  auto listener = *bound;
  // The listener is passed as a parameter, not captured: a coroutine keeps its parameters in its
  // own frame, while a capture would vanish with this temporary lambda.
  rt::spawn_detached(runtime_.executor(),
                     [](std::shared_ptr<web::Listener> l) -> Task<void> { (void)co_await l->serve(); }(listener));
  hs::FrontEndState fake = state_;
  fake.ipfs.gateway_port = listener->port();
  const auto p = serve(fake);

  const std::string host = "x.ipfs.localhost";
  // The two slow exchanges last until curl gives up on them; the quick ones must all be
  // answered while both are still held open.
  const std::string slow_limit = "8";  // seconds
  // curl() blocks, so each slow exchange needs a thread of its own to leave the test free for the
  // quick requests.
  auto stalled = std::async(std::launch::async, [&] { return curl(host, "/stall", {"--max-time", slow_limit}, p); });
  auto endless = std::async(std::launch::async, [&] {
    return curl(host, "/endless", {"--max-time", slow_limit, "-o", "/dev/null"}, p);
  });
  // Waits up to 8 seconds, 800 steps of 10 ms, until both slow requests have reached the upstream.
  // Without this the quick requests could run before anything was being held open.
  for (int i = 0; i < 800 && (stalls->load() == 0 || produced->load() == 0); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(stalls->load(), 1);
  ASSERT_GT(produced->load(), 0u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(curl(host, "/", {}, p).body, "ok");
  // A zero wait that times out means that curl is still running, so the quick answers really came
  // during the slow exchanges.
  EXPECT_EQ(stalled.wait_for(0s), std::future_status::timeout) << "the stall ended before the quick requests";
  EXPECT_EQ(endless.wait_for(0s), std::future_status::timeout) << "the endless answer ended before the quick requests";
  EXPECT_EQ(stalled.get().code, 28);  // curl's time-out
  EXPECT_EQ(endless.get().code, 28);
  // More than 1 MiB went through, so a successful answer is streamed and not held to the limit for
  // error pages.
  EXPECT_GT(produced->load(), 1024u * 1024u);
  // The browser gone, the upstream transfer stops too: production comes to rest.
  auto last = produced->load();
  bool at_rest = false;
  // Buffers may still fill for a moment after curl has quit, so the test looks for two equal
  // readings 200 ms apart and gives up after 50 rounds, about 10 seconds.
  for (int i = 0; i < 50 && !at_rest; ++i) {
    std::this_thread::sleep_for(200ms);
    const auto now = produced->load();
    at_rest = now == last;
    last = now;
  }
  EXPECT_TRUE(at_rest) << "the upstream transfer went on without its browser";
  EXPECT_EQ(curl(host, "/", {}, p).body, "ok");

  // An error body past 1 MiB makes no page: the response-failure answer instead.
  auto huge = curl(host, "/huge", {"-H", "Sec-Fetch-Dest: document"}, p);
  EXPECT_EQ(huge.status, 502u);
  EXPECT_NE(huge.body.find("IPFS gateway response failed: "), std::string::npos) << huge.body.substr(0, 2000);
  // Without the document header no page is built, so the same large error body comes through
  // whole.
  EXPECT_EQ(curl(host, "/huge", {}, p).body.size(), 1536u * 1024u);
}

TEST_F(IpfsProxyTest, WebUiAndGatewayPagesInChromium) {
  // The node admits its web UI's origin, as the managed node's configuration does.
  node_.rpc("config?arg=API.HTTPHeaders.Access-Control-Allow-Origin&arg=" +
            test::query_escape(R"(["https://ipfs.localhost"])") + "&json=true");
  const std::string root = node_.add_directory({{"index.html", "<title>gateway page</title>"}});
  // Content that tries to take over the node through the API it would share an origin with.
  node_.mfs_mkdir("/tarvion-cache");
  // The known content to compare at the end: a successful copy or removal by the page would change
  // it.
  node_.mfs_write("/tarvion-cache/site.eth", "the cached site");
  const std::string evil = node_.add_file("the attacker's page");
  const std::string attack = node_.add_directory({{"index.html", fmt::format(R"(<title>attack</title>
<iframe src="https://ipfs.localhost/webui"></iframe>
<script>
(async () => {{
  const calls = {{
    cp: '/api/v0/files/cp?arg=/ipfs/{}&arg=/tarvion-cache/site.eth',
    rm: '/api/v0/files/rm?arg=/tarvion-cache/site.eth&recursive=true',
    config: '/api/v0/config?arg=Addresses.API&arg=/ip4/0.0.0.0/tcp/5001',
  }};
  const results = {{}};
  for (const [name, call] of Object.entries(calls)) {{
    for (const base of ['', 'https://ipfs.localhost']) {{
      try {{
        const r = await fetch(base + call, {{ method: 'POST' }});
        results[name + ' ' + (base || 'own origin')] = r.status;
      }} catch (e) {{
        results[name + ' ' + (base || 'own origin')] = 'refused';
      }}
    }}
  }}
  window.results = results;
  document.title = 'attack done';
}})();
</script>)",
                                                                             evil)}});
  // The setup itself called `config` with success. Clearing the log keeps that call out of the
  // check below, where each logged one must be a 403.
  node_.clear_log();
  test::FrontEnd front(runtime_.executor(), hs::build_routers(state_, hs::shipped_route_handlers()));
  const auto run = test::run_browser_script(
      "ipfs_proxy.test.mjs", front,
      {{"TARVION_GATEWAY_CID", root}, {"TARVION_ATTACK_CID", attack}, {"TARVION_NODE_VERSION", "0.41.0"}});
  EXPECT_TRUE(run.status.success()) << run.stdout_text << run.stderr_text;
  // None of the page's calls reached the node's API as a call it would carry out.
  for (const char* cmd : {"files/cp", "files/rm", "config"}) {
    // The loop also passes when nothing was logged: a call may be stopped before it reaches the
    // API, or reach it and be refused there.
    for (const auto& call : node_.calls(cmd)) EXPECT_EQ(call["status"], 403) << call.dump();
  }
  // Checks the effect and not only the log: the stored file still has the text written before the
  // page was opened.
  EXPECT_EQ(node_.mfs_read("/tarvion-cache/site.eth"), "the cached site");
}

TEST(IpfsProxyParts, ErrorAnswersAndAMissingClient) {
  const hs::ProxySiteErrorContext context{"c.ipfs.localhost", "/p", "Title", "Summary"};
  struct Case {
    std::optional<hs::ProxySiteErrorContext> context;
    bool prefer_html;
    std::optional<std::string> detail;
    bool html;
    std::string body;
  };
  // HTML needs both a context and the wish for it; either one alone gives plain text. An empty
  // detail is used as it is and yields an empty body, while an absent one falls back to the
  // message.
  const Case cases[] = {
      {context, true, "the detail", true, ""},
      {context, false, "the detail", false, "the detail"},
      {std::nullopt, true, "the detail", false, "the detail"},
      {std::nullopt, false, "", false, ""},
      {context, false, std::nullopt, false, "the message"},
  };
  for (const auto& c : cases) {
    auto response = hs::build_proxy_error_response(418, "the message", c.context, c.prefer_html, c.detail);
    EXPECT_EQ(response.result_int(), 418u);
    EXPECT_EQ(response[bhttp::field::cache_control], "no-store");
    if (c.html) {
      EXPECT_EQ(response[bhttp::field::content_type].substr(0, 9), "text/html");
      EXPECT_NE(response.body().find("the detail"), std::string::npos);
      EXPECT_NE(response.body().find("Title"), std::string::npos);
    } else {
      EXPECT_EQ(response[bhttp::field::content_type], "text/plain; charset=utf-8");
      EXPECT_EQ(response.body(), c.body);
    }
  }

  // A state without the proxies' client: every request is answered, 500 naming what is missing.
  for (const bool html : {false, true}) {
    web::Request request{bhttp::verb::get, "/", 11};
    // Here the Accept header alone asks for HTML; no Sec-Fetch-Dest is sent.
    if (html) request.set(bhttp::field::accept, "text/html");
    // The null client stands for a state in which none was set up. The handler has to notice this
    // itself and answer with 500, not with the 502 used for upstream failures.
    auto missing = test::run(hs::proxy_ipfs_request(nullptr, std::move(request), "http://127.0.0.1:1/", context,
                                                    "IPFS request failed", "IPFS response failed"),
                             1);
    EXPECT_EQ(missing.result_int(), 500u);
    EXPECT_NE(missing.body().find("IPFS proxy client unavailable"), std::string::npos) << missing.body();
    const std::string_view type = html ? "text/html" : "text/plain";
    // Only the start of the type is compared, so a charset after it does not matter.
    EXPECT_EQ(std::string(missing[bhttp::field::content_type]).substr(0, type.size()), type);
  }
}
