// Throughput, added latency and CPU cost of the internal RPC proxy: eth_blockNumber
// POSTs from 8 keep-alive clients, straight to a fast loopback upstream and through
// each forwarder, every forwarder in a process of its own: the proxy, a byte relay (no
// HTTP work at all), nginx (proxy_pass, upstream keepalive 64) and HAProxy (http mode,
// connection reuse). Phases are interleaved over several cycles, the order rotating
// each cycle; medians over the cycles are printed.
//
//   rpc_proxy_bench [seconds=2] [cycles=5] [forwarder-threads=2]
//   rpc_proxy_bench upstream|proxy|curl-proxy|relay [upstream-port] [threads]   (the child processes)
//
// "curl" is the proxy's router with every endpoint on the shared libcurl client, as
// plain-http endpoints went before the pooled client.
//
// FORWARDER_CPUS, UPSTREAM_CPUS and CLIENT_CPUS (taskset CPU lists; default the first,
// second and third pair of the CPUs the process is allowed when it has six or more, an
// empty value for none) pin each side; the first line says which were used.
//
// Targets: the proxy's throughput at least 1.0x nginx's, at most 25 us added at p50.
// The exit status is 1 when a target is missed.

#include "chain/rpc_proxy.hpp"
#include "cpu_sets.hpp"
#include "platform/http_client.hpp"
#include "platform/server.hpp"
#include "platform/thread_stop.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

using namespace tarvion;
using bench::cpu_list;
namespace bhttp = boost::beast::http;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kClients = 8;
constexpr const char* kBody = R"({"jsonrpc":"2.0","id":1,"method":"eth_blockNumber","params":[]})";
constexpr double kTargetRatio = 1.0;
constexpr double kTargetAddedP50Us = 25.0;

// ---- the child processes ----

web::Service upstream_service() {
  // The reply depends on neither path, method nor body, so the direct phase and every forwarder
  // get the same bytes for the same small amount of upstream work.
  return [](const web::RequestHeader&) {
    return web::Endpoint{{}, [](web::Request) -> Task<web::Response> {
                           web::Response res(bhttp::status::ok, 11);
                           res.set(bhttp::field::content_type, "application/json");
                           res.body() = R"({"jsonrpc":"2.0","id":1,"result":"0x1406f40"})";
                           co_return res;
                         }};
  };
}

// The floor of any forwarder: pairs each accepted connection with one upstream
// connection and copies bytes both ways without looking at them.
Task<void> pump(std::shared_ptr<web::tcp::socket> from, std::shared_ptr<web::tcp::socket> to) {
  // Lives in the coroutine's frame, so each direction of a connection has its own 16 KiB.
  std::array<char, 16384> buffer;
  for (;;) {
    auto [read_error, n] =
        co_await from->async_read_some(boost::asio::buffer(buffer), boost::asio::as_tuple(boost::asio::use_awaitable));
    // A peer that closes normally also shows up here, as an end-of-file error. as_tuple hands
    // errors back as values, so the loop ends without an exception.
    if (read_error) break;
    // async_write finishes only when all n bytes are sent. The buffer can then be reused, and a
    // slow receiver holds back the reading side instead of letting data pile up.
    auto [write_error, written] = co_await boost::asio::async_write(*to, boost::asio::buffer(buffer.data(), n),
                                                                    boost::asio::as_tuple(boost::asio::use_awaitable));
    if (write_error) break;
  }
  boost::system::error_code ignored;
  // Closes only the sending half, which passes the end of the stream on while the opposite pump
  // can still deliver what is left. The error is ignored because the peer may already be gone.
  to->shutdown(web::tcp::socket::shutdown_send, ignored);
}

