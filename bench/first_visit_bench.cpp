// The whole road of a visit to an ENS site at network latency:
//
//   first_visit_bench [--runs=5] [--delay-ms=25] [--timeline]
//
// anvil with the real ENS contracts, the Kubo-wire test node holding the site's files,
// and between the daemon's chain reads and anvil a relay that holds every exchange
// --delay-ms each way and counts requests and round trips (one HTTP exchange; a batch
// is one). Each run visits a name of its own over a fresh TLS connection to the HTTPS
// front end three times: the first visit of the site, another page in the same block,
// and a third page after anvil mined a block. The verified road reads the chain through
// the light client's JSON-RPC server (made afresh for the run, its head taken from
// anvil); the unverified road, the anchor, sends the same eth_calls straight through
// the relay, as a browser that trusts its provider does. The roads alternate run by
// run. Printed: medians of time to the first body byte and of round trips, the
// ratios beside their targets, and each visit stage by stage (DNS, TLS, lookup,
// snapshot writes, gateway fetch). Exit status 1 when a target is missed.
#include "cpu_sets.hpp"
#include "dns/dns_server.hpp"
#include "eth/abi.hpp"
#include "eth/namehash.hpp"
#include "eth_client/provider.hpp"
#include "light_client/rpc_server.hpp"
#include "names/ens.hpp"
#include "platform/http_client.hpp"
#include "platform/http_pool.hpp"
#include "platform/runtime.hpp"
#include "platform/server.hpp"
#include "platform/thread_stop.hpp"
#include "support/anvil_heads.hpp"
#include "support/contenthash_record.hpp"
#include "support/dev_chain.hpp"
#include "support/front_end.hpp"
#include "support/kubo_test_node.hpp"
#include "support/run.hpp"
#include "web/http_server.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

using namespace tarvion;
namespace eabi = eth::abi;
using ojson = nlohmann::ordered_json;

namespace {

/// --timeline: each visit's exchanges with the endpoint and its stage marks on stderr.
bool g_timeline = false;

double wall_now() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

/// An HTTP relay in front of anvil that holds each exchange `delay` on the way there and
/// again on the way back, and keeps a log of the exchanges.
class DelayRelay {
 public:
  struct Exchange {
    double start = 0;  // wall seconds, arrival
    double end = 0;    // wall seconds, answer sent
    std::vector<std::string> methods;
  };

  DelayRelay(rt::Executor executor, std::string upstream, std::chrono::milliseconds delay)
      : http_(std::make_shared<http::Client>(executor)), upstream_(std::move(upstream)), delay_(delay) {
    web::Service service = [this](const web::RequestHeader&) -> web::Endpoint {
      return web::Endpoint{
          {}, [this](web::Request request) -> Task<web::Response> { co_return co_await relay(std::move(request)); }};
    };
    listener_ = web::Listener::bind(executor, {boost::asio::ip::make_address("127.0.0.1"), 0}, service).value();
    rt::spawn_detached(executor,
                       [](std::shared_ptr<web::Listener> l) -> Task<void> { co_await l->serve(); }(listener_));
  }
  ~DelayRelay() { (void)listener_->stop(); }

  std::string url() const { return fmt::format("http://127.0.0.1:{}", listener_->port()); }
  /// The exchanges that arrived at or after `since` (wall seconds).
  std::vector<Exchange> since(double since) const {
    std::lock_guard lock(mutex_);
    std::vector<Exchange> out;
    for (const auto& e : log_) {
      if (e.start >= since) out.push_back(e);
    }
    return out;
  }

 private:
  Task<web::Response> relay(web::Request request) {
    Exchange exchange;
    exchange.start = wall_now();
    const auto body = nlohmann::json::parse(request.body(), nullptr, false);
    for (const auto& r : body.is_array() ? body : nlohmann::json::array({body})) {
      exchange.methods.push_back(r.is_object() ? r.value("method", "") : "");
    }
    co_await rt::sleep_for(delay_);
    http::Request out;
    out.method = "POST";
    out.url = upstream_;
    out.headers = {{"Content-Type", "application/json"}};
    out.body = std::move(request.body());
    auto answer = co_await http_->send(std::move(out));
    co_await rt::sleep_for(delay_);
    web::Response response =
        answer ? web::make_response(static_cast<boost::beast::http::status>(answer->status), answer->body)
               : web::make_response(boost::beast::http::status::bad_gateway);
    response.set(boost::beast::http::field::content_type, "application/json");
    exchange.end = wall_now();
    {
      std::lock_guard lock(mutex_);
      log_.push_back(std::move(exchange));
    }
    co_return response;
  }

