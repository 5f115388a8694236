// Serves the embedded dashboard through the program's HTTPS front end (TLS, host
// dispatch, the dashboard router and its file serving) on a loopback port, with canned
// replies on the API routes the app polls, for bench/dashboard_app.mjs.
//
//   dashboard_serve_bench CERT.der KEY.der PORT   (a leaf for the dashboard host, PKCS #8 key)
// Prints "listening on PORT" once it runs and serves until SIGINT or SIGTERM.

#include "platform/runtime.hpp"
#include "platform/thread_stop.hpp"
#include "web/dashboard_files.hpp"
#include "web/http_server.hpp"

#include <boost/asio/signal_set.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace hs = tarvion::web;
namespace web = tarvion::web;
namespace asio = boost::asio;

namespace {

std::vector<std::uint8_t> read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

hs::HandlerFor<hs::DashboardApiState> canned_json(std::string body) {
  return [body = std::move(body)](const hs::DashboardApiState&, web::Request) -> tarvion::Task<web::Response> {
    web::Response response = web::make_response(web::beast_http::status::ok, body);
    response.set(web::beast_http::field::content_type, "application/json");
    co_return response;
  };
}

}  // namespace

int main(int argc, char** argv) {
  // Every runtime thread stops before the libraries' teardown at exit.
  const tarvion::rt::StopThreadsAtExit stop_threads;
  if (argc != 4) {
    std::fprintf(stderr, "usage: dashboard_serve_bench CERT.der KEY.der PORT\n");
    return 2;
  }
  tarvion::certs::CertChain chain{{read_file(argv[1])}, read_file(argv[2])};
  const auto port = static_cast<std::uint16_t>(std::strtoul(argv[3], nullptr, 10));

  hs::RouteHandlers handlers = hs::shipped_route_handlers();
  handlers.get_cached_domains = canned_json("[]");
  handlers.get_total_storage = canned_json(R"({"totalUsed":"0 B"})");
  handlers.get_checkpoints = canned_json(R"({"checkpoints":[]})");

  tarvion::rt::Runtime runtime(2);
  runtime.start();
  tarvion::rt::spawn_detached(
      runtime.executor(), [](hs::RouteHandlers h, tarvion::certs::CertChain c, std::uint16_t p) -> tarvion::Task<void> {
        auto source = [c](std::string_view) -> tarvion::Result<tarvion::certs::CertChain> { return c; };
        auto status = co_await hs::run_https_server(hs::FrontEndState{}, source, p, std::move(h));
        if (!status) std::fprintf(stderr, "server failed: %s\n", status.error().message().c_str());
        std::exit(1);
      }(std::move(handlers), std::move(chain), port));
  std::printf("listening on %u\n", static_cast<unsigned>(port));
  std::fflush(stdout);

  asio::io_context signals_context;
  asio::signal_set signals(signals_context, SIGINT, SIGTERM);
  signals.async_wait([](const boost::system::error_code&, int) {});
  signals_context.run();
  std::_Exit(0);
}
