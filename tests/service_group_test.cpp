// The services' shutdown in process: the HTTPS front end, the DNS responder, the light
// client's JSON-RPC server and the internal RPC proxy run in one task group, as start-up
// runs them, on their ports in a private network namespace; cancelling the group stops
// them all, frees their ports, and once the runtime is stopped no thread of theirs is left.
#include "certs/certs.hpp"
#include "chain/rpc_proxy.hpp"
#include "config/live_config.hpp"
#include "desktop/app_setup.hpp"
#include "dns/dns_server.hpp"
#include "light_client/rpc_server.hpp"
#include "platform/http_client.hpp"
#include "platform/task_group.hpp"
#include "web/http_server.hpp"

#include "support/log_capture.hpp"
#include "support/net_namespace.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <dirent.h>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace asio = boost::asio;
namespace hs = tarvion::web;
namespace lc = tarvion::light_client;
namespace rt = tarvion::rt;
namespace test = tarvion::test;
using tarvion::Task;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
using namespace std::chrono_literals;

namespace {

// Before any thread exists: the fixed ports below are this program's alone.
const std::string kNamespaceError = test::enter_private_network();

constexpr std::uint16_t kHttpsPort = 443;
constexpr std::uint16_t kDnsPort = 53;
const tcp::endpoint kRpcEndpoint(asio::ip::make_address("127.0.0.1"), 8545);

std::size_t thread_count() {
  std::size_t count = 0;
  DIR* dir = ::opendir("/proc/self/task");
  if (!dir) return 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count;
}

// Heads that are never verified: the server answers what needs no head (the chain id).
class UnsyncedHeads final : public lc::HeadSource {
 public:
  tarvion::Result<lc::VerifiedHeads> verified_heads() const override { return tarvion::fail("not synced yet"); }
  std::optional<std::uint64_t> chain_id() const override { return 1; }
};

// The light client's server as start-up's group holds it: served until cancelled, then
// stopped and waited for.
Task<void> serve_rpc_until_cancelled(std::shared_ptr<lc::RpcServer> server) {
  co_await rt::until_cancelled();
  if (server->stop()) co_await server->stopped();
}

// A DNS query for eth. (A) over UDP; the reply's bytes, empty when none came.
std::string dns_exchange() {
  asio::io_context io;
  udp::socket socket(io, udp::endpoint(udp::v4(), 0));
  const std::array<std::uint8_t, 21> query{0x12, 0x34, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
                                           0x00, 0x03, 'e',  't',  'h',  0x00, 0x00, 0x01, 0x00, 0x01};
  socket.send_to(asio::buffer(query), udp::endpoint(asio::ip::make_address("127.0.0.1"), kDnsPort));
  ::timeval limit{2, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::array<char, 512> reply{};
  boost::system::error_code ec;
  udp::endpoint from;
  const auto size = socket.receive_from(asio::buffer(reply), from, 0, ec);
  return ec ? std::string() : std::string(reply.data(), size);
}

// eth_chainId posted to the light client's server; the raw answer.
std::string rpc_exchange() {
  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect(kRpcEndpoint, ec);
  if (ec) return "connect: " + ec.message();
  const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"eth_chainId","params":[]})";
  const std::string request =
      "POST / HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: application/json\r\nconnection: "
      "close\r\ncontent-length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  asio::write(socket, asio::buffer(request), ec);
  std::string answer;
  asio::read(socket, asio::dynamic_buffer(answer), ec);
  return answer;
}