Task<void> relay_accept(std::shared_ptr<web::tcp::acceptor> acceptor, std::uint16_t upstream_port) {
  auto ex = co_await boost::asio::this_coro::executor;
  for (;;) {
    // Shared ownership, because both pumps use both sockets; a socket is closed when the later of
    // the two lets go of it.
    auto incoming = std::make_shared<web::tcp::socket>(co_await acceptor->async_accept(boost::asio::use_awaitable));
    auto outgoing = std::make_shared<web::tcp::socket>(ex);
    co_await outgoing->async_connect({boost::asio::ip::make_address("127.0.0.1"), upstream_port},
                                     boost::asio::use_awaitable);
    // Without this, Nagle's algorithm could hold back small messages until earlier data is
    // acknowledged, and that wait would be measured as forwarding latency.
    incoming->set_option(web::tcp::no_delay(true));
    outgoing->set_option(web::tcp::no_delay(true));
    rt::spawn_detached(ex, pump(incoming, outgoing));
    rt::spawn_detached(ex, pump(outgoing, incoming));
  }
}

// Serves as one of the forwarders (or the upstream) and prints its port; runs until killed.
int run_child(const std::string& role, std::uint16_t upstream_port, unsigned threads) {
  rt::Runtime runtime(threads);
  runtime.start();
  // Port 0 lets the kernel choose, so the children cannot collide with each other. The chosen port
  // is read back after binding.
  const web::tcp::endpoint any_port(boost::asio::ip::make_address("127.0.0.1"), 0);
  std::uint16_t port = 0;
  // Declared outside the branches so that whichever one is used stays alive for as long as the
  // process runs.
  std::shared_ptr<web::Listener> listener;
  std::shared_ptr<web::tcp::acceptor> acceptor;
  if (role == "upstream") {
    listener = *web::Listener::bind(runtime.executor(), any_port, upstream_service());
    rt::spawn_detached(runtime.executor(),
                       [](std::shared_ptr<web::Listener> l) -> Task<void> { co_await l->serve(); }(listener));
    port = listener->port();
  } else if (role == "proxy" || role == "curl-proxy") {
    auto config = std::make_shared<config::ConfigLock>();
    auto client = std::make_shared<http::Client>(runtime.executor());
    config::AppConfig settings;
    settings.execution_rpcs = {fmt::format("http://127.0.0.1:{}/", upstream_port)};
    // Takes everything by value and captures nothing, so the coroutine's frame owns all it needs
    // across its suspensions. The settings go into the lock before the proxy starts, so it starts
    // with the upstream already configured.
    auto start = [](std::shared_ptr<config::ConfigLock> lock, std::shared_ptr<http::Client> http,
                    config::AppConfig values) -> Task<std::uint16_t> {
      co_await lock->replace(std::move(values));
      co_return (co_await chain::run_internal_proxy(lock, http)).value();
    };
    if (role == "proxy") {
      // Waits on the main thread until the proxy has started and returned its port; a failure to
      // start is rethrown here by get().
      port = boost::asio::co_spawn(runtime.executor(), start(config, client, settings), boost::asio::use_future).get();
    } else {
      // The same router with every endpoint on the shared libcurl client.
      boost::asio::co_spawn(runtime.executor(), config->replace(std::move(settings)), boost::asio::use_future).get();
      // Builds the router directly, with a null third member in its state, and serves it through a
      // listener of its own. It shares the config and client set up above.
      auto router = chain::make_router(chain::RpcProxyState{config, client, nullptr});
      listener = *web::Listener::bind(runtime.executor(), any_port, web::make_service(router));
      // The second argument is there only for its lifetime: it keeps the router in the coroutine's
      // frame while the listener serves.
      rt::spawn_detached(runtime.executor(), [](std::shared_ptr<web::Listener> l, auto keep) -> Task<void> {
        (void)keep;
        co_await l->serve();
      }(listener, router));
      port = listener->port();
    }
  } else {
    // Only "relay" reaches this branch, since main lets no other role name through.
    acceptor = std::make_shared<web::tcp::acceptor>(runtime.executor(), any_port);
    rt::spawn_detached(runtime.executor(), relay_accept(acceptor, upstream_port));
    port = acceptor->local_endpoint().port();
  }
  // spawn() in the parent reads this first line as the port. It is printed once the socket is
  // bound. Output to a pipe is buffered and this process never returns, so without the flush the
  // parent would wait forever.
  std::printf("%u\n", static_cast<unsigned>(port));
  std::fflush(stdout);
  // pause() returns after a handled signal, hence the loop. The SIGTERM the parent sends at the
  // end stops the process.
  for (;;) ::pause();
}

