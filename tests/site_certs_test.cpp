// The bounded store of site certificates: least recently used ones removed past the
// bound, ones in use kept, new names issued at a bounded rate while names already
// issued are served at once; and a flood of new names through real TLS handshakes.

#include "certs/certs.hpp"
#include "desktop/app_setup.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "support/temp_dir.hpp"
#include "web/http_server.hpp"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

namespace {

namespace stdfs = std::filesystem;
namespace asio = boost::asio;
namespace hs = tarvion::web;
using namespace tarvion;
using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

/// The site certificate files in the set's directory.
std::set<std::string> site_files(const stdfs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : stdfs::directory_iterator(dir)) {
    const auto name = e.path().filename().string();
    if (name.starts_with("wildcard-")) out.insert(name);
  }
  return out;
}

std::string file_of(std::string_view base) {
  std::string name(base);
  std::replace(name.begin(), name.end(), '.', '-');
  return fmt::format("wildcard-{}-cert.pem", name);
}

/// How many warnings start with `text`.
std::size_t warnings_starting(const log::Capture& capture, std::string_view text) {
  const auto all = capture.messages(log::Level::warn);
  return static_cast<std::size_t>(
      std::count_if(all.begin(), all.end(), [&](const std::string& m) { return m.starts_with(text); }));
}

double cpu_seconds(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

class SiteCerts : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(desktop::ensure_local_cert_files(tmp.path())); }
  stdfs::path dir() const { return tmp.path() / "certs"; }
  test::TempDir tmp;
};

TEST_F(SiteCerts, PastTheBoundTheLeastRecentlyUsedGoUnlessInUse) {
  // Nothing counts as in use: the least recently used certificate makes room.
  {
    log::Capture capture;
    const certs::CertManager manager(tmp.path(), {3, 1000, 0s});
    for (const char* host : {"a.eth", "b.wei", "c.eth", "www.a.eth"}) ASSERT_TRUE(manager.get_chain_for_host(host));
    EXPECT_EQ(site_files(dir()).size(), 3u);
    ASSERT_TRUE(manager.get_chain_for_host("d.eth"));
    EXPECT_EQ(site_files(dir()), (std::set<std::string>{file_of("a.eth"), file_of("c.eth"), file_of("d.eth")}));
    ASSERT_TRUE(manager.get_chain_for_host("e.eth"));
    EXPECT_EQ(site_files(dir()), (std::set<std::string>{file_of("a.eth"), file_of("d.eth"), file_of("e.eth")}));
    EXPECT_EQ(warnings_starting(capture, "Site certificates reached their limit of 3:"), 1u);
  }
  for (const auto& name : site_files(dir())) stdfs::remove(dir() / name);

  // Every kept certificate was served a moment ago: a new name is refused, the kept ones serve.
  const certs::CertManager manager(tmp.path(), {2, 1000, 10min});
  ASSERT_TRUE(manager.get_chain_for_host("site.eth"));
  ASSERT_TRUE(manager.get_chain_for_host("other.eth"));
  auto refused = manager.get_chain_for_host("new.eth");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "All 2 site certificates are in use");
  EXPECT_TRUE(manager.get_chain_for_host("shop.site.eth"));
  EXPECT_EQ(site_files(dir()), (std::set<std::string>{file_of("site.eth"), file_of("other.eth")}));
}

TEST_F(SiteCerts, NewNamesAtABoundedRateKeptNamesAtOnce) {
  const certs::CertManager manager(tmp.path(), {100, 5, 10min});
  ASSERT_TRUE(manager.get_chain_for_host("site.eth"));
  int issued = 0;
  for (int i = 0; i < 20; ++i) {
    auto chain = manager.get_chain_for_host(fmt::format("n{}.eth", i));
    if (chain) {
      ++issued;
    } else {
      EXPECT_EQ(chain.error().message(), "More than 5 new site certificates a second");
    }
    EXPECT_TRUE(manager.get_chain_for_host("site.eth")) << i;
  }
  EXPECT_GE(issued, 4);
  EXPECT_LE(issued, 6);
  std::this_thread::sleep_for(1100ms);
  EXPECT_TRUE(manager.get_chain_for_host("later.eth"));
}

TEST_F(SiteCerts, AStoreLargerThanItsBoundIsCutToItOldestFirst) {
  {
    const certs::CertManager unbounded(tmp.path(), {100, 1000, 0s});
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(unbounded.get_chain_for_host(fmt::format("s{}.eth", i)));
  }
  // The files' times are the order of last use: s0 oldest.
  for (int i = 0; i < 8; ++i) {
    const timespec times[2] = {{1'700'000'000 + i, 0}, {1'700'000'000 + i, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir() / file_of(fmt::format("s{}.eth", i))).c_str(), times, 0), 0);
  }
  const certs::CertManager bounded(tmp.path(), {5, 1000, 0s});
  ASSERT_TRUE(bounded.get_chain_for_host("s7.eth"));
  std::set<std::string> expected;
  for (int i = 3; i < 8; ++i) expected.insert(file_of(fmt::format("s{}.eth", i)));
  EXPECT_EQ(site_files(dir()), expected);
}