// Whether `endpoint` can be listened on again (its server has let it go).
bool tcp_port_free(const tcp::endpoint& endpoint) {
  asio::io_context io;
  tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  return !ec;
}
bool udp_port_free(std::uint16_t port) {
  asio::io_context io;
  udp::socket socket(io);
  boost::system::error_code ec;
  socket.open(udp::v4(), ec);
  if (!ec) socket.bind(udp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  return !ec;
}

TEST(ServiceShutdown, GroupStopsFrontEndDnsLightClientServerAndProxyWithNoThreadLeft) {
  ASSERT_EQ(kNamespaceError, "");
  test::TempDir data;
  ASSERT_TRUE(tarvion::desktop::ensure_local_cert_files(data.path()));
  auto certs = std::make_shared<const tarvion::certs::CertManager>(data.path());
  test::LogCapture log;
  // The blocking pool lives for the whole program; it is started before the count.
  (void)rt::detail::blocking_pool();
  const std::size_t threads_before = thread_count();

  {
    rt::Runtime runtime(2);
    runtime.start();
    rt::TaskGroup group(runtime.executor());
    group.spawn("https", [](std::shared_ptr<const tarvion::certs::CertManager> chain) -> Task<void> {
      // Named, not temporaries in the co_await's expression (g++ 12 destroys those twice).
      hs::FrontEndState state;
      auto source = hs::chain_source_of(std::move(chain));
      auto ended =
          co_await hs::run_https_server(std::move(state), std::move(source), kHttpsPort, hs::shipped_route_handlers());
      ADD_FAILURE() << "the front end ended by itself: " << (ended ? "" : ended.error().alternate());
    }(certs));
    group.spawn("dns", []() -> Task<void> {
      auto error = co_await tarvion::dns::run_dns_server(kDnsPort);
      EXPECT_NE((co_await asio::this_coro::cancellation_state).cancelled(), asio::cancellation_type::none)
          << error.alternate();
    }());
    auto http = std::make_shared<tarvion::http::Client>(runtime.executor());
    auto rpc = test::run(runtime, lc::start_verified_rpc_server(std::make_shared<UnsyncedHeads>(), http,
                                                                "http://127.0.0.1:1", kRpcEndpoint));
    ASSERT_TRUE(rpc) << rpc.error().alternate();
    group.spawn("light client", serve_rpc_until_cancelled(*rpc));
    auto proxy =
        test::run(runtime, tarvion::chain::start_internal_proxy(std::make_shared<tarvion::config::ConfigLock>(), http));
    ASSERT_TRUE(proxy) << proxy.error().alternate();
    const tcp::endpoint proxy_endpoint(asio::ip::make_address("127.0.0.1"), proxy->port);
    group.spawn("rpc proxy", tarvion::chain::stop_internal_proxy_when_cancelled(std::move(*proxy)));

    ASSERT_TRUE(log.wait_for("HTTPS server listening on [::]:443", 1, 20s)) << log.dump();
    ASSERT_TRUE(log.wait_for("DNS server listening on 127.0.0.1:53", 1, 20s)) << log.dump();
    EXPECT_FALSE(dns_exchange().empty());
    EXPECT_NE(rpc_exchange().find(R"("result":"0x1")"), std::string::npos);
    EXPECT_FALSE(tcp_port_free(tcp::endpoint(asio::ip::address_v4::any(), kHttpsPort)));
    EXPECT_FALSE(tcp_port_free(proxy_endpoint));
    EXPECT_EQ(group.running(), (std::vector<std::string>{"https", "dns", "light client", "rpc proxy"}));

    group.cancel();
    ASSERT_TRUE(group.wait_for(20s)) << "still running: " << group.running().size();
    EXPECT_TRUE(group.running().empty());
    EXPECT_TRUE(tcp_port_free(tcp::endpoint(asio::ip::address_v4::any(), kHttpsPort)));
    EXPECT_TRUE(tcp_port_free(tcp::endpoint(asio::ip::address_v6::any(), kHttpsPort)));
    EXPECT_TRUE(udp_port_free(kDnsPort));
    EXPECT_TRUE(tcp_port_free(kRpcEndpoint));
    EXPECT_TRUE(tcp_port_free(proxy_endpoint));
    EXPECT_EQ(log.count("DNS server error"), 0u);
    runtime.stop();
    runtime.join();
  }
  EXPECT_EQ(thread_count(), threads_before);
}

// The group's own rules: a task spawned after cancel() starts cancelled, and wait_for
// gives up (naming the task) on one that does not end.
TEST(ServiceShutdown, GroupCancelsLateTasksAndBoundsItsWait) {
  rt::Runtime runtime(2);
  runtime.start();
  rt::TaskGroup group(runtime.executor());
  std::atomic<bool> release{false};
  group.spawn("stubborn", [](std::atomic<bool>* go) -> Task<void> {
    co_await rt::until_cancelled();
    // Past its cancellation: sleeps until the test lets it go.
    while (!go->load()) co_await rt::sleep_for(5ms);
  }(&release));
  group.cancel();
  EXPECT_TRUE(group.cancelled());
  group.spawn("late", []() -> Task<void> { co_await rt::sleep_for(std::chrono::hours(1)); }());
  EXPECT_FALSE(group.wait_for(300ms));
  EXPECT_EQ(group.running(), std::vector<std::string>{"stubborn"});
  release.store(true);
  EXPECT_TRUE(group.wait_for(10s));
}

}  // namespace