  std::shared_ptr<http::Client> http_;
  std::string upstream_;
  std::chrono::milliseconds delay_;
  std::shared_ptr<web::Listener> listener_;
  mutable std::mutex mutex_;
  std::vector<Exchange> log_;
};

/// The daemon's DNS responder on a free loopback port, asked one A question at a time.
class Dns {
 public:
  explicit Dns(rt::Runtime& runtime) {
    auto socket = dns::bind_dns_socket(runtime.executor(), 0).value();
    port_ = socket.local_endpoint().port();
    rt::spawn_detached(runtime.executor(), [](boost::asio::ip::udp::socket s) -> Task<void> {
      (void)co_await dns::serve_dns(std::move(s));
    }(std::move(socket)));
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    timeval timeout{2, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  ~Dns() { ::close(fd_); }

  /// Seconds for one question about `name` and its answer; throws without an answer.
  double ask(const std::string& name) {
    std::vector<std::uint8_t> query = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
    std::size_t at = 0;
    while (at <= name.size()) {
      const std::size_t dot = std::min(name.find('.', at), name.size());
      query.push_back(static_cast<std::uint8_t>(dot - at));
      query.insert(query.end(), name.begin() + static_cast<std::ptrdiff_t>(at),
                   name.begin() + static_cast<std::ptrdiff_t>(dot));
      at = dot + 1;
    }
    query.insert(query.end(), {0, 0, 1, 0, 1});
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port_);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const double start = wall_now();
    ::sendto(fd_, query.data(), query.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    std::uint8_t reply[512];
    const auto got = ::recv(fd_, reply, sizeof reply, 0);
    if (got < 12) throw std::runtime_error("no DNS answer for " + name);
    return wall_now() - start;
  }

 private:
  std::uint16_t port_ = 0;
  int fd_ = -1;
};

/// One visit's timeline, in seconds from the start of the TLS client's connection.
struct Visit {
  long status = 0;
  double dns = 0;
  double connect = 0;
  double tls = 0;         // handshake, after the TCP connection
  double lookup = 0;      // request sent .. the first snapshot write reaches the node
  double snapshot = 0;    // .. the gateway request reaches the node
  double gateway = 0;     // .. the first byte of the body
  double first_byte = 0;  // from the start of the connection
  std::size_t round_trips = 0;
  std::size_t requests = 0;
  std::vector<std::string> methods;  // per round trip, "+"-joined
};

size_t collect(char* data, size_t size, size_t count, void* user) {
  auto* state = static_cast<std::pair<std::string, double>*>(user);
  if (state->first.empty() && size * count > 0) state->second = wall_now();
  state->first.append(data, size * count);
  return size * count;
}

/// GET https://<host><path> over a new TLS connection to the front end.
Visit visit(const test::FrontEnd& front, Dns& dns, const DelayRelay& relay, const test::KuboTestNode& node,
            const std::string& host, const std::string& path) {
  Visit v;
  v.dns = dns.ask(host);
  node.clear_log();
  CURL* curl = curl_easy_init();
  const std::string url = fmt::format("https://{}:{}{}", host, front.port(), path);
  const std::string resolve = fmt::format("{}:{}:127.0.0.1", host, front.port());
  curl_slist* resolves = curl_slist_append(nullptr, resolve.c_str());
  const std::string ca = front.ca_pem().string();
  std::pair<std::string, double> body{"", 0};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_RESOLVE, resolves);
  curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
  const double start = wall_now();
  const CURLcode code = curl_easy_perform(curl);
  if (code != CURLE_OK) throw std::runtime_error(fmt::format("{}: {}", url, curl_easy_strerror(code)));
  curl_off_t connect = 0, handshake = 0, sent = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &v.status);
  curl_easy_getinfo(curl, CURLINFO_CONNECT_TIME_T, &connect);
  curl_easy_getinfo(curl, CURLINFO_APPCONNECT_TIME_T, &handshake);
  curl_easy_getinfo(curl, CURLINFO_PRETRANSFER_TIME_T, &sent);
  curl_easy_cleanup(curl);
  curl_slist_free_all(resolves);
  if (v.status != 200) throw std::runtime_error(fmt::format("{}: HTTP {}: {}", url, v.status, body.first));

