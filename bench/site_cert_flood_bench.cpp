// A page's flood of new names through real TLS handshakes on loopback: the front end's
// CPU per flood name with the site-certificate store at its shipped bounds, beside the
// same front end issuing every name (the store unbounded), in the same run.
//
//   build/bench/site_cert_flood_bench [names=50000] [anchor names=2000] [threads=4]
#include "certs/certs.hpp"
#include "desktop/app_setup.hpp"
#include "platform/runtime.hpp"
#include "platform/thread_stop.hpp"
#include "web/http_server.hpp"

#include <openssl/ssl.h>
#include <sys/resource.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace hs = tarvion::web;
using tcp = asio::ip::tcp;
using namespace tarvion;

// User plus system time in seconds: 1 s of user time and 250,000 us of system time give 1.25.
// `who` picks the scope, RUSAGE_SELF for the whole process or RUSAGE_THREAD for the calling thread
// alone, so a thread can only measure itself.
double cpu_seconds(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// What one run measured. `served` counts handshakes that completed on the client side, and `kept`
// counts the certificate files on disk when the run ended.
struct Flood {
  double server_cpu = 0;  // the process's CPU less the client threads'
  double wall = 0;
  int served = 0;
  std::size_t kept = 0;
};

// `names` handshakes, each for a new name, against a front end over `limits`.
Flood flood(const std::filesystem::path& data, certs::SiteCertLimits limits, int names, int threads,
            const std::string& prefix) {
  auto manager = std::make_shared<const certs::CertManager>(data, limits);
  // The front end shares this process with its clients, which is why their CPU time has to be
  // subtracted below.
  rt::Runtime runtime(2);
  runtime.start();
  // Port 0 lets the kernel choose a free port, which is read back for the clients to connect to.
  auto acceptor = std::make_shared<tcp::acceptor>(asio::make_strand(runtime.executor()),
                                                  tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = acceptor->local_endpoint().port();
  auto tls = hs::build_tls_config(hs::chain_source_of(manager));
  if (!tls) std::exit(2);
  asio::co_spawn(runtime.executor(),
                 hs::run_https_listener(acceptor, *tls, hs::build_routers({}, hs::shipped_route_handlers())),
                 asio::detached);

  Flood out;
  // Shared by the client threads: each increment hands out an index once, so no name is tried
  // twice. Each thread stops on its first index at or past `names`.
  std::atomic<int> next{0};
  std::atomic<int> served{0};
  std::atomic<double> client_cpu{0};
  const double before = cpu_seconds(RUSAGE_SELF);
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> clients;
  for (int t = 0; t < threads; ++t) {
    clients.emplace_back([&] {
      // Taken before the TLS context is built, so that set-up counts as client work too.
      const double mine = cpu_seconds(RUSAGE_THREAD);
      asio::io_context io;
      asio::ssl::context ctx(asio::ssl::context::tls_client);
      // The handshake must not depend on what this machine trusts, so the client accepts whatever
      // certificate it is shown.
      ctx.set_verify_mode(asio::ssl::verify_none);
      for (int i = next++; i < names; i = next++) {
        asio::ssl::stream<tcp::socket> stream(io, ctx);
        boost::system::error_code ec;
        stream.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
        // The index is already used up, so a failed connection is not retried and leaves `served`
        // below `names`.
        if (ec) continue;
        const std::string host = fmt::format("{}{}.eth", prefix, i);
        // Sends the name in the ClientHello, so it must be set before the handshake. OpenSSL
        // copies the string.
        SSL_ctrl(stream.native_handle(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                 const_cast<char*>(host.c_str()));
        stream.handshake(asio::ssl::stream_base::client, ec);
        if (!ec) ++served;
      }
      const double used = cpu_seconds(RUSAGE_THREAD) - mine;
      // Adds to the shared total without a lock: a failed exchange reloads `seen` with the current
      // value, and the sum is then redone from it.
      for (double seen = client_cpu.load(); !client_cpu.compare_exchange_weak(seen, seen + used);) {
      }
    });
  }
  // The threads use this frame's locals by reference and add their CPU time last, so the totals
  // are complete only after the joins.
  for (auto& c : clients) c.join();
  out.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // If the process used 12 s and the clients 9 s of it, 3 s are left for the front end.
  out.server_cpu = cpu_seconds(RUSAGE_SELF) - before - client_cpu.load();
  out.served = served.load();
  for (const auto& e : std::filesystem::directory_iterator(manager->cert_dir)) {
    if (e.path().filename().string().starts_with("wildcard-")) ++out.kept;
  }
  acceptor->close();
  runtime.stop();
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const tarvion::rt::StopThreadsAtExit stop_threads;
  const int names = argc > 1 ? std::atoi(argv[1]) : 50'000;
  const int anchor_names = argc > 2 ? std::atoi(argv[2]) : 2'000;
  const int threads = argc > 3 ? std::atoi(argv[3]) : 4;
  // mkdtemp writes the chosen name over the X's, so this must be a writable array.
  char templ[] = "/tmp/tarvion-cert-flood-XXXXXX";
  if (::mkdtemp(templ) == nullptr) return 1;
  const std::filesystem::path dir = templ;
  if (!desktop::ensure_local_cert_files(dir)) return 1;

  const certs::SiteCertLimits shipped{};
  // The limits are the largest values their types hold. Fewer names suffice here because the runs
  // are compared per name, not by total.
  const Flood anchor = flood(dir, {SIZE_MAX, UINT_MAX, std::chrono::seconds(0)}, anchor_names, threads, "anchor");
  // Both runs use the same directory, so files left by the anchor would be counted in the bounded
  // run's `kept`.
  for (const auto& e : std::filesystem::directory_iterator(dir / "certs")) {
    if (e.path().filename().string().starts_with("wildcard-")) std::filesystem::remove(e.path());
  }
  const Flood bounded = flood(dir, shipped, names, threads, "img");
  std::filesystem::remove_all(dir);

  const double anchor_per_name = anchor.server_cpu / anchor_names;
  const double bounded_per_name = bounded.server_cpu / names;
  const double ratio = bounded_per_name / anchor_per_name;
  // With an anchor of 3000 us per name, 240 us gives 0.08 and passes, while 360 us gives 0.12 and
  // misses. A low ratio still misses if more files than `max_kept` remain.
  const bool met = ratio <= 0.1 && bounded.kept <= shipped.max_kept;
  std::printf("every name issued (anchor): %d names, %.1f s, front end CPU %.2f s (%.0f us per name)\n", anchor_names,
              anchor.wall, anchor.server_cpu, anchor_per_name * 1e6);
  std::printf(
      "bounded store (at most %zu, %u new a second): %d names, %.1f s, %d issued, %zu kept, front end CPU "
      "%.2f s (%.0f us per name)\n",
      shipped.max_kept, shipped.issues_per_second, names, bounded.wall, bounded.served, bounded.kept,
      bounded.server_cpu, bounded_per_name * 1e6);
  std::printf("CPU per flood name: ratio %.3fx (target <= 0.1x, store within its bound): %s\n", ratio,
              met ? "met" : "MISSED");
  return met ? 0 : 1;
}
