// The HTTPS front end on port 443 in a private network namespace, driven by real TLS
// clients (openssl s_client, gnutls-cli, curl) and a raw TLS client for exact bytes.
#include "web/http_server.hpp"

#include "certs/certs.hpp"
#include "desktop/app_setup.hpp"
#include "web/dashboard_files.hpp"

#include "platform/log.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "support/log_capture.hpp"
#include "support/net_namespace.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <poll.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace hs = tarvion::web;
namespace web = tarvion::web;
namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace test = tarvion::test;
namespace process = tarvion::process;
using tarvion::Task;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// Before any thread exists: the whole test runs in its own network namespace.
const std::string kNamespaceError = test::enter_private_network();

using test::LogCapture;

// Runs a program to its end and returns its output. Only a failure to run it throws; a non-zero
// exit is left in `status` for the caller, as the gnutls-cli check needs.
process::Output run(std::string program, std::vector<std::string> args, std::string input = {}) {
  process::Command command{std::move(program), std::move(args), {}, {}, {}};
  if (!input.empty()) {
    // Feed the input through the shell: the process runner has no stdin text.
    std::string line = "printf '%s' \"$0\" | \"$@\"";
    // After the script, the first argument becomes `$0` and the rest `$@`, so neither input nor
    // arguments need shell quoting. With program `openssl` and input `Q` plus a newline, printf
    // writes that line into `openssl s_client ...`. The exit status is that of the last command in
    // the pipe, the program itself.
    std::vector<std::string> sh_args{"-c", line, input, command.program};
    sh_args.insert(sh_args.end(), command.args.begin(), command.args.end());
    command = process::Command{"/bin/sh", sh_args, {}, {}, {}};
  }
  auto output = process::run(command);
  if (!output) throw std::runtime_error(output.error().alternate());
  return *output;
}

/// The program's certificate authority in a temporary data directory.
struct TestChain {
  test::TempDir dir;
  std::shared_ptr<const tarvion::certs::CertManager> certs;
  // The path of the root certificate file, handed to clients as their trust anchor, not the PEM
  // text.
  std::string ca_pem;

  TestChain() {
    auto made = tarvion::desktop::ensure_local_cert_files(dir.path());
    if (!made) throw std::runtime_error(made.error().alternate());
    certs = std::make_shared<const tarvion::certs::CertManager>(dir.path());
    ca_pem = certs->root_cert_path.string();
  }
  hs::ChainSource source() const { return hs::chain_source_of(certs); }
};

/// Dashboard handlers that show what reached them.
hs::RouteHandlers test_handlers() {
  // Handlers not set here stay empty, and their routes answer 501. The four that are set cover an
  // empty body, a guarded route, an echo and the real embedded files.
  hs::RouteHandlers h;
  h.healthcheck = [](const hs::DashboardApiState&, web::Request) -> Task<web::Response> {
    co_return web::make_response(http::status::ok);
  };
  h.save_config_handler = [](const hs::DashboardApiState&, web::Request request) -> Task<web::Response> {
    if (auto refusal = hs::require_tarvion_ui_request(request)) co_return *refusal;
    co_return web::make_response(http::status::ok, "passed");
  };
  h.ens_lookup = [](const tarvion::web::site_proxy::SiteProxyState&, web::Request request) -> Task<web::Response> {
    // The Host header comes back unchanged, so `shop.eth` gives `site shop.eth`, 13 bytes. Tests
    // use this text both to check routing and to know when the answer has arrived.
    co_return web::make_response(http::status::ok, "site " + std::string(request[http::field::host]));
  };
  h.serve_ui = hs::shipped_route_handlers().serve_ui;
  return h;
}

/// The server under test on its own runtime; its result once it ends.
class Server {
 public:
  // The runtime is started before the server coroutine is spawned on it. The constructor does not
  // wait for the bind, so a caller has to wait for the `listening` log line before connecting.
  Server(hs::ChainSource source, std::uint16_t port = hs::kHttpsPort) : runtime_(2) {
    runtime_.start();
    done_ = asio::co_spawn(runtime_.executor(), hs::run_https_server({}, std::move(source), port, test_handlers()),
                           asio::use_future);
  }
  tarvion::rt::Runtime& runtime() { return runtime_; }
  std::future<tarvion::Status>& done() { return done_; }

 private:
  tarvion::rt::Runtime runtime_;
  std::future<tarvion::Status> done_;
};