// ---- the measuring side ----

struct Figures {
  double rps = 0;
  double p50_us = 0;
  double p99_us = 0;
  double cpu_us_per_request = 0;  // of the forwarder's processes (the upstream's when direct)
};

// Keeps one request in flight at a time, so throughput follows latency: eight clients at 100 us
// per request reach at most 80,000 requests per second together. Each client writes to a vector of
// its own, which needs no lock but must outlive the coroutine.
Task<void> client_loop(std::uint16_t port, std::string target, Clock::time_point deadline,
                       std::vector<double>* latencies) {
  auto ex = co_await boost::asio::this_coro::executor;
  boost::beast::tcp_stream stream(ex);
  co_await stream.async_connect(web::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port),
                                boost::asio::use_awaitable);
  stream.socket().set_option(web::tcp::no_delay(true));
  // Kept across responses, because a read may take in bytes beyond the current message, and those
  // belong to the next one.
  boost::beast::flat_buffer buffer;
  bhttp::request<bhttp::string_body> req{bhttp::verb::post, target, 11};
  req.set(bhttp::field::host, "127.0.0.1");
  req.set(bhttp::field::content_type, "application/json");
  req.body() = kBody;
  // Sets Content-Length from the body, so it must follow the body's assignment. The finished
  // request is then sent unchanged every time.
  req.prepare_payload();
  // The deadline is checked only between requests. One already sent is completed and counted even
  // if it ends late, which is why measure() divides by the time that really passed.
  while (Clock::now() < deadline) {
    auto start = Clock::now();
    co_await bhttp::async_write(stream, req, boost::asio::use_awaitable);
    bhttp::response<bhttp::string_body> res;
    co_await bhttp::async_read(stream, buffer, res, boost::asio::use_awaitable);
    latencies->push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
}

// A process and its children (nginx's workers), for their CPU time.
std::vector<pid_t> with_children(pid_t pid) {
  // Lists direct children only, which covers a master process with its workers. If the kernel's
  // list cannot be read, the process alone is returned.
  std::vector<pid_t> out{pid};
  std::ifstream in(fmt::format("/proc/{}/task/{}/children", pid, pid));
  for (pid_t child; in >> child;) out.push_back(child);
  return out;
}

double cpu_seconds(const std::vector<pid_t>& pids) {
  double total = 0;
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  for (pid_t pid : pids) {
    // Adds up the threads one by one from their own stat files, in clock ticks.
    for (const auto& task : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid))) {
      std::ifstream in(task.path() / "stat");
      std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // The command name stands in parentheses and may itself hold spaces or parentheses, so
      // parsing starts two characters after the last one, at the state field.
      std::istringstream fields(stat.substr(stat.rfind(')') + 2));
      std::string skip;
      // State is field 3 and cmajflt field 13, which makes eleven to skip; utime and stime follow
      // as fields 14 and 15.
      for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
      double utime = 0, stime = 0;
      fields >> utime >> stime;
      // At 100 ticks per second, 150 user and 50 system ticks make 2 seconds.
      total += (utime + stime) / tick;
    }
  }
  return total;
}

