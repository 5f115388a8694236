// Serves one small body on loopback with the HTTP server toolkit, for load tests
// (bench/http_server_bench.sh drives it with wrk beside nginx).
//
//   http_server_bench [threads] [port]   threads: runtime threads (default 2),
//                                        port: 0 picks a free one (default)
// Prints "listening on PORT" once ready and serves until SIGINT or SIGTERM.

#include "platform/runtime.hpp"
#include "platform/server.hpp"
#include "platform/thread_stop.hpp"

#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace web = tarvion::web;
namespace rt = tarvion::rt;
namespace asio = boost::asio;

/// The body nginx serves in the same run.
constexpr const char* kBody = "Hello, World!\n";

int main(int argc, char** argv) {
  // Every runtime thread stops before the libraries' teardown at exit.
  const tarvion::rt::StopThreadsAtExit stop_threads;
  const unsigned threads = argc > 1 ? static_cast<unsigned>(std::strtoul(argv[1], nullptr, 10)) : 2;
  const auto port = static_cast<unsigned short>(argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 0);

  rt::Runtime runtime(threads ? threads : 2);
  web::Router<> router;
  router.get("/", [](const web::NoState&, web::Request) -> tarvion::Task<web::Response> {
    web::Response response = web::make_response(web::beast_http::status::ok, kBody);
    response.set(web::beast_http::field::content_type, "text/plain");
    co_return response;
  });
  auto listener = web::Listener::bind(runtime.executor(), {asio::ip::make_address("127.0.0.1"), port},
                                      web::make_service(std::make_shared<const web::Router<>>(std::move(router))));
  if (!listener) {
    std::fprintf(stderr, "bind failed: %s\n", listener.error().message().c_str());
    return 1;
  }
  runtime.start();
  rt::spawn_detached(runtime.executor(), [](std::shared_ptr<web::Listener> l) -> tarvion::Task<void> {
    auto status = co_await l->serve();
    if (!status) std::fprintf(stderr, "serve failed: %s\n", status.error().message().c_str());
  }((*listener)));
  std::printf("listening on %u\n", static_cast<unsigned>((*listener)->port()));
  std::fflush(stdout);

  asio::io_context signals_context;
  asio::signal_set signals(signals_context, SIGINT, SIGTERM);
  signals.async_wait([](const boost::system::error_code&, int) {});
  signals_context.run();
  (void)(*listener)->stop();
  return 0;
}