/// One TLS exchange from the test: connects (optionally from a source address),
/// handshakes with SNI and verification against the test CA, writes `request` and
/// reads until the server closes or `until` appears.
struct Exchange {
  // Set when connecting, handshaking or writing fails. An error that ends the reading is not
  // recorded, so an empty value does not mean that an answer came; check `response` for that.
  std::string error;
  std::string response;
};
Exchange tls_exchange(const std::string& ca_pem, const std::string& address, const std::string& sni,
                      const std::string& request, const std::string& until = "\r\n\r\n", std::uint16_t port = 443) {
  asio::io_context io;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.load_verify_file(ca_pem);
  ctx.set_verify_mode(asio::ssl::verify_peer);
  asio::ssl::stream<tcp::socket> stream(io, ctx);
  Exchange out;
  boost::system::error_code ec;
  stream.next_layer().connect(tcp::endpoint(asio::ip::make_address(address), port), ec);
  if (ec) return {"connect: " + ec.message(), {}};
  // The name goes into the ClientHello, so it is set before the handshake. With an empty `sni` no
  // name is sent and the name check is skipped, while the chain is still verified.
  if (!sni.empty()) {
    SSL_ctrl(stream.native_handle(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
             const_cast<char*>(sni.c_str()));
    stream.set_verify_callback(asio::ssl::host_name_verification(sni));
  }
  stream.handshake(asio::ssl::stream_base::client, ec);
  if (ec) return {"handshake: " + ec.message(), {}};
  asio::write(stream, asio::buffer(request), ec);
  if (ec) return {"write: " + ec.message(), {}};
  char buffer[65536];
  // With the default `until`, reading stops after the head, and the body may be missing. A text
  // that cannot occur makes the loop run until the server closes. Leaving the function destroys
  // the stream, which closes TCP without a TLS close_notify.
  while (out.response.find(until) == std::string::npos) {
    const auto n = stream.read_some(asio::buffer(buffer), ec);
    out.response.append(buffer, n);
    if (ec) break;
  }
  return out;
}

// `extra` must hold complete header lines, each ended by CRLF, because the last CRLF closes the
// head. Without `connection: close` in it, HTTP/1.1 keeps the connection open after the answer.
std::string get_request(const std::string& host, const std::string& target = "/health", const std::string& extra = "") {
  return "GET " + target + " HTTP/1.1\r\nhost: " + host + "\r\n" + extra + "\r\n";
}

// One chain, one log and one server on port 443 serve the whole suite. The log therefore grows
// from test to test: a test that checks new lines can take a count first and then wait for that
// count plus its own lines.
class HttpsServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(kNamespaceError, "");
    chain_ = new TestChain();
    // The log capture comes before the server so that its start-up lines are kept, and the wait
    // afterwards makes sure that port 443 is bound before a test connects.
    log_ = new LogCapture();
    server_ = new Server(chain_->source());
    ASSERT_TRUE(log_->wait_for("HTTPS server listening on [::]:443")) << log_->dump();
  }
  static void TearDownTestSuite() {
    // The server runs for the life of the process, as in the program.
  }
  /// A listener of its own on a free loopback port, on the server's runtime, with the
  /// chains of `source`; nullptr when the TLS configuration cannot be built.
  static std::shared_ptr<tcp::acceptor> listen_with(hs::ChainSource source, web::ConnectionTimeouts timeouts = {}) {
    auto& runtime = server_->runtime();
    // Port 0 lets the kernel choose; callers read the number back from the acceptor. The acceptor
    // lives on a strand, and since it is not thread-safe, a test that closes it posts the close to
    // that executor.
    auto acceptor = std::make_shared<tcp::acceptor>(asio::make_strand(runtime.executor()),
                                                    tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto tls = hs::build_tls_config(std::move(source));
    if (!tls) return nullptr;
    asio::co_spawn(runtime.executor(),
                   hs::run_https_listener(acceptor, *tls, hs::build_routers({}, test_handlers()), timeouts),
                   asio::detached);
    return acceptor;
  }
  static std::string curl(std::vector<std::string> args) {
    // `-sS` hides the progress meter but keeps error text, and stderr is joined to stdout, so a
    // failed transfer shows up in the compared string. The time limit keeps a stuck server from
    // hanging the suite.
    std::vector<std::string> all{"-sS", "--max-time", "10", "--cacert", chain_->ca_pem};
    all.insert(all.end(), args.begin(), args.end());
    auto out = run("curl", all);
    return out.stdout_text + out.stderr_text;
  }

  // Raw pointers that are not deleted: the server's threads go on using the chain and writing log
  // lines until the process ends.
  static TestChain* chain_;
  static LogCapture* log_;
  static Server* server_;
};
TestChain* HttpsServer::chain_ = nullptr;
LogCapture* HttpsServer::log_ = nullptr;
Server* HttpsServer::server_ = nullptr;

}  // namespace