Figures measure(rt::Runtime& runtime, std::uint16_t port, const std::string& target, Clock::duration duration,
                const std::vector<pid_t>& costed) {
  // Sized before any client starts, so the pointers handed to the clients stay valid.
  std::vector<std::vector<double>> per_client(kClients);
  std::vector<std::future<void>> done;
  const double cpu_start = cpu_seconds(costed);
  const auto start = Clock::now();
  for (std::size_t i = 0; i < kClients; ++i)
    done.push_back(boost::asio::co_spawn(
        runtime.executor(), client_loop(port, target, start + duration, &per_client[i]), boost::asio::use_future));
  // Waits for every client and rethrows the exception of one that failed, so a broken connection
  // does not pass as a slow phase.
  for (auto& f : done) f.get();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu_end = cpu_seconds(costed);
  std::vector<double> all;
  for (auto& v : per_client) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  const auto n = static_cast<double>(all.size());
  // With 1000 samples the p99 is the one at index 990. CPU seconds are spread over the requests:
  // 0.5 s over 100,000 requests is 5 us each.
  return {n / seconds, all[all.size() / 2], all[all.size() * 99 / 100], (cpu_end - cpu_start) * 1e6 / n};
}

// A pid of -1 marks a program that was never started. The checks before waiting for its port and
// before signalling it rely on that.
struct Child {
  pid_t pid = -1;
  std::uint16_t port = 0;
};

// The CPU list of one side: the environment variable, else the `pair`-th pair of the
// allowed CPUs when at least six are allowed.
std::string cpus_for(const char* variable, std::size_t pair) {
  if (const char* value = std::getenv(variable)) return value;
  // The first argument is an offset into the allowed CPUs and the second a count: pair 1 asks for
  // two CPUs from offset 2. With fewer than six allowed, the sides could not each have a pair, so
  // none is pinned.
  return bench::allowed_cpus().size() >= 6 ? bench::allowed_cpu_list(2 * pair, 2) : std::string();
}

// Read in the forked child, so main sets it before the spawns it should apply to, and it holds
// until it is set again.
std::optional<cpu_set_t> g_child_cpus;  // for the next spawn()

// Starts a program; with `report_port`, reads the port it prints on its first line.
Child spawn(const std::vector<std::string>& args, bool report_port, std::uint16_t port = 0) {
  int out[2];
  // Status 2 keeps a failed setup apart from a missed target, which exits with 1.
  if (::pipe(out) != 0) std::exit(2);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Set between fork and exec: the affinity survives the exec and is inherited by the threads
    // and workers the program starts later, while the parent keeps its own.
    if (g_child_cpus) ::sched_setaffinity(0, sizeof(cpu_set_t), &*g_child_cpus);
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    // Allocates memory between fork and exec. main starts its client runtime only after the last
    // spawn, so none of that runtime's threads exist when the process is forked.
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    // Reached only when execv fails. _Exit skips the exit handlers and stdio buffers copied from
    // the parent, which would otherwise run or be written twice.
    std::_Exit(127);
  }
  ::close(out[1]);
  Child child{pid, port};
  if (report_port) {
    // Zeroed and filled to at most 31 characters, so it is terminated in every case. A child that
    // ends without printing leaves it empty, which gives port 0.
    char line[32] = {};
    std::size_t got = 0;
    while (got < sizeof line - 1) {
      const auto n = ::read(out[0], line + got, 1);
      if (n <= 0 || line[got] == '\n') break;
      ++got;
    }
    child.port = static_cast<std::uint16_t>(std::atoi(line));
  }
  ::close(out[0]);
  return child;
}