// One TLS handshake with `host` as the server name; with `verify`, the chain must verify
// for that name under the set's root.
bool handshake(asio::io_context& io, asio::ssl::context& ctx, std::uint16_t port, const std::string& host) {
  asio::ssl::stream<tcp::socket> stream(io, ctx);
  boost::system::error_code ec;
  stream.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return false;
  SSL_ctrl(stream.native_handle(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
           const_cast<char*>(host.c_str()));
  stream.set_verify_callback(asio::ssl::host_name_verification(host));
  stream.handshake(asio::ssl::stream_base::client, ec);
  return !ec;
}

TEST_F(SiteCerts, AFloodOfNewNamesLeavesTheStoreAtItsBoundAndTheSiteServing) {
  constexpr int kNames = 20'000;
  constexpr int kFloodThreads = 4;
  constexpr std::size_t kBound = 100;
  log::Capture capture;
  auto manager = std::make_shared<const certs::CertManager>(tmp.path(), certs::SiteCertLimits{kBound, 100, 10min});
  rt::Runtime runtime(2);
  runtime.start();
  auto acceptor = std::make_shared<tcp::acceptor>(asio::make_strand(runtime.executor()),
                                                  tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = acceptor->local_endpoint().port();
  auto tls = hs::build_tls_config(hs::chain_source_of(manager));
  ASSERT_TRUE(tls);
  asio::co_spawn(runtime.executor(),
                 hs::run_https_listener(acceptor, *tls, hs::build_routers({}, hs::shipped_route_handlers())),
                 asio::detached);

  const auto root = (dir() / "root-ca-cert.pem").string();
  auto client_context = [&](bool verify) {
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    ctx.load_verify_file(root);
    ctx.set_verify_mode(verify ? asio::ssl::verify_peer : asio::ssl::verify_none);
    return ctx;
  };

  // The site the user has open, a handshake every 20 ms from before the flood to its end.
  std::atomic<bool> flooding{true};
  std::atomic<int> site_failures{0};
  std::atomic<int> site_handshakes{0};
  std::atomic<long> site_slowest_us{0};
  std::thread site([&] {
    asio::io_context io;
    auto ctx = client_context(true);
    while (flooding) {
      const auto start = std::chrono::steady_clock::now();
      if (!handshake(io, ctx, port, "site.eth")) ++site_failures;
      ++site_handshakes;
      const long took =
          std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
      site_slowest_us = std::max(site_slowest_us.load(), took);
      std::this_thread::sleep_for(20ms);
    }
  });
  std::this_thread::sleep_for(100ms);

  const double cpu_before = cpu_seconds(RUSAGE_SELF);
  std::atomic<double> client_cpu{0};
  std::atomic<int> next{0};
  std::atomic<int> served{0};
  std::vector<std::thread> flood;
  const auto flood_start = std::chrono::steady_clock::now();
  for (int t = 0; t < kFloodThreads; ++t) {
    flood.emplace_back([&] {
      const double mine = cpu_seconds(RUSAGE_THREAD);
      asio::io_context io;
      auto ctx = client_context(false);
      for (int i = next++; i < kNames; i = next++) {
        if (handshake(io, ctx, port, fmt::format("img{}.eth", i))) ++served;
      }
      const double used = cpu_seconds(RUSAGE_THREAD) - mine;
      for (double seen = client_cpu.load(); !client_cpu.compare_exchange_weak(seen, seen + used);) {
      }
    });
  }
  for (auto& t : flood) t.join();
  const double flood_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - flood_start).count();
  // Everything but the flood's own client threads: the front end and the store.
  const double server_cpu = cpu_seconds(RUSAGE_SELF) - cpu_before - client_cpu.load();
  flooding = false;
  site.join();

  const auto kept = site_files(dir());
  EXPECT_EQ(kept.size(), kBound);
  EXPECT_TRUE(kept.count(file_of("site.eth")));
  EXPECT_EQ(served.load(), static_cast<int>(kBound) - 1);
  EXPECT_EQ(site_failures.load(), 0) << "of " << site_handshakes.load();
  EXPECT_LT(site_slowest_us.load(), 1'000'000);
  EXPECT_EQ(warnings_starting(capture, "Site certificates reached their limit of 100:"), 1u);
  // Issuing every name costs some 6 ms of CPU each (two minutes for this flood); the bound
  // leaves room for a machine busy with other work, where the same work costs more CPU
  // time (10.1 s was seen beside two CI runs).
  EXPECT_LT(server_cpu, 20.0);
  std::printf(
      "flood of %d names: %.1f s, front end CPU %.2f s, client CPU %.2f s; site.eth %d handshakes, "
      "slowest %.1f ms\n",
      kNames, flood_seconds, server_cpu, client_cpu.load(), site_handshakes.load(),
      static_cast<double>(site_slowest_us.load()) / 1000.0);
  acceptor->close();
  runtime.stop();
}

}  // namespace