TEST_F(HttpsServer, StartsWithOneDualStackListener) {
  // The single socket on `[::]` also takes IPv4, so there is no second listener and no failed
  // bind. The exact counts depend on this test running before `BindFailures`, which adds lines of
  // both kinds to the shared log.
  EXPECT_EQ(log_->count("INFO tarvion::http_server: Starting local-only HTTPS server for eth.localhost, "
                        "tarvion.localhost, ipfs.localhost, and *.ipfs.localhost"),
            1u);
  EXPECT_EQ(log_->count("HTTPS server listening on"), 1u) << log_->dump();
  EXPECT_EQ(log_->count("Failed to bind HTTPS listener"), 0u) << log_->dump();
}

TEST_F(HttpsServer, ServesLoopbackPeersOverHttp11) {
  for (const char* peer : {"127.0.0.1", "127.5.6.7", "[::1]", "[::ffff:127.0.0.1]"}) {
    const auto out = curl({"--resolve", std::string("tarvion.localhost:443:") + peer, "-o", "/dev/null", "-w",
                           "%{http_code} %{http_version}", "https://tarvion.localhost/health"});
    EXPECT_EQ(out, "200 1.1") << peer;
  }
  // HTTP/2 asked for: no ALPN, so curl falls back to HTTP/1.1.
  EXPECT_EQ(curl({"--http2", "--resolve", "tarvion.localhost:443:127.0.0.1", "-o", "/dev/null", "-w",
                  "%{http_code} %{http_version}", "https://tarvion.localhost/health"}),
            "200 1.1");
  // HEAD on a GET route: the handler's status and headers, no body.
  const auto head =
      tarvion::text::ascii_lower(curl({"-I", "--resolve", "shop.eth:443:127.0.0.1", "https://shop.eth/"}));
  EXPECT_NE(head.find("http/1.1 200"), std::string::npos) << head;
  // `site shop.eth` is 13 bytes: HEAD states the length that GET would have sent.
  EXPECT_NE(head.find("content-length: 13"), std::string::npos) << head;
  EXPECT_NE(head.find("date: "), std::string::npos) << head;
  // An upper-case SNI name gets the same certificate; an HTTP/2 preface after the
  // handshake is a malformed HTTP/1.1 request.
  const auto upper =
      tls_exchange(chain_->ca_pem, "127.0.0.1", "SHOP.ETH", get_request("Shop.Eth:443", "/x"), "site Shop.Eth:443");
  EXPECT_EQ(upper.error, "");
  EXPECT_NE(upper.response.find("site Shop.Eth:443"), std::string::npos) << upper.response;
}

TEST_F(HttpsServer, EmbeddedFilesArriveWholeAndFramedOnOneConnection) {
  // The script spans several TLS records and more than a connection keeps of its write
  // buffer; the shell fits in one record with its header. Each is asked for by GET and
  // HEAD, pipelined, then one more request: every answer must be framed right.
  const auto* script = [] {
    for (const auto& entry : hs::kUiDist.entries()) {
      if (!entry.directory && entry.path.ends_with(".js")) return &entry;
    }
    return static_cast<const tarvion::EmbeddedEntry*>(nullptr);
  }();
  ASSERT_NE(script, nullptr);
  // A TLS record carries at most 16 KiB of plain data, so more than 32 KiB needs at least three.
  // The limit of 8 KiB on the shell leaves ample room for its head in one.
  ASSERT_GT(script->contents.size(), 32u * 1024);
  const auto* shell = hs::kUiDist.find("index.html");
  ASSERT_NE(shell, nullptr);
  ASSERT_LT(shell->contents.size(), 8u * 1024);
  const std::string target = "/" + std::string(script->path);
  // All four requests go out in one write. Only the last asks for `connection: close`, which ends
  // the client's read loop, as its stop text is not found.
  const std::string request = get_request("tarvion.localhost", target) + get_request("tarvion.localhost", "/") +
                              "HEAD " + target + " HTTP/1.1\r\nhost: tarvion.localhost\r\n\r\n" +
                              get_request("tarvion.localhost", "/health", "connection: close\r\n");
  const auto out = tls_exchange(chain_->ca_pem, "127.0.0.1", "tarvion.localhost", request, "never appears");
  EXPECT_TRUE(out.error.empty()) << out.error;

  struct Expected {
    const char* what;
    bool head;
    std::string_view body;
    std::size_t length;
  };
  const Expected answers[] = {{"script", false, script->contents, script->contents.size()},
                              {"shell", false, shell->contents, shell->contents.size()},
                              {"script by HEAD", true, "", script->contents.size()},
                              {"health", false, "", 0}};
  std::string_view rest = out.response;
  // Each parser starts where the one before stopped. One byte too many or too few in an answer
  // shifts the start of the next, and the parse or the final emptiness check fails.
  for (const auto& expected : answers) {
    SCOPED_TRACE(expected.what);
    http::response_parser<http::string_body> parser;
    parser.body_limit(1 << 20);
    // A HEAD answer has a Content-Length but no body. Without the skip the parser would take the
    // following answer for the script's bytes.
    parser.skip(expected.head);
    boost::system::error_code ec;
    std::size_t used = 0;
    // `put` may return before using all input, for example after the head, so it is called again
    // from the first unused byte until the message is complete.
    while (!parser.is_done() && !ec && used < rest.size()) {
      used += parser.put(asio::buffer(rest.data() + used, rest.size() - used), ec);
    }
    ASSERT_TRUE(parser.is_done()) << ec.message() << " after " << (out.response.size() - rest.size()) << " bytes";
    rest.remove_prefix(used);
    const auto& response = parser.get();
    EXPECT_EQ(response.result_int(), 200);
    EXPECT_EQ(response[http::field::content_length], std::to_string(expected.length));
    EXPECT_TRUE(response.body() == expected.body) << response.body().size() << " bytes";
  }
  EXPECT_TRUE(rest.empty()) << rest.size() << " bytes after the last answer";
}

