// Throughput and added latency of the internal RPC proxy: eth_blockNumber requests
// from 8 keep-alive clients, straight to a fast loopback upstream and through the proxy.
//
//   rpc_proxy_bench [seconds=3] [runtime-threads=4]
//
// A third phase puts a byte relay in the proxy's place (no HTTP work at all), the floor
// any forwarder on this machine can reach. Beside the rates it prints the CPU time
// (user + system) the whole process spent per request in each phase: the bench clients,
// the upstream and, when proxied or relayed, the forwarder. Under valgrind
// --tool=callgrind each phase is dumped on its own ("direct", "proxied", "relayed"), so
// instructions per request are the dump's total over the requests printed.

#include "platform/http_client.hpp"
#include "platform/http_server.hpp"
#include "rpc_proxy.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_ZERO_STATS
#define CALLGRIND_DUMP_STATS_AT(name)
#endif

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

using namespace tarvion;
namespace bhttp = boost::beast::http;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kClients = 8;
constexpr const char* kBody = R"({"jsonrpc":"2.0","id":1,"method":"eth_blockNumber","params":[]})";

struct Figures {
  std::size_t requests;
  double rps;
  double p50_us;
  double p99_us;
  double cpu_us_per_request;  // the whole process, user + system
  double sys_us_per_request;  // of which in the kernel
};

struct CpuTime {
  double total;
  double system;
};

CpuTime process_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; };
  return {seconds(usage.ru_utime) + seconds(usage.ru_stime), seconds(usage.ru_stime)};
}

// One keep-alive client posting until the deadline; records each request's latency.
Task<void> client_loop(std::uint16_t port, std::string target, Clock::time_point deadline,
                       std::vector<double>* latencies) {
  auto ex = co_await boost::asio::this_coro::executor;
  boost::beast::tcp_stream stream(ex);
  co_await stream.async_connect(web::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port),
                                boost::asio::use_awaitable);
  stream.socket().set_option(web::tcp::no_delay(true));
  boost::beast::flat_buffer buffer;
  while (Clock::now() < deadline) {
    bhttp::request<bhttp::string_body> req{bhttp::verb::post, target, 11};
    req.set(bhttp::field::host, "127.0.0.1");
    req.set(bhttp::field::content_type, "application/json");
    req.body() = kBody;
    req.prepare_payload();
    auto start = Clock::now();
    co_await bhttp::async_write(stream, req, boost::asio::use_awaitable);
    bhttp::response<bhttp::string_body> res;
    co_await bhttp::async_read(stream, buffer, res, boost::asio::use_awaitable);
    latencies->push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
}

Figures measure(rt::Runtime& runtime, std::uint16_t port, const std::string& target, Clock::duration duration) {
  std::vector<std::vector<double>> per_client(kClients);
  std::vector<std::future<void>> done;
  const CpuTime cpu_start = process_cpu_seconds();
  auto deadline = Clock::now() + duration;
  auto start = Clock::now();
  for (int i = 0; i < kClients; ++i)
    done.push_back(boost::asio::co_spawn(runtime.executor(), client_loop(port, target, deadline, &per_client[i]),
                                         boost::asio::use_future));
  for (auto& f : done) f.get();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const CpuTime cpu_end = process_cpu_seconds();
  std::vector<double> all;
  for (auto& v : per_client) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  const auto n = static_cast<double>(all.size());
  return {all.size(),         n / seconds,
          all[all.size() / 2], all[all.size() * 99 / 100],
          (cpu_end.total - cpu_start.total) * 1e6 / n, (cpu_end.system - cpu_start.system) * 1e6 / n};
}

// The floor of any forwarder: a relay that pairs every accepted connection with one
// connection to the upstream and copies bytes both ways without looking at them (no
// HTTP parsing, no routing, no configuration read). It does the same socket work per
// request as the proxy does, and nothing else.
Task<void> pump(std::shared_ptr<web::tcp::socket> from, std::shared_ptr<web::tcp::socket> to) {
  std::array<char, 16384> buffer;
  for (;;) {
    auto [read_error, n] = co_await from->async_read_some(boost::asio::buffer(buffer),
                                                          boost::asio::as_tuple(boost::asio::use_awaitable));
    if (read_error) break;
    auto [write_error, written] = co_await boost::asio::async_write(
        *to, boost::asio::buffer(buffer.data(), n), boost::asio::as_tuple(boost::asio::use_awaitable));
    if (write_error) break;
  }
  boost::system::error_code ignored;
  to->shutdown(web::tcp::socket::shutdown_send, ignored);
}

