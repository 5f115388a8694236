// Site hosts through the real HTTPS front end: anvil with the real ENS contracts for the
// lookups, the Kubo-wire test node for the cache and content, a raw upstream for
// gateways that never end or stall, TLS clients that stop reading or leave, and
// headless Chromium loading a site and an error page.
#include "web/ens_site_proxy.hpp"

#include "platform/process.hpp"
#include "support/front_end.hpp"
#include "support/peer_process.hpp"
#include "support/site_peers.hpp"
#include "web/http_server.hpp"

#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <thread>

using namespace std::chrono_literals;
using namespace tarvion;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

/// A blocking TLS client of the front end that verifies its chain against the test CA
/// and reads only when told to.
class TlsClient {
 public:
  TlsClient(const std::filesystem::path& ca, std::uint16_t port, const std::string& host)
      : ctx_(asio::ssl::context::tls_client), stream_(io_, ctx_) {
    ctx_.load_verify_file(ca.string());
    stream_.set_verify_mode(asio::ssl::verify_peer);
    stream_.set_verify_callback(asio::ssl::host_name_verification(host));
    SSL_ctrl(stream_.native_handle(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
             const_cast<char*>(host.c_str()));
    stream_.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    stream_.handshake(asio::ssl::stream_base::client);
  }
  void send(const std::string& request) { asio::write(stream_, asio::buffer(request)); }
  /// Reads up to the end of the response head; returns the head.
  std::string read_head() {
    const std::size_t n = asio::read_until(stream_, buffer_, "\r\n\r\n");
    std::string head(asio::buffers_begin(buffer_.data()),
                     asio::buffers_begin(buffer_.data()) + static_cast<std::ptrdiff_t>(n));
    buffer_.consume(n);
    return head;
  }
  /// Reads at least `bytes` more (body bytes as framed on the wire).
  void read_at_least(std::size_t bytes) {
    std::size_t got = buffer_.size();
    buffer_.consume(buffer_.size());
    std::array<char, 16384> scratch;
    while (got < bytes) got += stream_.read_some(asio::buffer(scratch));
  }
  /// Leaves as a browser does: TLS close alert, then the TCP close.
  void leave() {
    boost::system::error_code ignored;
    SSL_shutdown(stream_.native_handle());
    stream_.next_layer().close(ignored);
  }

 private:
  asio::io_context io_;
  asio::ssl::context ctx_;
  asio::ssl::stream<tcp::socket> stream_;
  asio::streambuf buffer_;
};

class SiteServingTest : public test::SitePeersTest {
 protected:
  /// The front end with the shipped handlers over the state as it is now.
  std::unique_ptr<test::FrontEnd> front_end() {
    return std::make_unique<test::FrontEnd>(runtime_.executor(),
                                            web::build_routers(front_state(), web::shipped_route_handlers()));
  }
};

}  // namespace

TEST_F(SiteServingTest, EndlessAndStalledGatewaysCostOnlyTheirOwnExchange) {
  test::PeerProcess upstream = test::start_python_peer("stream_upstream.py");
  const auto stats = [&] { return test::http_request(upstream.url("/stats"), "GET").json(); };
  set_record("stream.eth", ipfs_record(node_.add_file("any content")));
  state_.gateway_port = upstream.port();
  auto front = front_end();
  const auto get = [](const std::string& path) {
    return "GET " + path + " HTTP/1.1\r\nHost: stream.eth\r\nSec-Fetch-Dest: script\r\n\r\n";
  };

  // A reader that stops: the endless body is pulled only as far as the buffers on the way hold.
  TlsClient slow(front->ca_pem(), front->port(), "stream.eth");
  slow.send(get("/endless"));
  EXPECT_NE(slow.read_head().find("Transfer-Encoding: chunked"), std::string::npos);
  slow.read_at_least(256 * 1024);
  // The upstream's writes come to rest (none for 500 ms) well short of what an unbounded
  // pull would have taken by then.
  auto written = stats()["endless_written"].get<std::uint64_t>();
  bool at_rest = false;
  for (int i = 0; i < 40 && !at_rest; ++i) {
    std::this_thread::sleep_for(500ms);
    const auto now = stats()["endless_written"].get<std::uint64_t>();
    at_rest = now == written;
    written = now;
  }
  EXPECT_TRUE(at_rest) << written << " bytes written and counting";
  EXPECT_LT(written, 16u << 20);

  // A stalled gateway: the browser's departure ends the upstream exchange at once.
  TlsClient waiting(front->ca_pem(), front->port(), "stream.eth");
  waiting.send(get("/stall"));
  EXPECT_NE(waiting.read_head().find(" 200 "), std::string::npos);
  ASSERT_TRUE(eventually([&] { return stats()["stall_open"] == 1; }));
  waiting.leave();
  EXPECT_TRUE(eventually([&] { return stats()["stall_open"] == 0; }, 20s));  // else it lasts for ever

  // Meanwhile another exchange on the same front end is answered whole.
  const auto curl = process::run(process::Command{
      "curl",
      {"-s", "-S", "--max-time", "20", "--cacert", front->ca_pem().string(), "--resolve",
       fmt::format("stream.eth:{}:127.0.0.1", front->port()), fmt::format("https://stream.eth:{}/echo", front->port())},
      {},
      {},
      {}});
  ASSERT_TRUE(curl);
  EXPECT_EQ(nlohmann::json::parse(curl->stdout_text).at("target"), "/echo") << curl->stderr_text;

  slow.leave();
  EXPECT_TRUE(eventually([&] { return stats()["endless_open"] == 0; }));
}

TEST_F(SiteServingTest, ChromiumLoadsASiteAndRendersAnErrorPage) {
  const std::string root = node_.add_directory({
      {"index.html",
       "<!doctype html><title>Site</title><link rel=stylesheet href=style.css>"
       "<script src=app.js></script><a id=guide href=guide>guide</a><p id=out></p>"},
      {"app.js",
       "addEventListener('DOMContentLoaded', () => { document.getElementById('out').textContent = 'ran'; });"},
      {"style.css", "p { color: rgb(1, 2, 3); }"},
      {"guide/index.html", "<!doctype html><title>Guide</title>"},
  });
  set_record("site.eth", ipfs_record(root));
  auto front = front_end();
  node_.clear_log();
  const auto run = test::run_browser_script("site.test.mjs", *front);
  EXPECT_TRUE(run.status.success()) << run.stdout_text << run.stderr_text;
  // Every document request ("/", the redirected "/guide", "/guide/") marks an access;
  // the script, the stylesheet and the browser's icon request do not.
  std::size_t access_writes = 0;
  for (const auto& call : node_.calls("files/write")) {
    access_writes += call.dump().find("snapshot-access") != std::string::npos;
  }
  EXPECT_EQ(access_writes, 3u);
  std::vector<std::string> paths;
  for (const auto& call : node_.calls("gateway")) {
    if (call.value("path", "") != "/favicon.ico") paths.push_back(call.value("path", ""));
  }
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"/", "/app.js", "/guide", "/guide/", "/style.css"}));
}
