// Runs the DNS responder alone on one thread: dns_bench_server PORT
#include "dns/dns_server.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdio>

// Parses the port, then runs the responder as a coroutine on this thread. io.run() returns once
// that coroutine has ended, so any return from run_dns_server is printed as an error and ends the
// program with status 1.
int main(int argc, char** argv) {
  using namespace tarvion;
  auto port = argc == 2 ? text::parse_u16(argv[1]) : std::nullopt;
  if (!port) {
    std::fputs("usage: dns_bench_server PORT\n", stderr);
    return 2;
  }
  log::install_subscriber(log::Filter::with_default(log::Level::info));
  boost::asio::io_context io(1);
  // The coroutine writes this by reference.
  int status = 0;
  boost::asio::co_spawn(
      io,
      [&]() -> Task<void> {
        Report error = co_await dns::run_dns_server(*port);
        fmt::print(stderr, "DNS server error: {:?}\n", error);
        status = 1;
      },
      boost::asio::detached);
  io.run();
  return status;
}
