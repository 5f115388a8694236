#include "dns/dns_server.hpp"

#include "platform/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>

namespace tarvion::dns {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

constexpr std::string_view kDnsServerLog = "tarvion::dns_server";
constexpr std::size_t kBufferSize = kUdpMessageLimit;
constexpr std::uint32_t kAnswerTtl = 60;
constexpr std::string_view kLoopbackRdata{"\x7f\x00\x00\x01", 4};
constexpr std::uint16_t kTypeSoa = 6;
constexpr std::string_view kEthZone{
    "\x03"
    "eth\x00",
    5};
constexpr std::string_view kWeiZone{
    "\x03"
    "wei\x00",
    5};
// The SOA of both zones: MNAME tarvion.localhost., RNAME hostmaster.tarvion.localhost.,
// serial 1, refresh 3600, retry 600, expire 86400 and a minimum (the negative-caching
// TTL) of 60 s, as the record's own TTL.
constexpr std::string_view kSoaRdata{
    "\x07tarvion\x09localhost\x00"
    "\x0ahostmaster\x07tarvion\x09localhost\x00"
    "\x00\x00\x00\x01"
    "\x00\x00\x0e\x10"
    "\x00\x00\x02\x58"
    "\x00\x01\x51\x80"
    "\x00\x00\x00\x3c",
    19 + 30 + 20};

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

// The zone ("eth." or "wei.", in wire form) of a name whose text form, lower-cased,
// ends with ".eth." or ".wei."; empty for every other name. Decided on the wire form:
// the last label must end with those three letters, with a dot before them, either the
// separator before a three-letter last label or a "." byte inside a longer one (its text
// "\.eth." still ends that way). Showing A-labels ("xn--...") in their Unicode form
// could not change the outcome: a valid U-label holds a non-ASCII character and no dot.
std::string_view served_zone_wire(std::string_view wire) {
  std::size_t last = std::string_view::npos;
  bool has_parent_label = false;
  for (std::size_t p = 0; wire[p] != 0; p += 1u + static_cast<std::uint8_t>(wire[p])) {
    has_parent_label = last != std::string_view::npos;
    last = p;
  }
  if (last == std::string_view::npos) return {};
  const std::string_view label = wire.substr(last + 1, static_cast<std::uint8_t>(wire[last]));
  if (label.size() < 3) return {};
  const std::string_view tail = label.substr(label.size() - 3);
  const std::string_view zone = equals_ascii_ci(tail, "eth") ? kEthZone : equals_ascii_ci(tail, "wei") ? kWeiZone : "";
  if (zone.empty()) return {};
  return (label.size() == 3 ? has_parent_label : label[label.size() - 4] == '.') ? zone : std::string_view();
}

std::uint16_t get16(std::span<const std::uint8_t> in, std::size_t p) {
  return static_cast<std::uint16_t>((in[p] << 8) | in[p + 1]);
}

std::uint8_t* put16(std::uint8_t* out, std::uint16_t v) {
  out[0] = static_cast<std::uint8_t>(v >> 8);
  out[1] = static_cast<std::uint8_t>(v);
  return out + 2;
}

// Checks a possibly compressed name by the codec's rules (backward pointers only,
// label types, at most 255 bytes expanded, within the input) without copying it.
// The offset after it, or nullopt when the codec would refuse it.
std::optional<std::size_t> walk_name(std::span<const std::uint8_t> in, std::size_t pos, bool& compressed) {
  std::size_t expanded = 0;
  std::size_t p = pos;
  std::size_t run_start = pos;
  std::optional<std::size_t> resume;
  while (true) {
    if (p >= in.size()) return std::nullopt;
    const std::uint8_t b = in[p];
    if ((b & 0xC0) == 0xC0) {
      if (p + 1 >= in.size()) return std::nullopt;
      const std::size_t target = (static_cast<std::size_t>(b & 0x3F) << 8) | in[p + 1];
      if (target >= run_start) return std::nullopt;
      if (!resume) resume = p + 2;
      compressed = true;
      p = run_start = target;
      continue;
    }
    if ((b & 0xC0) != 0) return std::nullopt;
    if (expanded + 1 + b + (b == 0 ? 0 : 1) > dns_message::kMaxNameWireLength) return std::nullopt;
    if (b == 0) return resume ? *resume : p + 1;
    if (in.size() - p - 1 < b) return std::nullopt;
    expanded += 1 + std::size_t{b};
    p += 1 + std::size_t{b};
  }
}

// The offset after a resource record, or nullopt when the codec would refuse it.
std::optional<std::size_t> skip_record(std::span<const std::uint8_t> in, std::size_t pos) {
  bool compressed = false;
  auto end = walk_name(in, pos, compressed);
  if (!end || in.size() - *end < 10) return std::nullopt;
  const std::size_t rdlength = get16(in, *end + 8);
  if (in.size() - *end - 10 < rdlength) return std::nullopt;
  return *end + 10 + rdlength;
}

enum class Fast { reply, drop, general };

// A query of one question with an uncompressed name, answered in place.
Fast answer_in_place(std::span<const std::uint8_t> in, std::span<std::uint8_t, kUdpMessageLimit> out,
                     std::size_t& length) {
  if (in.size() < 12) return Fast::drop;
  const std::uint16_t flags = get16(in, 2);
  const std::uint8_t opcode = static_cast<std::uint8_t>((flags >> 11) & 0x0F);
  if (get16(in, 4) != 1 || get16(in, 6) != 0) return Fast::general;
  bool compressed = false;
  const auto name_end = walk_name(in, 12, compressed);
  if (!name_end || in.size() - *name_end < 4) return Fast::drop;
  if (compressed) return Fast::general;
  const std::uint16_t qtype = get16(in, *name_end);
  const std::uint16_t qclass = get16(in, *name_end + 2);
  std::size_t pos = *name_end + 4;
  const std::uint32_t others = std::uint32_t{get16(in, 8)} + get16(in, 10);
  for (std::uint32_t i = 0; i < others; ++i) {
    auto next = skip_record(in, pos);
    if (!next) return Fast::drop;
    pos = *next;
  }
  if ((flags & 0x8000) != 0 || (opcode != 0 && opcode != 2 && opcode != 4 && opcode != 5)) return Fast::drop;

  const std::string_view name(reinterpret_cast<const char*>(in.data() + 12), *name_end - 12);
  const std::string_view zone = qclass == dns_message::kClassIn ? served_zone_wire(name) : std::string_view();
  const bool served = !zone.empty() && qtype == dns_message::kTypeA;
  const bool nodata = !zone.empty() && !served;
  std::uint8_t* o = out.data();
  o = put16(o, get16(in, 0));
  o = put16(o,
            static_cast<std::uint16_t>(0x8000 | (opcode << 11) | 0x0400 | (flags & 0x0100) | (zone.empty() ? 3 : 0)));
  o = put16(o, 1);
  o = put16(o, served ? 1 : 0);
  o = put16(o, nodata ? 1 : 0);
  o = put16(o, 0);
  o = std::copy(name.begin(), name.end(), o);
  o = put16(o, qtype);
  o = put16(o, qclass);
  if (nodata) {
    // The owner points at the question's last label when that is the zone's name byte
    // for byte, as the codec's compression would write it.
    const std::size_t zone_at = name.size() - zone.size();
    if (name.substr(zone_at) == zone) {
      o = put16(o, static_cast<std::uint16_t>(0xC000 | (12 + zone_at)));
    } else {
      o = std::copy(zone.begin(), zone.end(), o);
    }
    o = put16(o, kTypeSoa);
    o = put16(o, dns_message::kClassIn);
    o = put16(o, static_cast<std::uint16_t>(kAnswerTtl >> 16));
    o = put16(o, static_cast<std::uint16_t>(kAnswerTtl & 0xFFFF));
    o = put16(o, static_cast<std::uint16_t>(kSoaRdata.size()));
    o = std::copy(kSoaRdata.begin(), kSoaRdata.end(), o);
  }
  if (served) {
    o = put16(o, 0xC00C);  // the question's name, written at offset 12
    o = put16(o, dns_message::kTypeA);
    o = put16(o, dns_message::kClassIn);
    o = put16(o, static_cast<std::uint16_t>(kAnswerTtl >> 16));
    o = put16(o, static_cast<std::uint16_t>(kAnswerTtl & 0xFFFF));
    o = put16(o, static_cast<std::uint16_t>(kLoopbackRdata.size()));
    o = std::copy(kLoopbackRdata.begin(), kLoopbackRdata.end(), o);
  }
  length = static_cast<std::size_t>(o - out.data());
  return Fast::reply;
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
    return fail(
        fmt::format("DNS UDP port {} on 127.0.0.1 is already in use. Another Tarvion instance or local service is "
                    "already bound to that port.",
                    port));
  }
  if (ec) return fail(os_report(ec).context(fmt::format("Failed to bind DNS UDP socket on 127.0.0.1:{}", port)));
  return socket;
}