// For servers that need their port in a config file. The acceptor closes on return, leaving the
// number for the server to bind.
std::uint16_t free_port() {
  boost::asio::io_context io;
  web::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

bool wait_for_port(std::uint16_t port) {
  // A hundred tries 50 ms apart, so about five seconds before the server is given up. Each try
  // uses a new socket.
  for (int i = 0; i < 100; ++i) {
    boost::asio::io_context io;
    web::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
    if (!ec) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // Every runtime thread stops before the libraries' teardown at exit.
  const tarvion::rt::StopThreadsAtExit stop_threads;
  const std::string first = argc > 1 ? argv[1] : "";
  // A role name as the first argument makes this process one of the children; otherwise the
  // argument is the number of seconds per phase.
  if (first == "upstream" || first == "proxy" || first == "curl-proxy" || first == "relay") {
    const auto upstream_port = static_cast<std::uint16_t>(argc > 2 ? std::atoi(argv[2]) : 0);
    const unsigned threads = argc > 3 ? static_cast<unsigned>(std::atoi(argv[3])) : 2;
    return run_child(first, upstream_port, threads);
  }
  const std::chrono::seconds duration(argc > 1 ? std::atoi(argv[1]) : 2);
  const int cycles = argc > 2 ? std::atoi(argv[2]) : 5;
  const unsigned threads = argc > 3 ? static_cast<unsigned>(std::atoi(argv[3])) : 2;
  // The children run this same executable, whatever path it was started by.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  const std::string n = std::to_string(threads);

  // Forwarders share their CPUs, the upstream and the clients have their own.
  const std::string forwarder_list = cpus_for("FORWARDER_CPUS", 0);
  const std::string upstream_list = cpus_for("UPSTREAM_CPUS", 1);
  const std::string client_list = cpus_for("CLIENT_CPUS", 2);
  {
    std::string allowed;
    for (int cpu : bench::allowed_cpus()) allowed += (allowed.empty() ? "" : ",") + std::to_string(cpu);
    const auto shown = [](const std::string& list) { return list.empty() ? std::string("unpinned") : list; };
    fmt::print("CPUs allowed: {}; used: forwarders {}; upstream {}; clients {}\n", allowed, shown(forwarder_list),
               shown(upstream_list), shown(client_list));
  }
  const auto forwarder_cpus = cpu_list(forwarder_list);
  const auto upstream_cpus = cpu_list(upstream_list);
  const auto client_cpus = cpu_list(client_list);
  g_child_cpus = upstream_cpus;
  // The upstream comes first because every forwarder needs its port. Its own port argument is an
  // unused "0" that keeps the thread count in third place.
  const Child upstream = spawn({self, "upstream", "0", n}, true);
  g_child_cpus = forwarder_cpus;
  const std::string up = std::to_string(upstream.port);
  const Child proxy = spawn({self, "proxy", up, n}, true);
  const Child relay = spawn({self, "relay", up, n}, true);
  const Child curl_proxy = spawn({self, "curl-proxy", up, n}, true);

  // The process id in the name keeps runs at the same time out of each other's files.
  const auto work = std::filesystem::temp_directory_path() / fmt::format("rpc_proxy_bench.{}", ::getpid());
  std::filesystem::create_directories(work / "logs");
  const std::uint16_t nginx_port = free_port();
  const std::uint16_t haproxy_port = free_port();
  {
    std::ofstream conf(work / "nginx.conf");
    // "daemon off" keeps the master as the spawned process, so its pid and its workers can be
    // found for the CPU figures. HTTP/1.1 with an empty Connection header is what lets upstream
    // connections be reused, and the high keepalive_requests stops them from being closed and
    // reopened mid-run. Doubled braces are literal braces in the format string.
    conf << fmt::format(
        "{}worker_processes {};\ndaemon off;\npid {}/nginx.pid;\nerror_log {}/logs/error.log warn;\n"
        "events {{ worker_connections 1024; }}\n"
        "http {{\n  access_log off;\n  client_body_temp_path {}/body;\n  proxy_temp_path {}/proxy;\n"
        "  fastcgi_temp_path {}/fastcgi;\n  uwsgi_temp_path {}/uwsgi;\n  scgi_temp_path {}/scgi;\n"
        "  keepalive_requests 1000000;\n  upstream rpc {{ server 127.0.0.1:{}; keepalive 64; keepalive_requests "
        "1000000; }}\n"
        "  server {{\n    listen 127.0.0.1:{};\n    location / {{\n      proxy_pass http://rpc;\n"
        "      proxy_http_version 1.1;\n      proxy_set_header Connection \"\";\n    }}\n  }}\n}}\n",
        ::getuid() == 0 ? "user root;\n" : "", threads, work.string(), work.string(), work.string(), work.string(),
        work.string(), work.string(), work.string(), upstream.port, nginx_port);
    std::ofstream ha(work / "haproxy.cfg");
    ha << fmt::format(
        "global\n  nbthread {}\n  maxconn 4096\ndefaults\n  mode http\n  timeout connect 5s\n"
        "  timeout client 60s\n  timeout server 60s\n  http-reuse always\n"
        "frontend rpc\n  bind 127.0.0.1:{}\n  default_backend up\nbackend up\n  server up 127.0.0.1:{}\n",
        threads, haproxy_port, upstream.port);
  }
  // execv does not search PATH, so a full path is needed; an empty one means the server is left
  // out.
  const std::string nginx_bin = std::filesystem::exists("/usr/sbin/nginx") ? "/usr/sbin/nginx" : "";
  const std::string haproxy_bin = std::filesystem::exists("/usr/sbin/haproxy") ? "/usr/sbin/haproxy" : "";
  Child nginx, haproxy;
  if (!nginx_bin.empty()) {
    nginx = spawn({nginx_bin, "-p", work.string(), "-c", (work / "nginx.conf").string(), "-e",
                   (work / "logs/error.log").string()},
                  false, nginx_port);
  }
  // "-db" keeps HAProxy in the foreground, so the recorded pid is the one that does the work.
  if (!haproxy_bin.empty())
    haproxy = spawn({haproxy_bin, "-db", "-f", (work / "haproxy.cfg").string()}, false, haproxy_port);
  // A server that was started but does not accept connections in time gets no phase, though it is
  // still stopped at the end.
  const bool have_nginx = nginx.pid > 0 && wait_for_port(nginx_port);
  const bool have_haproxy = haproxy.pid > 0 && wait_for_port(haproxy_port);

  struct Phase {
    std::string name;
    std::uint16_t port;
    std::string target;
    pid_t costed;
  };
  // The direct phase is charged with the upstream's own CPU time, each other phase with its
  // forwarder's. Both proxy roles are asked for their /execution route; the others are sent the
  // plain root path.
  std::vector<Phase> phases = {{"direct", upstream.port, "/", upstream.pid},
                               {"proxy", proxy.port, "/execution", proxy.pid},
                               {"relay", relay.port, "/", relay.pid},
                               {"curl", curl_proxy.port, "/execution", curl_proxy.pid}};
  if (have_nginx) phases.push_back({"nginx", nginx_port, "/", nginx.pid});
  if (have_haproxy) phases.push_back({"haproxy", haproxy_port, "/", haproxy.pid});

  // Must come after the spawns, so the children do not inherit it, and before the runtime starts,
  // so its threads do.
  if (client_cpus) ::sched_setaffinity(0, sizeof(cpu_set_t), &*client_cpus);
  rt::Runtime runtime(2);
  runtime.start();
  // A short warm-up whose figures are dropped, so that first-use costs such as opening upstream
  // connections fall outside the measured cycles.
  for (const auto& p : phases) measure(runtime, p.port, p.target, std::chrono::milliseconds(300), {p.costed});

  std::map<std::string, std::vector<Figures>> runs;
  std::map<std::string, std::vector<double>> added;
  for (int cycle = 0; cycle < cycles; ++cycle) {
    // Held back until the cycle ends, because the rotation can put the direct phase last and the
    // added latency needs its figure.
    std::map<std::string, Figures> now;
    for (std::size_t i = 0; i < phases.size(); ++i) {
      // With six phases, cycle 2 runs indices 2, 3, 4, 5, 0, 1, so no phase keeps the place right
      // after the same neighbour's start or end of a cycle.
      const auto& p = phases[(i + static_cast<std::size_t>(cycle)) % phases.size()];
      now[p.name] = measure(runtime, p.port, p.target, duration, with_children(p.costed));
    }
    for (auto& [name, f] : now) {
      runs[name].push_back(f);
      // Compared with the direct phase of the same cycle, so slow drift of the machine largely
      // cancels out: 95 us through a forwarder against 70 us direct adds 25 us.
      added[name].push_back(f.p50_us - now["direct"].p50_us);
    }
  }

  std::printf("rpc_proxy_bench: %d clients, forwarders with %u threads or workers, %d cycles of %llds per phase\n",
              kClients, threads, cycles, static_cast<long long>(duration.count()));
  const auto describe = [](const std::optional<cpu_set_t>& set) {
    if (!set) return std::string("any");
    std::string out;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (!CPU_ISSET(static_cast<std::size_t>(cpu), &*set)) continue;
      if (!out.empty()) out += ',';
      out += std::to_string(cpu);
    }
    return out;
  };
  std::string load[3];
  std::ifstream("/proc/loadavg") >> load[0] >> load[1] >> load[2];
  std::printf("CPUs: forwarders %s, upstream %s, clients %s; load average %s %s %s\n", describe(forwarder_cpus).c_str(),
              describe(upstream_cpus).c_str(), describe(client_cpus).c_str(), load[0].c_str(), load[1].c_str(),
              load[2].c_str());
  std::printf("%-8s %10s %10s %10s %12s\n", "phase", "req/s", "+p50 us", "p99 us", "cpu us/req");
  std::map<std::string, double> rps;
  for (const auto& p : phases) {
    std::vector<double> r, p99, cpu;
    for (const auto& f : runs[p.name]) {
      r.push_back(f.rps);
      p99.push_back(f.p99_us);
      cpu.push_back(f.cpu_us_per_request);
    }
    rps[p.name] = median(r);
    std::printf("%-8s %10.0f %10.1f %10.1f %12.1f\n", p.name.c_str(), median(r), median(added[p.name]), median(p99),
                median(cpu));
  }
  bool met = true;
  // The median of the per-cycle differences, not the difference of two medians.
  const double added_p50 = median(added["proxy"]);
  if (have_nginx) {
    const double ratio = rps["proxy"] / rps["nginx"];
    std::printf("ratio: proxy %.2fx nginx (target >= %.1fx)%s\n", ratio, kTargetRatio,
                ratio >= kTargetRatio ? "" : "  MISSED");
    met = met && ratio >= kTargetRatio;
  } else {
    std::printf("ratio: nginx is not installed (Debian package nginx-light)  MISSED\n");
    // Without a figure for nginx the throughput target cannot be shown to be met, so the run
    // counts as missed.
    met = false;
  }
  if (have_haproxy) std::printf("ratio: proxy %.2fx haproxy\n", rps["proxy"] / rps["haproxy"]);
  std::printf("ratio: relay %.2fx direct, proxy %.2fx direct\n", rps["relay"] / rps["direct"],
              rps["proxy"] / rps["direct"]);
  std::printf("added: proxy +%.1f us at p50 (target <= %.0f us)%s\n", added_p50, kTargetAddedP50Us,
              added_p50 <= kTargetAddedP50Us ? "" : "  MISSED");
  met = met && added_p50 <= kTargetAddedP50Us;
  // The process leaves through _Exit, which does not flush stdio, so buffered results would be
  // lost without this.
  std::fflush(stdout);

  // All are signalled before any is waited for, so they shut down side by side. The check on the
  // pid matters: kill(-1) would signal every process this user may signal.
  for (const Child* c : std::array<const Child*, 6>{&upstream, &proxy, &relay, &curl_proxy, &nginx, &haproxy}) {
    if (c->pid > 0) ::kill(c->pid, SIGTERM);
  }
  for (const Child* c : std::array<const Child*, 6>{&upstream, &proxy, &relay, &curl_proxy, &nginx, &haproxy}) {
    if (c->pid > 0) ::waitpid(c->pid, nullptr, 0);
  }
  // Removed only after the servers have ended, since they keep their logs and temporary files
  // there.
  std::filesystem::remove_all(work);
  // Ends at once without running destructors or exit handlers; the status carries the verdict on
  // both targets.
  std::_Exit(met ? 0 : 1);
}