Task<void> relay_accept(std::shared_ptr<web::tcp::acceptor> acceptor, std::uint16_t upstream_port) {
  auto ex = co_await boost::asio::this_coro::executor;
  for (;;) {
    auto incoming = std::make_shared<web::tcp::socket>(co_await acceptor->async_accept(boost::asio::use_awaitable));
    auto outgoing = std::make_shared<web::tcp::socket>(ex);
    co_await outgoing->async_connect({boost::asio::ip::make_address("127.0.0.1"), upstream_port},
                                     boost::asio::use_awaitable);
    incoming->set_option(web::tcp::no_delay(true));
    outgoing->set_option(web::tcp::no_delay(true));
    rt::spawn_detached(ex, pump(incoming, outgoing));
    rt::spawn_detached(ex, pump(outgoing, incoming));
  }
}

void print(const char* name, const Figures& f) {
  std::printf("%-8s %9.0f req/s   p50 %7.1f us   p99 %7.1f us   %zu requests, cpu %6.1f us/request (%4.1f system)\n",
              name, f.rps, f.p50_us, f.p99_us, f.requests, f.cpu_us_per_request, f.sys_us_per_request);
}

}  // namespace

int main(int argc, char** argv) {
  const std::chrono::seconds duration(argc > 1 ? std::atoi(argv[1]) : 3);
  const unsigned threads = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 4;
  rt::Runtime runtime(threads);
  runtime.start();

  web::Service upstream_service = [](const web::RequestHeader&) {
    return web::Endpoint{{}, [](web::Request) -> Task<web::Response> {
                           web::Response res(bhttp::status::ok, 11);
                           res.set(bhttp::field::content_type, "application/json");
                           res.body() = R"({"jsonrpc":"2.0","id":1,"result":"0x1406f40"})";
                           co_return res;
                         }};
  };
  auto upstream =
      *web::Listener::bind(runtime.executor(), {boost::asio::ip::make_address("127.0.0.1"), 0}, upstream_service);
  rt::spawn_detached(runtime.executor(), [](std::shared_ptr<web::Listener> l) -> Task<void> {
    co_await l->serve();
  }(upstream));

  auto config = std::make_shared<state::ConfigLock>();
  auto client = std::make_shared<http::Client>(runtime.executor());
  config::AppConfig settings;
  settings.execution_rpcs = {fmt::format("http://127.0.0.1:{}/", upstream->port())};
  auto start_proxy = [](std::shared_ptr<state::ConfigLock> lock, std::shared_ptr<http::Client> http,
                        config::AppConfig values) -> Task<std::uint16_t> {
    co_await lock->replace(std::move(values));
    co_return (co_await rpc_proxy::run_internal_proxy(lock, http)).value();
  };
  std::uint16_t port = boost::asio::co_spawn(runtime.executor(), start_proxy(config, client, settings),
                                             boost::asio::use_future)
                           .get();

  auto acceptor = std::make_shared<web::tcp::acceptor>(
      runtime.executor(), web::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  rt::spawn_detached(runtime.executor(), relay_accept(acceptor, upstream->port()));

  CALLGRIND_ZERO_STATS;
  auto direct = measure(runtime, upstream->port(), "/", duration);
  CALLGRIND_DUMP_STATS_AT("direct");
  auto proxied = measure(runtime, port, "/execution", duration);
  CALLGRIND_DUMP_STATS_AT("proxied");
  auto relayed = measure(runtime, acceptor->local_endpoint().port(), "/", duration);
  CALLGRIND_DUMP_STATS_AT("relayed");
  std::printf("clients: %d, runtime threads: %u, duration: %llds each\n", kClients, threads,
              static_cast<long long>(duration.count()));
  print("direct:", direct);
  print("proxied:", proxied);
  print("relayed:", relayed);
  std::printf("ratio:   %.2fx of direct throughput; added latency p50 %.1f us\n", proxied.rps / direct.rps,
              proxied.p50_us - direct.p50_us);
  std::printf("cpu:     the proxy adds %.1f us/request; CPU-bound ceiling cpu_direct/cpu_proxied %.2fx\n",
              proxied.cpu_us_per_request - direct.cpu_us_per_request,
              direct.cpu_us_per_request / proxied.cpu_us_per_request);
  std::printf("floor:   a byte relay in the proxy's place gives %.2fx of direct, adding %.1f us/request "
              "(%.1f in the kernel)\n",
              relayed.rps / direct.rps, relayed.cpu_us_per_request - direct.cpu_us_per_request,
              relayed.sys_us_per_request - direct.sys_us_per_request);
  std::fflush(stdout);
  std::_Exit(0);
}
