#include "platform/http_client.hpp"

#include "platform/process.hpp"
#include "support/paths.hpp"
#include "support/peer_process.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using tarvion::Result;
using tarvion::Task;
namespace http = tarvion::http;
namespace rt = tarvion::rt;
namespace test = tarvion::test;
using nlohmann::json;

namespace {

// The text the upstream compresses for /encoded/<coding>.
std::string upstream_text() {
  std::string out;
  for (int i = 0; i < 200; ++i) out += "The quick brown fox jumps over the lazy dog. ";
  return out;
}

// A port on which nothing listens (bound, then released).
unsigned short free_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

tarvion::process::Command command(std::string program, std::vector<std::string> args) {
  tarvion::process::Command c;
  c.program = std::move(program);
  c.args = std::move(args);
  return c;
}

bool is_loopback(const boost::asio::ip::address& a) { return a.is_loopback(); }

class HttpClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    upstream_ = new test::PeerProcess({"python3", test::peers_dir() + "/http_upstream.py"});
  }
  static void TearDownTestSuite() {
    delete upstream_;
    upstream_ = nullptr;
  }
  void SetUp() override { runtime_.start(); }

  static std::string url(const std::string& path) { return upstream_->url(path); }

  std::shared_ptr<http::Client> client(http::ClientOptions options = {}) {
    return std::make_shared<http::Client>(runtime_.executor(), std::move(options));
  }

  template <class T>
  T run(Task<T> task) {
    return tarvion::test::run(runtime_, std::move(task));
  }

  Result<http::Response> send(const std::shared_ptr<http::Client>& c, http::Request request) {
    return run(c->send(std::move(request)));
  }
  Result<http::Response> get(const std::shared_ptr<http::Client>& c, const std::string& u) { return run(c->get(u)); }

  static test::PeerProcess* upstream_;
  rt::Runtime runtime_{4};
};

test::PeerProcess* HttpClientTest::upstream_ = nullptr;

std::string error_text(const Result<http::Response>& r) { return r ? "(no error)" : fmt::format("{:#}", r.error()); }

}  // namespace

TEST_F(HttpClientTest, SendsMethodHeadersAndBodyAsGiven) {
  auto c = client();
  http::Request req;
  req.method = "PUT";
  req.url = url("/echo?x=1");
  req.headers = {{"X-Token", "abc"}, {"X-Empty", ""}, {"Content-Type", "text/plain"}, {"Content-Length", "999"}};
  req.body = std::string(5000, 'b');  // large enough for libcurl's Expect: 100-continue
  auto r = send(c, req);
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(r->status, 200u);
  auto echo = json::parse(r->body);
  EXPECT_EQ(echo["method"], "PUT");
  EXPECT_EQ(echo["path"], "/echo?x=1");
  EXPECT_EQ(echo["body"], req.body);
  std::map<std::string, std::string> seen;
  for (auto& h : echo["headers"]) seen[h[0].get<std::string>()] = h[1].get<std::string>();
  EXPECT_EQ(seen["X-Token"], "abc");
  EXPECT_TRUE(seen.contains("X-Empty"));
  EXPECT_EQ(seen["X-Empty"], "");
  EXPECT_EQ(seen["Content-Type"], "text/plain");
  EXPECT_EQ(seen["Content-Length"], "5000");
  EXPECT_FALSE(seen.contains("Expect"));
  EXPECT_TRUE(seen.contains("Accept-Encoding"));
}

TEST_F(HttpClientTest, PostJsonAndEmptyPost) {
  auto c = client();
  auto r = run(c->post_json(url("/echo"), json{{"jsonrpc", "2.0"}, {"id", 1}}));
  ASSERT_TRUE(r) << error_text(r);
  auto echo = json::parse(r->body);
  EXPECT_EQ(echo["method"], "POST");
  EXPECT_EQ(json::parse(echo["body"].get<std::string>()), (json{{"jsonrpc", "2.0"}, {"id", 1}}));
  bool json_type = false;
  for (auto& h : echo["headers"]) json_type |= h[0] == "Content-Type" && h[1] == "application/json";
  EXPECT_TRUE(json_type);

  // A bare POST carries Content-Length 0 and no Content-Type of libcurl's invention.
  http::Request bare;
  bare.method = "POST";
  bare.url = url("/echo");
  r = send(c, bare);
  ASSERT_TRUE(r) << error_text(r);
  echo = json::parse(r->body);
  EXPECT_EQ(echo["method"], "POST");
  for (auto& h : echo["headers"]) EXPECT_NE(h[0], "Content-Type");
  bool zero_length = false;
  for (auto& h : echo["headers"]) zero_length |= h[0] == "Content-Length" && h[1] == "0";
  EXPECT_TRUE(zero_length);
}