Task<Report> run_dns_server(std::uint16_t port) {
  auto socket = bind_dns_socket(co_await asio::this_coro::executor, port);
  if (!socket) co_return std::move(socket).error();
  log::info(kDnsServerLog, "DNS server listening on 127.0.0.1:{}", port);
  co_return co_await serve_dns(std::move(*socket));
}

// Datagrams are read and sent with non-blocking calls, a batch per system call, while
// they keep coming; the loop waits for readiness only when the socket is drained.
Task<Report> serve_dns(udp::socket socket) {
  constexpr std::size_t kBatch = 32;
  constexpr std::size_t kYieldEvery = 64;  // lets other tasks on the thread run during a flood
  struct Slot {
    // One byte more than a request may have, so a larger datagram shows as one.
    std::array<std::uint8_t, kBufferSize + 1> request;
    std::array<std::uint8_t, kBufferSize> reply;
    sockaddr_storage peer;
    iovec request_io;
    iovec reply_io;
  };
  std::vector<Slot> slots(kBatch);
  std::array<mmsghdr, kBatch> received{};
  std::array<mmsghdr, kBatch> replies{};
  boost::system::error_code ec;
  socket.non_blocking(true, ec);
  if (ec) co_return os_report(ec).context("Failed to receive DNS packet");
  const int fd = socket.native_handle();
  std::size_t since_yield = 0;
  while (true) {
    if (since_yield >= kYieldEvery) {
      since_yield = 0;
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
    for (std::size_t i = 0; i < kBatch; ++i) {
      Slot& slot = slots[i];
      slot.request_io = {slot.request.data(), slot.request.size()};
      received[i].msg_hdr = {};
      received[i].msg_hdr.msg_name = &slot.peer;
      received[i].msg_hdr.msg_namelen = sizeof slot.peer;
      received[i].msg_hdr.msg_iov = &slot.request_io;
      received[i].msg_hdr.msg_iovlen = 1;
    }
    const int count = ::recvmmsg(fd, received.data(), kBatch, MSG_DONTWAIT, nullptr);
    if (count < 0) {
      const int error = errno;
      if (error != EAGAIN && error != EWOULDBLOCK && error != EINTR) {
        co_return Report::from_errno(error).context("Failed to receive DNS packet");
      }
      auto [wait_ec] = co_await socket.async_wait(udp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
      if (wait_ec) co_return os_report(wait_ec).context("Failed to receive DNS packet");
      continue;
    }
    since_yield += static_cast<std::size_t>(count);
    std::size_t ready = 0;
    for (std::size_t i = 0; i < static_cast<std::size_t>(count); ++i) {
      Slot& slot = slots[i];
      const std::size_t size = received[i].msg_len;
      if (size > kBufferSize) continue;
      const std::size_t length = answer_datagram(std::span(slot.request.data(), size), slot.reply);
      if (length == 0) continue;
      slot.reply_io = {slot.reply.data(), length};
      replies[ready].msg_hdr = {};
      replies[ready].msg_hdr.msg_name = &slot.peer;
      replies[ready].msg_hdr.msg_namelen = received[i].msg_hdr.msg_namelen;
      replies[ready].msg_hdr.msg_iov = &slot.reply_io;
      replies[ready].msg_hdr.msg_iovlen = 1;
      ++ready;
    }
    // In order; a reply the system refuses is skipped, a full send buffer waited out.
    for (std::size_t sent = 0; sent < ready;) {
      const int n = ::sendmmsg(fd, replies.data() + sent, static_cast<unsigned>(ready - sent), MSG_DONTWAIT);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        auto [wait_ec] = co_await socket.async_wait(udp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
        if (wait_ec) break;
      } else if (errno != EINTR) {
        ++sent;
      }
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
    case 5: return message;
    default: return fail(fmt::format("unsupported opcode {}", message.header.opcode));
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
  bool served = false;
  std::vector<std::string_view> nodata_zones;
  for (const auto& q : request.questions) {
    if (q.qclass != dns_message::kClassIn) continue;
    const std::string_view zone = served_zone_wire(q.name.wire());
    if (zone.empty()) continue;
    served = true;
    if (q.qtype == dns_message::kTypeA) {
      reply.answers.push_back(
          {q.name, dns_message::kTypeA, dns_message::kClassIn, kAnswerTtl, std::string(kLoopbackRdata)});
    } else if (std::find(nodata_zones.begin(), nodata_zones.end(), zone) == nodata_zones.end()) {
      nodata_zones.push_back(zone);
    }
  }
  reply.header.rcode = served ? 0 : 3;
  if (reply.answers.empty()) {
    for (const auto zone : nodata_zones) {
      auto owner = dns_message::Name::from_text(zone == kEthZone ? "eth." : "wei.");
      reply.authority.push_back({*owner, kTypeSoa, dns_message::kClassIn, kAnswerTtl, std::string(kSoaRdata)});
    }
  }
  return reply;
}

Status encode_udp_reply(dns_message::Message reply, std::vector<std::uint8_t>& out) {
  TRY_VOID(dns_message::encode(reply, out));
  if (out.size() <= kBufferSize) return {};
  // The most leading answers that fit, when the header and the echoed questions do; the
  // authority records go first.
  std::vector<dns_message::Record> answers = std::move(reply.answers);
  reply.header.tc = true;
  reply.answers.clear();
  reply.authority.clear();
  TRY_VOID(dns_message::encode(reply, out));
  if (out.size() > kBufferSize) return fail("the questions alone do not fit a UDP reply");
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

std::size_t answer_datagram(std::span<const std::uint8_t> datagram, std::span<std::uint8_t, kUdpMessageLimit> out) {
  std::size_t length = 0;
  switch (answer_in_place(datagram, out, length)) {
    case Fast::reply: return length;
    case Fast::drop: return 0;
    case Fast::general: break;
  }
  auto request = parse_request(datagram);
  if (!request) return 0;
  thread_local std::vector<std::uint8_t> reply;
  if (!encode_udp_reply(build_response(*request), reply) || reply.size() > out.size()) return 0;
  std::copy(reply.begin(), reply.end(), out.begin());
  return reply.size();
}

}  // namespace tarvion::dns
