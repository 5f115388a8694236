// The HTTPS front end for bench/https_bench.sh and bench/dashboard_files.sh, and the
// handshake client those scripts measure with.
//
//   https_bench serve <port> <data dir> <threads>
//       Creates the certificate authority in <data dir>, writes the PEM chains and key
//       nginx uses (chain-<host>.pem, key.pem) for tarvion.localhost and shop.eth, and
//       runs the front end as built on 127.0.0.1:<port> (dual stack) with GET /health
//       answering a 14-byte body; writes the embedded dashboard files under <data dir>/ui
//       for nginx to serve. Prints "ready" once it listens.
//   https_bench handshakes <port> <host> <seconds> <connections>
//       Full handshakes per second: each connection opens a fresh TLS session (SNI
//       <host>, no resumption), sends one GET /health and reads the answer, again and
//       again. Prints the rate.
//   https_bench first <port> <host>
//       Milliseconds of one handshake and GET (for a new site name: its certificate is
//       issued inside that handshake).
#include "certs/certs.hpp"
#include "desktop/app_setup.hpp"
#include "platform/runtime.hpp"
#include "platform/thread_stop.hpp"
#include "web/dashboard_files.hpp"
#include "web/http_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace hs = tarvion::web;
namespace web = tarvion::web;
using tarvion::Task;

namespace {

std::string pem_of(const tarvion::certs::CertChain& chain) {
  std::string out;
  for (const auto& der : chain.certificates) {
    const unsigned char* p = der.data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    out.append(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    X509_free(cert);
  }
  return out;
}

std::string key_pem_of(const tarvion::certs::CertChain& chain) {
  const unsigned char* p = chain.private_key.data();
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(chain.private_key.size()));
  EVP_PKEY* key = EVP_PKCS82PKEY(info);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  EVP_PKEY_free(key);
  PKCS8_PRIV_KEY_INFO_free(info);
  return out;
}

int serve(std::uint16_t port, const std::filesystem::path& data_dir, unsigned threads) {
  if (auto made = tarvion::desktop::ensure_local_cert_files(data_dir); !made) {
    std::fprintf(stderr, "%s\n", made.error().alternate().c_str());
    return 1;
  }
  auto certs = std::make_shared<const tarvion::certs::CertManager>(data_dir);
  for (const char* host : {"tarvion.localhost", "shop.eth"}) {
    auto chain = certs->get_chain_for_host(host);
    if (!chain) {
      std::fprintf(stderr, "%s\n", chain.error().alternate().c_str());
      return 1;
    }
    std::ofstream(data_dir / (std::string("chain-") + host + ".pem")) << pem_of(*chain);
    std::ofstream(data_dir / "key.pem") << key_pem_of(*chain);
  }
  for (const auto& entry : hs::kUiDist.entries()) {
    const auto path = data_dir / "ui" / std::string(entry.path);
    if (entry.directory) {
      std::filesystem::create_directories(path);
    } else {
      std::filesystem::create_directories(path.parent_path());
      std::ofstream(path, std::ios::binary) << entry.contents;
    }
  }
  hs::RouteHandlers handlers = hs::shipped_route_handlers();
  handlers.healthcheck = [](const hs::DashboardApiState&, web::Request) -> Task<web::Response> {
    co_return web::make_response(web::beast_http::status::ok, "Hello, World!\n");
  };
  tarvion::rt::Runtime runtime(threads);
  runtime.start();
  boost::asio::co_spawn(
      runtime.executor(),
      [](hs::ChainSource source, std::uint16_t p, hs::RouteHandlers h) -> Task<void> {
        auto ended = co_await hs::run_https_server({}, std::move(source), p, std::move(h));
        std::fprintf(stderr, "server ended: %s\n", ended ? "" : ended.error().message().c_str());
        std::exit(1);
      }(hs::chain_source_of(certs), port, handlers),
      boost::asio::detached);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::printf("ready\n");
  std::fflush(stdout);
  while (true) std::this_thread::sleep_for(std::chrono::hours(1));
}

// The request after each handshake. The handshake names the site (its certificate is the
// one looked up); the request goes to the dashboard's host, since on a site name /health
// is a path of the site, served by the site proxy.
std::string health_request() { return "GET /health HTTP/1.1\r\nhost: tarvion.localhost\r\nconnection: close\r\n\r\n"; }

/// One fresh TLS connection with SNI, one GET, the answer read; false on any failure.
bool one_handshake(SSL_CTX* ctx, std::uint16_t port, const std::string& host, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  SSL* ssl = SSL_new(ctx);
  if (ok) {
    SSL_set_fd(ssl, fd);
    SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, const_cast<char*>(host.c_str()));
    ok = SSL_connect(ssl) == 1 && SSL_write(ssl, request.data(), static_cast<int>(request.size())) > 0;
  }
  if (ok) {
    char buffer[4096];
    std::string answer;
    while (answer.find("Hello, World!\n") == std::string::npos) {
      const int n = SSL_read(ssl, buffer, sizeof buffer);
      if (n <= 0) {
        ok = false;
        break;
      }
      answer.append(buffer, static_cast<std::size_t>(n));
    }
  }
  if (ok) SSL_shutdown(ssl);
  SSL_free(ssl);
  ::close(fd);
  return ok;
}

int handshakes(std::uint16_t port, const std::string& host, double seconds, unsigned connections) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  const std::string request = health_request();
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> done{0};
  std::atomic<std::uint64_t> failed{0};
  std::vector<std::thread> workers;
  const auto start = std::chrono::steady_clock::now();
  for (unsigned i = 0; i < connections; ++i) {
    workers.emplace_back([&] {
      while (!stop.load()) (one_handshake(ctx, port, host, request) ? done : failed)++;
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& worker : workers) worker.join();
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%.1f\n", static_cast<double>(done.load()) / elapsed);
  if (failed.load() > 0) std::fprintf(stderr, "%llu handshakes failed\n", static_cast<unsigned long long>(failed));
  SSL_CTX_free(ctx);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Every runtime thread stops before the libraries' teardown at exit.
  const tarvion::rt::StopThreadsAtExit stop_threads;
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 4 && args[0] == "serve") {
    return serve(static_cast<std::uint16_t>(std::stoi(args[1])), args[2], static_cast<unsigned>(std::stoi(args[3])));
  }
  if (args.size() == 3 && args[0] == "first") {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    const auto start = std::chrono::steady_clock::now();
    const bool ok = one_handshake(ctx, static_cast<std::uint16_t>(std::stoi(args[1])), args[2], health_request());
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    SSL_CTX_free(ctx);
    if (!ok) return 1;
    std::printf("%.1f\n", ms);
    return 0;
  }
  if (args.size() == 5 && args[0] == "handshakes") {
    return handshakes(static_cast<std::uint16_t>(std::stoi(args[1])), args[2], std::stod(args[3]),
                      static_cast<unsigned>(std::stoi(args[4])));
  }
  std::fprintf(stderr,
               "usage: https_bench serve <port> <data dir> <threads>\n"
               "       https_bench handshakes <port> <host> <seconds> <connections>\n");
  return 2;
}