TEST_F(HttpClientTest, StatusHeadersAndHead) {
  auto c = client();
  auto r = get(c, url("/status/404"));
  ASSERT_TRUE(r) << error_text(r);  // a status is never a transport error
  EXPECT_EQ(r->status, 404u);
  EXPECT_EQ(r->body, "status body");

  r = get(c, url("/headers"));
  ASSERT_TRUE(r) << error_text(r);
  std::vector<std::pair<std::string, std::string>> picked;
  for (auto& h : r->headers) {
    if (h.first == "Set-Cookie" || h.first == "X-Multi") picked.push_back(h);
  }
  EXPECT_EQ(picked, (http::Headers{{"Set-Cookie", "a=1"}, {"X-Multi", "first"}, {"Set-Cookie", "b=2"}}));
  EXPECT_EQ(r->header("set-cookie"), "a=1");
  EXPECT_EQ(r->header("x-missing"), std::nullopt);

  http::Request head;
  head.method = "HEAD";
  head.url = url("/bytes?n=123");
  r = send(c, head);
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(r->status, 200u);
  EXPECT_EQ(r->body, "");
  EXPECT_EQ(r->header("content-length"), "123");
}

TEST_F(HttpClientTest, ReusesConnections) {
  auto c = client();
  auto first = get(c, url("/echo"));
  auto second = get(c, url("/echo"));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(json::parse(first->body)["client_port"], json::parse(second->body)["client_port"]);
}

// Requests one after the other go out on the same kept easy handle: none may inherit
// the method, body or header fields of the one before.
TEST_F(HttpClientTest, KeptHandlesCarryNothingOver) {
  struct Step {
    std::string method;
    std::string body;
    http::Headers headers;
    bool multipart = false;
  };
  const Step steps[] = {
      {"POST", "first body", {{"X-Only-Here", "1"}, {"Content-Type", "text/plain"}}},
      {"GET", "", {}},
      {"HEAD", "", {}},
      {"GET", "", {}},
      {"PUT", "put body", {}},
      {"POST", "", {}, true},
      {"DELETE", "", {{"X-Other", "2"}}},
      {"POST", "", {}},
      {"GET", "", {}},
  };
  auto c = client();
  for (const auto& step : steps) {
    SCOPED_TRACE(fmt::format("{} body {:?} multipart {}", step.method, step.body, step.multipart));
    http::Request req;
    req.method = step.method;
    req.url = url(step.multipart ? "/multipart" : "/echo");
    req.body = step.body;
    req.headers = step.headers;
    if (step.multipart) req.multipart = {{"field", std::nullopt, std::nullopt, "value"}};
    auto r = send(c, req);
    ASSERT_TRUE(r) << error_text(r);
    ASSERT_EQ(r->status, 200u);
    if (step.multipart) {
      EXPECT_EQ(json::parse(r->body)[0]["data"], "value");
      continue;
    }
    if (step.method == "HEAD") {
      EXPECT_EQ(r->body, "");
      continue;
    }
    auto echo = json::parse(r->body);
    EXPECT_EQ(echo["method"], step.method);
    EXPECT_EQ(echo["body"], step.body);
    std::map<std::string, std::string> seen;
    for (auto& h : echo["headers"]) seen[h[0].get<std::string>()] = h[1].get<std::string>();
    for (const auto& [name, value] : step.headers) EXPECT_EQ(seen[name], value);
    EXPECT_EQ(seen.contains("X-Only-Here"), step.method == "POST" && !step.body.empty());
    EXPECT_EQ(seen.contains("X-Other"), step.method == "DELETE");
    EXPECT_EQ(seen.contains("Content-Type"), !step.headers.empty() && step.method == "POST");
  }
}