  v.connect = static_cast<double>(connect) / 1e6;
  v.tls = static_cast<double>(handshake - connect) / 1e6;
  v.first_byte = body.second - start;
  double first_write = 0, gateway = 0;
  for (const auto& entry : node.log()) {
    const double at = entry.value("time", 0.0) - start;
    if (entry.value("server", "") == "gateway") {
      if (gateway == 0) gateway = at;
    } else if (first_write == 0) {
      first_write = at;
    }
  }
  const double request_sent = static_cast<double>(sent) / 1e6;
  if (first_write == 0) first_write = gateway;
  v.lookup = first_write - request_sent;
  v.snapshot = gateway - first_write;
  v.gateway = v.first_byte - gateway;
  for (const auto& e : relay.since(start)) {
    if (g_timeline) fmt::print(stderr, "  {:.1f}..{:.1f} ", 1000 * (e.start - start), 1000 * (e.end - start));
    ++v.round_trips;
    v.requests += e.methods.size();
    std::string joined;
    for (const auto& m : e.methods) joined += (joined.empty() ? "" : "+") + m;
    v.methods.push_back(joined);
  }
  if (g_timeline)
    fmt::print(stderr, "| sent {:.1f} first write {:.1f} gateway {:.1f} byte {:.1f}\n", 1000 * request_sent,
               1000 * first_write, 1000 * gateway, 1000 * v.first_byte);
  return v;
}

enum Phase { kFirst, kSameBlock, kNewBlock };
constexpr const char* kPhaseNames[] = {"first visit", "same block, another page", "new block, another page"};

struct Road {
  const char* name;
  bool verified;
  std::vector<std::array<Visit, 3>> runs;
};

/// The light client's JSON-RPC server on a free loopback port, reading through `upstream`.
Task<std::shared_ptr<light_client::RpcServer>> start_light_client(std::shared_ptr<const light_client::HeadSource> heads,
                                                                  std::shared_ptr<const http::Client> client,
                                                                  std::string upstream) {
  // The lookups' next calls proven ahead, as the daemon's light client does.
  light_client::CallLimits limits;
  limits.lookahead = names::lookup_calls_after;
  auto started =
      co_await light_client::start_verified_rpc_server(std::move(heads), std::move(client), std::move(upstream),
                                                       {boost::asio::ip::make_address("127.0.0.1"), 0}, limits);
  if (!started) throw std::runtime_error(started.error().alternate());
  co_return *started;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

template <class F>
double median_of(const Road& road, Phase phase, F field) {
  std::vector<double> values;
  for (const auto& run : road.runs) values.push_back(static_cast<double>(field(run[phase])));
  return median(values);
}

int run_bench(unsigned runs, std::chrono::milliseconds delay) {
  test::DevChain chain;
  test::KuboTestNode node;
  const std::string root = node.add_directory(
      {{"index.html", "<h1>site</h1>"}, {"page2.html", "<h1>page two</h1>"}, {"page3.html", "<h1>page three</h1>"}});
  const auto resolver = chain.public_resolver();
  const eth::Bytes record = test::ipfs_contenthash_record(root);
  Road roads[2] = {{"verified", true, {}}, {"unverified", false, {}}};
  auto name_of = [](const Road& road, unsigned run) { return fmt::format("site-{}-{}.eth", road.name, run); };
  for (const auto& road : roads) {
    for (unsigned run = 0; run < runs; ++run) {
      const std::string name = name_of(road, run);
      chain.set_ens_resolver(name, resolver);
      chain.transact(resolver, "setContenthash(bytes32,bytes)",
                     {eabi::Value::fixed(eth::namehash(name)), eabi::Value(record)});
    }
  }

  rt::Runtime runtime{2};
  bench::start_on_cpus(runtime, "SERVER_CPUS");
  DelayRelay relay(runtime.executor(), chain.url(), delay);
  Dns dns(runtime);
  auto heads = std::make_shared<test::AnvilHeads>();
  auto trust_latest = [&] {
    heads->trust(test::json_rpc(chain.url(), "eth_getBlockByNumber", {"latest", false})["result"]);
  };

  for (unsigned run = 0; run < runs; ++run) {
    for (int i = 0; i < 2; ++i) {
      Road& road = roads[(run + static_cast<unsigned>(i)) % 2];  // alternate which road goes first
      web::FrontEndState state;
      const auto client = std::make_shared<http::Client>(runtime.executor());
      state.site.node = {client, node.base_url()};
      state.site.gateway_http_client = std::make_shared<http::PooledClient>(runtime.executor());
      state.site.gateway_port = node.gateway_port();
      state.site.names.helios_synced->store(true);
      state.rpc.http_client = client;
      state.rpc.rpc_http_client = http::make_plain_http_client(*client, runtime.executor());
      std::shared_ptr<light_client::RpcServer> light_client;
      std::string chain_url = relay.url();
      if (road.verified) {
        light_client = test::run(runtime, start_light_client(heads, client, relay.url()));
        chain_url = fmt::format("http://127.0.0.1:{}", light_client->local_endpoint().port());
      }
      state.site.names.provider = std::make_shared<eth::Provider>(client, chain_url, state.rpc.rpc_http_client);
      state.rpc.rpc_url = chain_url;
      test::FrontEnd front(runtime.executor(), web::build_routers(state, web::shipped_route_handlers()));

      const std::string name = name_of(road, run);
      trust_latest();
      std::array<Visit, 3> visits;
      visits[kFirst] = visit(front, dns, relay, node, name, "/");
      visits[kSameBlock] = visit(front, dns, relay, node, name, "/page2.html");
      chain.rpc("evm_mine", nlohmann::json::array());
      trust_latest();
      visits[kNewBlock] = visit(front, dns, relay, node, name, "/page3.html");
      road.runs.push_back(std::move(visits));
      if (light_client) {
        (void)light_client->stop();
        test::run(runtime, light_client->stopped());
      }
    }
  }

  fmt::print("first_visit_bench: {} runs per road, {} ms each way to the execution endpoint ({} ms a round trip)\n\n",
             runs, delay.count(), 2 * delay.count());
  fmt::print("{:<26} {:<11} {:>8} {:>5} {:>5} | {:>6} {:>6} {:>6} {:>7} {:>8} {:>8}   (medians, ms)\n", "visit", "road",
             "1st byte", "trips", "reqs", "DNS", "TCP", "TLS", "lookup", "snapshot", "gateway");
  for (Phase phase : {kFirst, kSameBlock, kNewBlock}) {
    for (const Road& road : roads) {
      auto ms = [&](auto field) { return 1000 * median_of(road, phase, field); };
      fmt::print("{:<26} {:<11} {:>8.1f} {:>5.0f} {:>5.0f} | {:>6.2f} {:>6.2f} {:>6.2f} {:>7.1f} {:>8.1f} {:>8.1f}\n",
                 kPhaseNames[phase], road.name, ms([](const Visit& v) { return v.first_byte; }),
                 median_of(road, phase, [](const Visit& v) { return v.round_trips; }),
                 median_of(road, phase, [](const Visit& v) { return v.requests; }),
                 ms([](const Visit& v) { return v.dns; }), ms([](const Visit& v) { return v.connect; }),
                 ms([](const Visit& v) { return v.tls; }), ms([](const Visit& v) { return v.lookup; }),
                 ms([](const Visit& v) { return v.snapshot; }), ms([](const Visit& v) { return v.gateway; }));
    }
  }
  fmt::print("\nround trips of the last run (requests of each, in order):\n");
  for (Phase phase : {kFirst, kSameBlock, kNewBlock}) {
    for (const Road& road : roads) {
      const Visit& v = road.runs.back()[phase];
      fmt::print("  {} / {}: {}\n", kPhaseNames[phase], road.name,
                 v.methods.empty() ? "none" : fmt::format("{}", fmt::join(v.methods, ", ")));
    }
  }

  const Road& verified = roads[0];
  const Road& anchor = roads[1];
  auto first_byte = [](const Visit& v) { return v.first_byte; };
  auto trips = [](const Visit& v) { return v.round_trips; };
  bool missed = false;
  auto check = [&](const std::string& what, double value, double target, const std::string& unit) {
    const bool met = value <= target + 1e-9;
    missed |= !met;
    fmt::print("{:<58} {:>6.2f}{}  target <= {:.2f}{}  {}\n", what, value, unit, target, unit, met ? "met" : "MISSED");
  };
  fmt::print("\n");
  check("first visit: round trips, verified - unverified",
        median_of(verified, kFirst, trips) - median_of(anchor, kFirst, trips), 0, "");
  check("first visit: time to first byte, verified / unverified",
        median_of(verified, kFirst, first_byte) / median_of(anchor, kFirst, first_byte), 1.1, "x");
  check("new block: time to first byte, verified / unverified",
        median_of(verified, kNewBlock, first_byte) / median_of(anchor, kNewBlock, first_byte), 1.1, "x");
  check("same block: round trips of the verified name lookup", median_of(verified, kSameBlock, trips), 0, "");
  return missed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Every runtime thread stops before the libraries' teardown at exit.
  const tarvion::rt::StopThreadsAtExit stop_threads;
  unsigned runs = 5;
  long delay_ms = 25;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.starts_with("--runs=")) {
      runs = static_cast<unsigned>(std::stoul(arg.substr(7)));
    } else if (arg == "--timeline") {
      g_timeline = true;
    } else if (arg.starts_with("--delay-ms=")) {
      delay_ms = std::stol(arg.substr(11));
    } else {
      std::cerr << "usage: first_visit_bench [--runs=5] [--delay-ms=25] [--timeline]\n";
      return 2;
    }
  }
  if (runs == 0) runs = 1;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  try {
    return run_bench(runs, std::chrono::milliseconds(delay_ms));
  } catch (const std::exception& e) {
    std::cerr << "first_visit_bench: " << e.what() << "\n";
    return 2;
  }
}
