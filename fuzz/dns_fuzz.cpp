// libFuzzer target for the DNS responder's path: a datagram is decoded as a request,
// answered and encoded for UDP. Properties: nothing crashes; every answered request
// gets a reply of at most 512 bytes that decodes again with the same ID and questions,
// and TC is set exactly when answers or authority records had to be left out.
#include "dns/dns_server.hpp"
#include "platform/dns_message.hpp"

#include <cstdlib>

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 512) return 0;  // the responder drops larger datagrams unread
  const std::span<const std::uint8_t> bytes(data, size);
  (void)tarvion::dns_message::decode(bytes);
  auto request = tarvion::dns::parse_request(bytes);
  if (!request) return 0;
  check(!request->header.qr);
  const auto reply = tarvion::dns::build_response(*request);
  std::vector<std::uint8_t> wire;
  if (!tarvion::dns::encode_udp_reply(reply, wire)) return 0;
  check(wire.size() <= 512);
  auto again = tarvion::dns_message::decode(wire);
  check(again.has_value());
  check(again->header.id == request->header.id && again->questions == request->questions);
  check(again->answers.size() <= reply.answers.size());
  check(again->authority.size() <= reply.authority.size());
  check(again->header.tc ==
        (again->answers.size() < reply.answers.size() || again->authority.size() < reply.authority.size()));
  return 0;
}
