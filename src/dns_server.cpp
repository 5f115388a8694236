#include "dns_server.hpp"

#include "platform/log.hpp"
#include "platform/text.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>

#include <array>

namespace tarvion::dns_server {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

constexpr std::string_view kTarget = "tarvion::dns_server";
constexpr std::size_t kBufferSize = 512;
constexpr std::uint32_t kAnswerTtl = 60;
constexpr std::string_view kLoopbackRdata{"\x7f\x00\x00\x01", 4};

Report os_report(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return Report::from_errno(ec.value());
  return Report(ec.message());
}

// The match runs on the presentation form. Showing A-labels ("xn--...") in their
// Unicode form could not change the outcome: a valid U-label holds a non-ASCII
// character and no dot, so it is neither "eth"/"wei" nor ends with ".eth"/".wei".
bool is_served_name(const dns_wire::Name& name) {
  const std::string text = text::ascii_lower(name.to_text());
  return text.ends_with(".eth.") || text.ends_with(".wei.");
}

}  // namespace

Result<udp::socket> bind_dns_socket(const asio::any_io_executor& executor, std::uint16_t port) {
  udp::socket socket(executor);
  boost::system::error_code ec;
  socket.open(udp::v4(), ec);
  // Children (the IPFS daemon among them) must not inherit the port.
  if (!ec && ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC) != 0)
    ec.assign(errno, boost::system::system_category());
  if (!ec) socket.bind(udp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  if (ec == asio::error::address_in_use) {
    return fail(fmt::format(
        "DNS UDP port {} on 127.0.0.1 is already in use. Another Tarvion instance or local service is "
        "already bound to that port.",
        port));
  }
  if (ec) return fail(os_report(ec).context(fmt::format("Failed to bind DNS UDP socket on 127.0.0.1:{}", port)));
  return socket;
}

Task<Report> run_dns_server(std::uint16_t port) {
  auto socket = bind_dns_socket(co_await asio::this_coro::executor, port);
  if (!socket) co_return std::move(socket).error();
  log::info(kTarget, "DNS server listening on 127.0.0.1:{}", port);
  co_return co_await serve_dns(std::move(*socket));
}

Task<Report> serve_dns(udp::socket socket) {
  std::array<std::uint8_t, kBufferSize> buffer{};
  std::vector<std::uint8_t> reply;
  udp::endpoint sender;
  for (;;) {
    auto [ec, received] =
        co_await socket.async_receive_from(asio::buffer(buffer), sender, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return os_report(ec).context("Failed to receive DNS packet");
    auto request = parse_request(std::span(buffer.data(), received));
    if (!request) continue;
    if (!dns_wire::encode(build_response(*request), reply)) continue;
    auto [send_ec, sent] =
        co_await socket.async_send_to(asio::buffer(reply), sender, asio::as_tuple(asio::use_awaitable));
    (void)send_ec;
    (void)sent;
  }
}

Result<dns_wire::Message> parse_request(std::span<const std::uint8_t> bytes) {
  TRY(dns_wire::Message message, dns_wire::decode(bytes));
  switch (message.header.opcode) {
    case 0:
    case 2:
    case 4:
    case 5:
      return message;
    default:
      return fail(fmt::format("unsupported opcode {}", message.header.opcode));
  }
}

dns_wire::Message build_response(const dns_wire::Message& request) {
  dns_wire::Message reply;
  reply.header.id = request.header.id;
  reply.header.qr = true;
  reply.header.opcode = request.header.opcode;
  reply.header.aa = true;
  reply.header.rd = request.header.rd;
  reply.questions = request.questions;
  for (const auto& q : request.questions) {
    if (q.qtype != dns_wire::kTypeA || !is_served_name(q.name)) continue;
    reply.answers.push_back(
        {q.name, dns_wire::kTypeA, dns_wire::kClassIn, kAnswerTtl, std::string(kLoopbackRdata)});
  }
  reply.header.rcode = reply.answers.empty() ? 3 : 0;
  return reply;
}

}  // namespace tarvion::dns_server