TEST_F(HttpClientTest, RedirectPolicy) {
  struct Case {
    unsigned max_redirects;
    int hops;
    unsigned status;  // 0: the request fails
    std::string body;
  };
  const Case cases[] = {
      {10, 0, 200, "arrived"}, {10, 3, 200, "arrived"}, {10, 10, 200, "arrived"}, {10, 11, 0, ""},
      {2, 2, 200, "arrived"},  {2, 3, 0, ""},           {0, 1, 302, "moving"},    {0, 0, 200, "arrived"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(fmt::format("max {} hops {}", tc.max_redirects, tc.hops));
    auto c = client({.max_redirects = tc.max_redirects});
    auto r = get(c, url(fmt::format("/redirect/{}", tc.hops)));
    if (tc.status == 0) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), fmt::format("error sending request for url ({})", url("")));
      EXPECT_TRUE(r.error().chain_contains_ci("too many redirects"));
      EXPECT_EQ(r.error().find<http::TransportErrorDetail>()->kind, http::TransportError::too_many_redirects);
      continue;
    }
    ASSERT_TRUE(r) << error_text(r);
    EXPECT_EQ(r->status, tc.status);
    EXPECT_EQ(r->body, tc.body);
    if (tc.status == 302) {
      EXPECT_EQ(r->header("location"), "/redirect/0");
      EXPECT_EQ(r->effective_url, url(fmt::format("/redirect/{}", tc.hops)));
    } else {
      EXPECT_EQ(r->effective_url, url("/redirect/0"));
      // Only the final answer's fields are kept.
      EXPECT_EQ(r->header("location"), std::nullopt);
    }
  }
}

TEST_F(HttpClientTest, DecodesBodiesAndFixesHeaders) {
  const std::string text = upstream_text();
  auto decoding = client();
  auto raw = client({.decompress = false});
  for (std::string coding : {"gzip", "deflate", "br", "zstd"}) {
    SCOPED_TRACE(coding);
    auto r = get(decoding, url("/encoded/" + coding));
    ASSERT_TRUE(r) << error_text(r);
    EXPECT_EQ(r->body, text);
    EXPECT_EQ(r->header("content-encoding"), std::nullopt);
    EXPECT_EQ(r->header("content-length"), std::nullopt);
    EXPECT_EQ(r->header("content-type"), "text/plain");

    auto undecoded = get(raw, url("/encoded/" + coding));
    ASSERT_TRUE(undecoded) << error_text(undecoded);
    EXPECT_NE(undecoded->body, text);
    EXPECT_LT(undecoded->body.size(), text.size());
    EXPECT_EQ(undecoded->header("content-encoding"), coding);
    EXPECT_EQ(undecoded->header("content-length"), std::to_string(undecoded->body.size()));
  }
}

TEST_F(HttpClientTest, MultipartAsTheUpstreamSeesIt) {
  auto c = client();
  http::Request req;
  req.method = "POST";
  req.url = url("/multipart");
  req.multipart = {
      {"file", std::string("index.html"), std::string("application/octet-stream"), "<p>hello</p>"},
      {"untyped", std::string("page.html"), std::nullopt, "no type here"},
      {"field", std::nullopt, std::nullopt, "plain value"},
      {"typed", std::nullopt, std::string("application/json"), "{\"a\":1}"},
      {"odd \"name\"", std::string("a\"b.txt"), std::nullopt, std::string("bin\0ary\r\n", 9)},
  };
  auto r = send(c, req);
  ASSERT_TRUE(r) << error_text(r);
  ASSERT_EQ(r->status, 200u) << r->body;
  const json expected = json::parse(R"([
    {"name": "file", "filename": "index.html", "content_type": "application/octet-stream", "data": "<p>hello</p>"},
    {"name": "untyped", "filename": "page.html", "content_type": null, "data": "no type here"},
    {"name": "field", "filename": null, "content_type": null, "data": "plain value"},
    {"name": "typed", "filename": null, "content_type": "application/json", "data": "{\"a\":1}"},
    {"name": "odd %22name%22", "filename": "a%22b.txt", "content_type": null, "data": "bin\u0000ary\r\n"}
  ])");
  EXPECT_EQ(json::parse(r->body), expected);
}

TEST_F(HttpClientTest, RefusedConnectionText) {
  auto c = client();
  const auto port = free_port();
  // The user part, path and query (where endpoint keys live) never reach the text.
  auto r = get(c, fmt::format("http://user:secret@127.0.0.1:{}/v3/KEY?apikey=KEY", port));
  ASSERT_FALSE(r);
  EXPECT_EQ(
      fmt::format("{:#}", r.error()),
      fmt::format("error sending request for url (http://127.0.0.1:{}): Connection refused (os error 111)", port));
  EXPECT_EQ(r.error().os_error(), 111);
  EXPECT_EQ(r.error().find<http::TransportErrorDetail>()->kind, http::TransportError::connect);
  EXPECT_TRUE(r.error().chain_contains_ci("connection refused"));
}