TEST_F(HttpsServer, TlsSettingsSeenByRealClients) {
  // The default input `Q` tells s_client to quit once connected; otherwise it could hold the
  // connection open.
  const auto s_client = [](std::vector<std::string> extra, std::string input = "Q\n") {
    std::vector<std::string> args{"s_client", "-connect", "127.0.0.1:443", "-CAfile", chain_->ca_pem};
    args.insert(args.end(), extra.begin(), extra.end());
    auto out = run("openssl", args, input);
    return out.stdout_text + out.stderr_text;
  };
  const auto alpn = s_client({"-servername", "shop.eth", "-alpn", "h2,http/1.1"});
  EXPECT_NE(alpn.find("No ALPN negotiated"), std::string::npos) << alpn;
  EXPECT_NE(alpn.find("Verify return code: 0 (ok)"), std::string::npos) << alpn;

  const auto tls12 = s_client({"-servername", "x.ipfs.localhost", "-tls1_2"});
  EXPECT_NE(tls12.find("Protocol  : TLSv1.2"), std::string::npos) << tls12;

  // Five handshakes below must fail: TLS 1.1, no SNI, `eth.localhost`, `shop.eth.localhost`, and
  // gnutls-cli without SNI. The wait for `before + 5` counts on these, so adding a failing client
  // means raising the number.
  const auto before = log_->count("TLS accept error");
  const auto tls11 = s_client({"-servername", "shop.eth", "-tls1_1"});
  EXPECT_NE(tls11.find("alert protocol version"), std::string::npos) << tls11;
  const auto no_sni = s_client({"-noservername"});
  EXPECT_EQ(no_sni.find("BEGIN CERTIFICATE"), std::string::npos);
  const auto other = s_client({"-servername", "eth.localhost"});
  EXPECT_EQ(other.find("BEGIN CERTIFICATE"), std::string::npos);
  const auto site_localhost = s_client({"-servername", "shop.eth.localhost"});
  EXPECT_EQ(site_localhost.find("BEGIN CERTIFICATE"), std::string::npos);
  auto gnutls = run("gnutls-cli", {"--disable-sni", "--x509cafile", chain_->ca_pem, "-p", "443", "127.0.0.1"});
  EXPECT_FALSE(gnutls.status.success());
  EXPECT_TRUE(log_->wait_for("TLS accept error", before + 5)) << log_->dump();

  // The HTTP/2 preface on an established TLS connection: a connection error.
  const auto errors = log_->count("HTTPS connection error");
  // `-quiet` also stops s_client from quitting at the end of its input, so the client does not
  // hang up before the server has read the preface.
  s_client({"-servername", "shop.eth", "-quiet"}, "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
  EXPECT_TRUE(log_->wait_for("WARN tarvion::http_server: HTTPS connection error", errors + 1)) << log_->dump();

  // Serving goes on.
  EXPECT_EQ(tls_exchange(chain_->ca_pem, "127.0.0.1", "tarvion.localhost", get_request("tarvion.localhost")).error, "");
}

TEST_F(HttpsServer, ClosesAreLoggedByWhatEndedThem) {
  // The deadline is short for this listener only; the waits below are far longer.
  web::ConnectionTimeouts timeouts;
  timeouts.head = 300ms;
  auto acceptor = listen_with(chain_->source(), timeouts);
  ASSERT_TRUE(acceptor);
  const auto port = acceptor->local_endpoint().port();
  const auto errors = log_->count("HTTPS connection error");
  const auto closes = log_->count("DEBUG tarvion::http_server: HTTPS connection closed");

  // A browser's close: an answered request, then the TCP close without close_notify.
  const auto answered = tls_exchange(chain_->ca_pem, "127.0.0.1", "tarvion.localhost", get_request("tarvion.localhost"),
                                     "\r\n\r\n", port);
  EXPECT_EQ(answered.error, "");
  EXPECT_NE(answered.response.find("200 OK"), std::string::npos) << answered.response;
  EXPECT_TRUE(log_->wait_for("DEBUG tarvion::http_server: HTTPS connection closed", closes + 1, 20s)) << log_->dump();
  EXPECT_EQ(log_->count("HTTPS connection error"), errors) << log_->dump();

  // A peer that never starts the handshake, and one that sends no request after it.
  tcp::socket silent(server_->runtime().executor());
  silent.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  EXPECT_TRUE(
      log_->wait_for("WARN tarvion::http_server: TLS accept error: the TLS handshake did not finish in time", 1, 20s))
      << log_->dump();
  // An empty request writes nothing after the handshake, and the stop text never comes, so the
  // client waits until the server closes. That close is not an `error` of the exchange.
  const auto idle = tls_exchange(chain_->ca_pem, "127.0.0.1", "tarvion.localhost", "", "never appears", port);
  EXPECT_EQ(idle.error, "");
  EXPECT_TRUE(log_->wait_for(
      "WARN tarvion::http_server: HTTPS connection error: the request head did not arrive in time", 1, 20s))
      << log_->dump();
  EXPECT_EQ(log_->count("Operation canceled"), 0u) << log_->dump();
  asio::post(acceptor->get_executor(), [acceptor] { acceptor->close(); });
}

TEST_F(HttpsServer, FirstHandshakeOfANewNameIssuesItsCertificate) {
  const auto site_file = chain_->certs->cert_dir / "wildcard-newsite-eth-cert.pem";
  const auto before = std::filesystem::exists(site_file);
  const auto first = tls_exchange(chain_->ca_pem, "127.0.0.1", "www.newsite.eth", get_request("www.newsite.eth", "/"),
                                  "site www.newsite.eth");
  EXPECT_EQ(first.error, "");
  EXPECT_FALSE(before);
  const auto files = [&] {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(chain_->certs->cert_dir)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  };
  EXPECT_TRUE(std::filesystem::exists(site_file));
  const auto after_first = files();
  const auto second =
      tls_exchange(chain_->ca_pem, "127.0.0.1", "NEWSITE.ETH", get_request("newsite.eth", "/"), "site newsite.eth");
  EXPECT_EQ(second.error, "");
  EXPECT_EQ(files(), after_first);
}

TEST_F(HttpsServer, BadInputIsAnsweredAndServingGoesOn) {
  const auto tls_errors = log_->count("TLS accept error");
  // Plain HTTP on the TLS port.
  {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 443));
    asio::write(socket, asio::buffer(get_request("tarvion.localhost")));
    boost::system::error_code ec;
    char buffer[1024];
    while (!ec) socket.read_some(asio::buffer(buffer), ec);
  }
  EXPECT_TRUE(log_->wait_for("WARN tarvion::http_server: TLS accept error", tls_errors + 1));

  const auto& ca = chain_->ca_pem;
  struct Case {
    std::string host_header;
    std::string request_tail;
    std::string expected_start;
    std::string expected_body;
  };
  // SNI is `tarvion.localhost` in all rows and the Host header varies on its own, so
  // `eth.localhost` reaches the routing although it gets no certificate as a server name. The
  // `x-big` value alone is 71680 bytes, which is over the head limit and gives 431.
  const Case cases[] = {
      {"tarvion.localhost", "", "HTTP/1.1 200", ""},
      {"shop.eth\x80", "", "HTTP/1.1 404", "Unknown host"},
      {"eth.localhost", "", "HTTP/1.1 404", "Unknown host"},
      {"tarvion.localhost", "x-big: " + std::string(70 * 1024, 'a') + "\r\n", "HTTP/1.1 431", ""},
  };
  for (const auto& c : cases) {
    const auto request = get_request(c.host_header, "/health", c.request_tail);
    const auto out = tls_exchange(ca, "127.0.0.1", "tarvion.localhost", request,
                                  c.expected_body.empty() ? "\r\n\r\n" : c.expected_body);
    EXPECT_TRUE(out.response.starts_with(c.expected_start))
        << c.host_header.substr(0, 30) << ": " << out.error << out.response.substr(0, 200);
    if (!c.expected_body.empty()) {
      EXPECT_NE(out.response.find("\r\n\r\n" + c.expected_body), std::string::npos) << out.response;
      EXPECT_EQ(out.response.find("content-type"), std::string::npos) << out.response;
    }
  }
  const auto malformed = tls_exchange(ca, "127.0.0.1", "tarvion.localhost", "GET / HTTP/1.1\r\nbad header\r\n\r\n");
  EXPECT_TRUE(malformed.response.starts_with("HTTP/1.1 400")) << malformed.response;

  // A silent peer holds only its own connection.
  asio::io_context io;
  // Held open while another client is served: accepting must not wait for this one's handshake.
  tcp::socket silent(io);
  silent.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 443));
  EXPECT_EQ(tls_exchange(ca, "127.0.0.1", "tarvion.localhost", get_request("tarvion.localhost")).error, "");
}

