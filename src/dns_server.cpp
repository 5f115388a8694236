#include "dns_server.hpp"

#include "platform/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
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

Report os_report(const boost::system::error_code& ec) { return Report::from_error_code(ec); }

bool equals_ascii_ci(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// Whether the name's text form, lower-cased, ends with ".eth." or ".wei.", decided
// on the wire form: the last label must end with those three letters, with a dot
// before them, either the separator before a three-letter last label or a "." byte
// inside a longer one (its text "\.eth." still ends that way). Showing A-labels
// ("xn--...") in their Unicode form could not change the outcome: a valid U-label
// holds a non-ASCII character and no dot.
bool is_served_name(const dns_message::Name& name) {
  const std::string_view wire = name.wire();
  std::size_t last = std::string_view::npos;
  bool has_parent_label = false;
  for (std::size_t p = 0; wire[p] != 0; p += 1u + static_cast<std::uint8_t>(wire[p])) {
    has_parent_label = last != std::string_view::npos;
    last = p;
  }
  if (last == std::string_view::npos) return false;
  const std::string_view label = wire.substr(last + 1, static_cast<std::uint8_t>(wire[last]));
  if (label.size() < 3) return false;
  const std::string_view tail = label.substr(label.size() - 3);
  if (!equals_ascii_ci(tail, "eth") && !equals_ascii_ci(tail, "wei")) return false;
  return label.size() == 3 ? has_parent_label : label[label.size() - 4] == '.';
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

// Datagrams are read and sent with non-blocking calls while they keep coming, and
// the loop waits for readiness only when the socket is drained: one system call
// per receive and per send, and no trip through the reactor per datagram.
Task<Report> serve_dns(udp::socket socket) {
  constexpr int kYieldEvery = 64;  // lets other tasks on the thread run during a flood
  // One byte more than a request may have, so a larger datagram shows as one.
  std::array<std::uint8_t, kBufferSize + 1> buffer{};
  std::vector<std::uint8_t> reply;
  udp::endpoint sender;
  boost::system::error_code ec;
  socket.non_blocking(true, ec);
  if (ec) co_return os_report(ec).context("Failed to receive DNS packet");
  for (int served = 0;; ++served) {
    if (served % kYieldEvery == kYieldEvery - 1)
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    const std::size_t received = socket.receive_from(asio::buffer(buffer), sender, 0, ec);
    if (ec == asio::error::would_block || ec == asio::error::interrupted) {
      auto [wait_ec] = co_await socket.async_wait(udp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
      if (wait_ec) co_return os_report(wait_ec).context("Failed to receive DNS packet");
      continue;
    }
    if (ec) co_return os_report(ec).context("Failed to receive DNS packet");
    if (received > kBufferSize) continue;
    auto request = parse_request(std::span(buffer.data(), received));
    if (!request) continue;
    if (!encode_udp_reply(build_response(*request), reply)) continue;
    socket.send_to(asio::buffer(reply), sender, 0, ec);
    if (ec == asio::error::would_block) {
      auto [wait_ec] = co_await socket.async_wait(udp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
      if (!wait_ec) socket.send_to(asio::buffer(reply), sender, 0, ec);
    }
  }
}

Result<dns_message::Message> parse_request(std::span<const std::uint8_t> bytes) {
  TRY(dns_message::Message message, dns_message::decode(bytes));
  if (message.header.qr) return fail("a response, not a query");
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

dns_message::Message build_response(const dns_message::Message& request) {
  dns_message::Message reply;
  reply.header.id = request.header.id;
  reply.header.qr = true;
  reply.header.opcode = request.header.opcode;
  reply.header.aa = true;
  reply.header.rd = request.header.rd;
  reply.questions = request.questions;
  for (const auto& q : request.questions) {
    if (q.qtype != dns_message::kTypeA || q.qclass != dns_message::kClassIn || !is_served_name(q.name)) continue;
    reply.answers.push_back(
        {q.name, dns_message::kTypeA, dns_message::kClassIn, kAnswerTtl, std::string(kLoopbackRdata)});
  }
  reply.header.rcode = reply.answers.empty() ? 3 : 0;
  return reply;
}

Status encode_udp_reply(dns_message::Message reply, std::vector<std::uint8_t>& out) {
  TRY_VOID(dns_message::encode(reply, out));
  if (out.size() <= kBufferSize) return {};
  // The most leading answers that fit: the header and the echoed questions always do,
  // since the request carrying them fitted the buffer.
  std::vector<dns_message::Record> answers = std::move(reply.answers);
  reply.header.tc = true;
  std::size_t fits = 0;
  std::size_t too_many = answers.size();
  while (too_many - fits > 1) {
    const std::size_t mid = fits + (too_many - fits) / 2;
    reply.answers.assign(answers.begin(), answers.begin() + static_cast<std::ptrdiff_t>(mid));
    TRY_VOID(dns_message::encode(reply, out));
    (out.size() <= kBufferSize ? fits : too_many) = mid;
  }
  reply.answers.assign(answers.begin(), answers.begin() + static_cast<std::ptrdiff_t>(fits));
  return dns_message::encode(reply, out);
}

}  // namespace tarvion::dns_server