TEST_F(HttpClientTest, DnsFailureText) {
  auto c = client();
  // A label longer than 63 bytes: the resolver refuses it without sending a query.
  const std::string host = std::string(64, 'a') + ".invalid";
  auto r = get(c, "http://" + host + "/path");
  ASSERT_FALSE(r);
  EXPECT_EQ(fmt::format("{:#}", r.error()),
            "error sending request for url (http://" + host +
                "): dns error: failed to lookup address information: Name or service not known");
  EXPECT_EQ(r.error().find<http::TransportErrorDetail>()->kind, http::TransportError::dns);
}

TEST_F(HttpClientTest, TimeOutWhenAsked) {
  auto c = client({.timeout = 300ms});
  const auto start = std::chrono::steady_clock::now();
  auto r = get(c, url("/slow?ms=5000"));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(fmt::format("{:#}", r.error()),
            fmt::format("error sending request for url ({}): operation timed out", url("")));
  EXPECT_EQ(r.error().find<http::TransportErrorDetail>()->kind, http::TransportError::timeout);
  EXPECT_LT(took, 3s);

  // The same client answers quick requests, and a client without a limit waits.
  EXPECT_TRUE(get(c, url("/slow?ms=10")));
  auto patient = client();
  auto late = get(patient, url("/slow?ms=1200"));
  ASSERT_TRUE(late) << error_text(late);
  EXPECT_EQ(late->body, "late");
}

TEST_F(HttpClientTest, CancelledRequestEndsAtOnce) {
  auto c = client();
  const auto start = std::chrono::steady_clock::now();
  auto r = run(rt::with_timeout(c->get(url("/slow?ms=5000")), 100ms));
  EXPECT_FALSE(r.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  auto after = get(c, url("/echo"));
  EXPECT_TRUE(after) << error_text(after);
}

TEST_F(HttpClientTest, BodyCap) {
  auto c = client({.max_body_bytes = 1000});
  auto r = get(c, url("/bytes?n=1000"));
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(r->body.size(), 1000u);
  r = get(c, url("/bytes?n=1001"));
  ASSERT_FALSE(r);
  EXPECT_EQ(fmt::format("{:#}", r.error()),
            fmt::format("error sending request for url ({}): response body is larger than 1000 bytes", url("")));
  EXPECT_EQ(r.error().find<http::TransportErrorDetail>()->kind, http::TransportError::body_too_large);
  // Without a cap, a body far larger than libcurl's read buffer arrives whole.
  auto uncapped = client();
  r = get(uncapped, url("/bytes?n=20000000"));
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(r->body.size(), 20000000u);
  // The cap counts decoded bytes: a small gzip body that inflates past it is refused.
  r = get(c, url("/encoded/gzip"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().find<http::TransportErrorDetail>()->kind, http::TransportError::body_too_large);
}

TEST_F(HttpClientTest, DestinationFilter) {
  auto public_only = client({.allow_destination = [](const auto& a) { return !is_loopback(a); }});
  auto r = get(public_only, url("/echo"));
  ASSERT_FALSE(r);
  EXPECT_EQ(fmt::format("{:#}", r.error()),
            fmt::format("error sending request for url ({}): destination address 127.0.0.1 is not allowed", url("")));
  EXPECT_EQ(r.error().find<http::TransportErrorDetail>()->kind, http::TransportError::destination_refused);
  // A name is judged by the addresses it resolves to (127.0.0.1 and ::1 here).
  r = get(public_only, fmt::format("http://localhost:{}/echo", upstream_->port()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().find<http::TransportErrorDetail>()->kind, http::TransportError::destination_refused);
  EXPECT_THAT(fmt::format("{:#}", r.error()),
              testing::MatchesRegex(fmt::format("error sending request for url \\(http://localhost:{}\\): "
                                                "destination address (127\\.0\\.0\\.1|::1) is not allowed",
                                                upstream_->port())));

  auto loopback_ok = client({.allow_destination = is_loopback});
  r = get(loopback_ok, url("/echo"));
  EXPECT_TRUE(r) << error_text(r);

  // Every redirect hop is checked on the address it connects to.
  auto only_first =
      client({.allow_destination = [](const auto& a) { return a == boost::asio::ip::make_address("127.0.0.1"); }});
  const std::string hop = fmt::format("http://127.0.0.2:{}/echo", upstream_->port());
  r = get(only_first, url("/redirect-to?url=" + hop));
  ASSERT_FALSE(r);
  EXPECT_EQ(
      fmt::format("{:#}", r.error()),
      fmt::format("error sending request for url (http://127.0.0.2:{}): destination address 127.0.0.2 is not allowed",
                  upstream_->port()));
}

TEST_F(HttpClientTest, HangUpAndBadInput) {
  auto c = client();
  auto r = get(c, url("/hangup"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), fmt::format("error sending request for url ({})", url("")));
  EXPECT_EQ(r.error().find<http::TransportErrorDetail>()->kind, http::TransportError::connect);

  struct Case {
    http::Request request;
    std::string text;
  };
  const Case cases[] = {
      {{.method = "GET\r\nX: y", .url = url("/echo")}, "invalid HTTP method"},
      {{.url = url("/echo"), .headers = {{"X-A", "1\r\nInjected: yes"}}}, "invalid header field \"X-A\""},
      {{.url = url("/echo"), .headers = {{"Bad Name", "1"}}}, "invalid header field"},
      {{.url = "file:///etc/passwd"}, "error sending request for url (file://)"},
      {{.url = "not a url"}, "error sending request for url"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    auto bad = send(c, tc.request);
    ASSERT_FALSE(bad);
    EXPECT_NE(fmt::format("{:#}", bad.error()).find(tc.text), std::string::npos) << fmt::format("{:#}", bad.error());
  }
  // A redirect may not leave http(s) either.
  r = get(c, url("/redirect-to?url=file:///etc/passwd"));
  ASSERT_FALSE(r);
}

TEST_F(HttpClientTest, ManyParallelRequestsFromSeveralThreads) {
  auto c = client();
  constexpr int kTasks = 64;
  constexpr int kPerTask = 8;
  std::atomic<int> good{0};
  auto one_task = [&](int id) -> Task<void> {
    for (int i = 0; i < kPerTask; ++i) {
      http::Request req;
      req.method = "POST";
      req.url = url(fmt::format("/echo?id={}&i={}", id, i));
      req.headers = {{"Content-Type", "text/plain"}};
      req.body = fmt::format("body {} {}", id, i);
      auto r = co_await c->send(std::move(req));
      if (r && json::parse(r->body)["body"] == fmt::format("body {} {}", id, i)) good.fetch_add(1);
    }
  };
  // Half the tasks on the runtime's threads, half on threads of their own.
  std::vector<std::future<void>> runtime_tasks;
  for (int id = 0; id < kTasks / 2; ++id) {
    runtime_tasks.push_back(boost::asio::co_spawn(runtime_.executor(), one_task(id), boost::asio::use_future));
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      boost::asio::io_context own;
      for (int id = kTasks / 2 + t; id < kTasks; id += 4)
        boost::asio::co_spawn(own, one_task(id), boost::asio::detached);
      own.run();
    });
  }
  for (auto& f : runtime_tasks) f.get();
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), kTasks * kPerTask);
}

