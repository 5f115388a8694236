#pragma once
// The local DNS responder: answers A questions for names under .eth and .wei with
// 127.0.0.1 over UDP on the loopback address, other types of those names with no data
// (the zone's SOA, so caches keep the A), and NXDOMAIN for every other name.

#include "platform/dns_message.hpp"
#include "platform/report.hpp"
#include "platform/task.hpp"

#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <span>

namespace tarvion::dns {

/// Binds UDP 127.0.0.1:port, logs "DNS server listening on 127.0.0.1:{port}" and
/// serves one datagram at a time until binding or receiving fails. Returns only
/// with that error.
Task<Report> run_dns_server(std::uint16_t port);

/// Binds the responder's socket on 127.0.0.1:port (0 lets the system choose).
/// The in-use error is one message without cause; other failures are
/// "Failed to bind DNS UDP socket on 127.0.0.1:{port}" over the OS error.
Result<boost::asio::ip::udp::socket> bind_dns_socket(const boost::asio::any_io_executor& executor, std::uint16_t port);

/// The largest request read and reply sent over UDP.
inline constexpr std::size_t kUdpMessageLimit = 512;

/// The serving loop on a bound socket: receive up to 512 bytes a datagram (many
/// datagrams per system call), answer, send the replies in the order the requests
/// came (many per system call); datagrams larger than that, unparsable requests and
/// unencodable replies are dropped, send errors ignored. Returns only with
/// "Failed to receive DNS packet" over the OS error.
Task<Report> serve_dns(boost::asio::ip::udp::socket socket);

/// Decodes a request; responses (QR=1) and opcodes other than QUERY (0), STATUS (2),
/// NOTIFY (4) and UPDATE (5) count as unparsable, so two responders never answer
/// each other.
Result<dns_message::Message> parse_request(std::span<const std::uint8_t> bytes);

/// The reply to a parsed request: ID, opcode, RD and the questions echoed; AA=1,
/// RA=0, TC=0, Z=0. A question of class IN whose lower-cased name text ends with
/// ".eth." or ".wei." is served: one A record (IN, TTL 60, 127.0.0.1) for each served
/// question of type A. NOERROR when a question is served, else NXDOMAIN (no SOA: the
/// name is not ours). A reply of served questions without any answer (NODATA: AAAA,
/// HTTPS, MX... of a served name) carries in its authority section the SOA of each
/// zone ("eth." or "wei.") they name, once, with TTL and minimum 60 s (RFC 2308).
dns_message::Message build_response(const dns_message::Message& request);

/// Encodes a reply for UDP: when it does not fit 512 bytes, as many leading answers as
/// fit are kept and TC is set. Fails when the codec does, and when not even the header
/// and the echoed questions fit (a request can point into its own labels so that its
/// names take more room written out than they took in it): such a request gets no reply.
Status encode_udp_reply(dns_message::Message reply, std::vector<std::uint8_t>& out);

/// The UDP reply to one datagram of at most kUdpMessageLimit bytes, written into
/// `out`: the bytes parse_request, build_response and encode_udp_reply give, built
/// without allocating for a query of one question with an uncompressed name. Returns
/// its length, 0 when the datagram gets no reply.
std::size_t answer_datagram(std::span<const std::uint8_t> datagram, std::span<std::uint8_t, kUdpMessageLimit> out);

}  // namespace tarvion::dns