TEST_F(HttpsServer, OriginAndRefererReachTheGuard) {
  const auto post = [](std::vector<std::string> headers) {
    std::vector<std::string> args{"--resolve", "tarvion.localhost:443:127.0.0.1", "-X", "POST", "-w", " %{http_code}"};
    for (auto& h : headers) {
      args.push_back("-H");
      args.push_back(h);
    }
    args.push_back("https://tarvion.localhost/api/config");
    return curl(args);
  };
  EXPECT_EQ(post({"Origin: https://tarvion.localhost"}), "passed 200");
  EXPECT_EQ(post({"Referer: https://tarvion.localhost/settings"}), "passed 200");
  EXPECT_EQ(post({"Origin: https://shop.eth", "Referer: https://tarvion.localhost/"}), "Forbidden 403");
  EXPECT_EQ(post({}), "Forbidden 403");
}

TEST_F(HttpsServer, RefusesNonLoopbackPeersBeforeTls) {
  // Addresses of other networks on this namespace's own interface: a connection from
  // one to itself comes from a non-loopback peer.
  for (const auto& command : std::vector<std::vector<std::string>>{
           {"addr", "add", "192.168.1.2/32", "dev", "lo"}, {"addr", "add", "fe80::1/64", "dev", "lo", "nodad"}}) {
    // `nodad` in the IPv6 command skips duplicate address detection, which could keep the address
    // unusable for a while. The interface belongs to the test's own namespace, so the host's
    // addresses do not change.
    auto out = run("ip", command);
    ASSERT_TRUE(out.status.success()) << out.stderr_text;
  }
  const auto refused = [](const std::string& address, const std::string& expected_peer) {
    const auto before = log_->count("Rejected non-loopback HTTPS connection from " + expected_peer);
    asio::io_context io;
    tcp::socket socket(io);
    auto endpoint = tcp::endpoint(asio::ip::make_address(address), 443);
    // A freshly added address can take a moment before its route is usable.
    boost::system::error_code connect_ec;
    // At most 50 tries, 20 ms apart, so about a second of waiting. Only the unreachable errors are
    // retried; others end the loop at once. The socket is closed first because a new connect needs
    // a fresh one after a failure.
    for (int attempt = 0; attempt < 50; ++attempt) {
      socket.close();
      socket.connect(endpoint, connect_ec);
      if (connect_ec != asio::error::network_unreachable && connect_ec != asio::error::host_unreachable) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_FALSE(connect_ec) << address << ": " << connect_ec.message();
    // The server sends nothing and closes: the read ends at once with no byte.
    char byte = 0;
    boost::system::error_code ec;
    const auto n = socket.read_some(asio::buffer(&byte, 1), ec);
    EXPECT_EQ(n, 0u) << address;
    EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
    EXPECT_TRUE(log_->wait_for(
        "WARN tarvion::http_server: Rejected non-loopback HTTPS connection from " + expected_peer, before + 1))
        << log_->dump();
  };
  // The IPv4 peer arrives on the `[::]` socket and is logged in mapped form; the final colon
  // closes the address before its changing port. The IPv6 text stops after `fe80::1`, as a scope
  // may follow.
  refused("192.168.1.2", "[::ffff:192.168.1.2]:");
  refused("fe80::1%lo", "[fe80::1");
}

TEST_F(HttpsServer, ListenerEndsOnAnAcceptFailureAndConnectionsOutliveIt) {
  auto& runtime = server_->runtime();
  // Built by hand rather than with `listen_with`, because the listener's result is needed and that
  // helper detaches it.
  auto acceptor = std::make_shared<tcp::acceptor>(asio::make_strand(runtime.executor()),
                                                  tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = acceptor->local_endpoint().port();
  auto tls = hs::build_tls_config(chain_->source());
  ASSERT_TRUE(tls);
  auto routers = hs::build_routers({}, test_handlers());
  auto ended = asio::co_spawn(runtime.executor(), hs::run_https_listener(acceptor, *tls, routers), asio::use_future);

  // An open connection, then the listener's socket fails.
  asio::io_context io;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.load_verify_file(chain_->ca_pem);
  asio::ssl::stream<tcp::socket> stream(io, ctx);
  stream.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  char server_name[] = "shop.eth";
  SSL_ctrl(stream.native_handle(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, server_name);
  stream.handshake(asio::ssl::stream_base::client);
  // Closing the acceptor makes the pending accept fail. It happens after the handshake, so the
  // connection is already in the server's hands.
  asio::post(acceptor->get_executor(), [acceptor] { acceptor->close(); });
  // Waiting with a limit first turns a listener that never ends into a failure; `get` alone would
  // block.
  ASSERT_EQ(ended.wait_for(5s), std::future_status::ready);
  auto status = ended.get();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "Failed to accept connection");

  // The first request on this connection is sent after the listener has ended, so the answer shows
  // that an accepted connection needs neither the listener's coroutine nor its socket.
  asio::write(stream, asio::buffer(get_request("shop.eth", "/")));
  std::string response;
  char buffer[4096];
  boost::system::error_code ec;
  while (response.find("site shop.eth") == std::string::npos && !ec) {
    response.append(buffer, stream.read_some(asio::buffer(buffer), ec));
  }
  EXPECT_NE(response.find("site shop.eth"), std::string::npos) << response;
}

// A request body that stops short after the handshake and head is not waited for past
// the body deadline: each such connection is closed unanswered, and the server serves on.
TEST_F(HttpsServer, StalledRequestBodiesAreClosed) {
  // The test keeps only the port: the returned pointer is dropped here and the listener goes on
  // with its own. Deadlines other than the body one keep their defaults.
  const auto port = listen_with(chain_->source(), {.body = 300ms})->local_endpoint().port();
  asio::io_context io;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.load_verify_file(chain_->ca_pem);
  std::vector<std::unique_ptr<asio::ssl::stream<tcp::socket>>> stalled;
  for (int i = 0; i < 20; ++i) {
    auto stream = std::make_unique<asio::ssl::stream<tcp::socket>>(io, ctx);
    stream->next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    char server_name[] = "shop.eth";
    SSL_ctrl(stream->native_handle(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, server_name);
    stream->handshake(asio::ssl::stream_base::client);
    // 1000 bytes are announced and 10 sent, so the server waits for 990 that never come.
    asio::write(
        *stream,
        asio::buffer(std::string_view("POST /x HTTP/1.1\r\nhost: shop.eth\r\ncontent-length: 1000\r\n\r\n0123456789")));
    stalled.push_back(std::move(stream));
  }
  for (auto& stream : stalled) {
    std::string response;
    char buffer[4096];
    boost::system::error_code ec;
    while (!ec) {
      // A kept connection fails the test instead of hanging it.
      pollfd probe{stream->next_layer().native_handle(), POLLIN, 0};
      // Ten seconds is far above the 300 ms body deadline. Polling comes before each read because
      // a blocking read has no limit of its own.
      ASSERT_EQ(::poll(&probe, 1, 10'000), 1) << "a stalled body kept its connection";
      response.append(buffer, stream->read_some(asio::buffer(buffer), ec));
    }
    // Either form of close is accepted: `eof` follows a close_notify, `stream_truncated` a bare
    // TCP close.
    EXPECT_TRUE(ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) << ec.message();
    EXPECT_EQ(response, "");
  }
  const auto served =
      tls_exchange(chain_->ca_pem, "127.0.0.1", "shop.eth", get_request("shop.eth", "/"), "site shop.eth", port);
  EXPECT_NE(served.response.find("site shop.eth"), std::string::npos) << served.error << served.response;
}

TEST_F(HttpsServer, BindFailures) {
  auto& runtime = server_->runtime();
  // Port 443 is taken (by the server itself): both addresses are logged, then the error.
  const auto warned = log_->count("Failed to bind HTTPS listener on");
  auto taken = hs::bind_https_sockets(runtime.executor(), 443);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message(),
            "Failed to bind any HTTPS listener on port 443. Tarvion requires port 443 for local HTTPS. Make sure no "
            "other service is already using the port.");
  EXPECT_EQ(log_->count("WARN tarvion::http_server: Failed to bind HTTPS listener on [::]:443: Address already in use"),
            1u);
  EXPECT_EQ(log_->count("Failed to bind HTTPS listener on 0.0.0.0:443: Address already in use"), 1u);
  EXPECT_EQ(log_->count("Failed to bind HTTPS listener on"), warned + 2);

  // Without the right to bind low ports (this thread only drops its effective uid).
  ASSERT_EQ(syscall(SYS_setresuid, -1, 65534, -1), 0);
  // Port 444 is below 1024 and needs a privilege that goes away with effective uid 0. The real and
  // saved ids are left alone, which is what permits the switch back on the next line. That switch
  // comes before the result is checked, as a failed assertion leaves the test at once.
  auto denied = hs::bind_https_sockets(runtime.executor(), 444);
  ASSERT_EQ(syscall(SYS_setresuid, -1, 0, -1), 0);
  ASSERT_FALSE(denied);
  EXPECT_EQ(log_->count("Failed to bind HTTPS listener on [::]:444: Permission denied"), 1u) << log_->dump();
  EXPECT_EQ(log_->count("Failed to bind HTTPS listener on 0.0.0.0:444: Permission denied"), 1u);

  // With IPv6 sockets for IPv6 only, both listeners bind and serve.
  { std::ofstream("/proc/sys/net/ipv6/bindv6only") << "1"; }
  // Never destroyed, like the program's server.
  new Server(chain_->source(), 8443);
  // Both lines must appear before the setting is put back: a socket takes its IPv6-only mode when
  // it is created, so an early reset could turn the `[::]` listener dual-stack.
  EXPECT_TRUE(log_->wait_for("HTTPS server listening on [::]:8443"));
  EXPECT_TRUE(log_->wait_for("HTTPS server listening on 0.0.0.0:8443"));
  { std::ofstream("/proc/sys/net/ipv6/bindv6only") << "0"; }
  for (const char* address : {"127.0.0.1", "::1"}) {
    EXPECT_EQ(
        tls_exchange(chain_->ca_pem, address, "tarvion.localhost", get_request("tarvion.localhost"), "\r\n\r\n", 8443)
            .error,
        "")
        << address;
  }
}

TEST_F(HttpsServer, ChainsThatDoNotDecodeFailTheHandshakeOnly) {
  auto good = chain_->certs->get_chain_for_host("shop.eth");
  ASSERT_TRUE(good);
  // Each call copies the good chain and damages the copy according to the name: no certificates, a
  // first one cut to 10 bytes, a 3-byte key, or a good chain with a further entry that is no
  // certificate. Other names get it unchanged.
  const auto source = [good = *good](std::string_view host) -> tarvion::Result<tarvion::certs::CertChain> {
    auto chain = good;
    if (host == "empty.eth") chain.certificates.clear();
    if (host == "leaf.eth") chain.certificates[0].resize(10);
    if (host == "key.eth") chain.private_key.assign(3, 0x30);
    if (host == "rest.eth") chain.certificates.push_back({0x30, 0x00});
    return chain;
  };
  auto acceptor = listen_with(source);
  ASSERT_TRUE(acceptor);
  const auto port = acceptor->local_endpoint().port();
  for (const char* host : {"empty.eth", "leaf.eth", "key.eth", "rest.eth"}) {
    const auto before = log_->count("TLS accept error");
    const auto out = tls_exchange(chain_->ca_pem, "127.0.0.1", host, get_request(host, "/"), "\r\n\r\n", port);
    EXPECT_TRUE(out.error.starts_with("handshake: ")) << host << ": " << out.error;
    EXPECT_TRUE(log_->wait_for("TLS accept error", before + 1)) << host;
  }
  EXPECT_EQ(
      tls_exchange(chain_->ca_pem, "127.0.0.1", "shop.eth", get_request("shop.eth", "/"), "site shop.eth", port).error,
      "");
  asio::post(acceptor->get_executor(), [acceptor] { acceptor->close(); });
}

TEST_F(HttpsServer, ANameWhoseChainChangedIsServedTheNewChainAtTheNextHandshake) {
  TestChain other;  // another authority, the same name
  auto first = chain_->certs->get_chain_for_host("shop.eth");
  auto second = other.certs->get_chain_for_host("shop.eth");
  ASSERT_TRUE(first && second);
  // Shared between the test thread, which sets it, and the server's threads, which read it during
  // handshakes; hence atomic.
  auto serve_second = std::make_shared<std::atomic<bool>>(false);
  const auto source = [first = *first, second = *second,
                       serve_second](std::string_view) -> tarvion::Result<tarvion::certs::CertChain> {
    return serve_second->load() ? second : first;
  };
  auto acceptor = listen_with(source);
  ASSERT_TRUE(acceptor);
  const auto port = acceptor->local_endpoint().port();
  // Returns an empty text when the served chain leads to `ca`, and a `handshake: ` error when the
  // client refuses it.
  const auto trusted_by = [&](const std::string& ca) {
    return tls_exchange(ca, "127.0.0.1", "shop.eth", get_request("shop.eth", "/"), "site shop.eth", port).error;
  };
  // Covers a repeat of each chain, the change to the second and the way back to the first. If the
  // first chain were kept by name, the third round would fail, since the client trusting only
  // `other` would still be shown the old one.
  for (const bool use_second : {false, false, true, true, false}) {
    serve_second->store(use_second);
    const std::string& served = use_second ? other.ca_pem : chain_->ca_pem;
    const std::string& not_served = use_second ? chain_->ca_pem : other.ca_pem;
    EXPECT_EQ(trusted_by(served), "") << use_second;
    EXPECT_TRUE(trusted_by(not_served).starts_with("handshake: ")) << use_second;
  }
  asio::post(acceptor->get_executor(), [acceptor] { acceptor->close(); });
}