TEST_F(HttpClientTest, TrustsCertificatesNamedByTheEnvironment) {
  test::TempDir dir;
  const auto cert = (dir / "cert.pem").string();
  const auto key = (dir / "key.pem").string();
  auto made = tarvion::process::run(command(
      "openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", key,
                  "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"}));
  ASSERT_TRUE(made && made->status.success());
  std::filesystem::create_directories(dir / "certs");
  std::filesystem::copy_file(cert, dir / "certs" / "test.pem");
  auto hashed = tarvion::process::run(command("openssl", {"rehash", (dir / "certs").string()}));
  ASSERT_TRUE(hashed && hashed->status.success());

  test::PeerProcess tls({"python3", test::peers_dir() + "/http_upstream.py", "--tls", cert, key});
  const std::string https_url = fmt::format("https://127.0.0.1:{}/echo", tls.port());

  // The system bundle does not know the test certificate.
  ::unsetenv("SSL_CERT_FILE");
  ::unsetenv("SSL_CERT_DIR");
  auto system_trust = client();
  auto r = get(system_trust, https_url);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), fmt::format("error sending request for url (https://127.0.0.1:{})", tls.port()));
  EXPECT_TRUE(r.error().chain_contains_ci("certificate")) << fmt::format("{:#}", r.error());

  struct Case {
    const char* variable;
    std::string value;
  };
  for (const Case& tc : {Case{"SSL_CERT_FILE", cert}, Case{"SSL_CERT_DIR", (dir / "certs").string()}}) {
    SCOPED_TRACE(tc.variable);
    ::setenv(tc.variable, tc.value.c_str(), 1);
    auto trusting = client();  // reads the variables when built
    ::unsetenv(tc.variable);
    r = get(trusting, https_url);
    ASSERT_TRUE(r) << error_text(r);
    EXPECT_EQ(r->status, 200u);
    EXPECT_EQ(json::parse(r->body)["method"], "GET");
  }
}
