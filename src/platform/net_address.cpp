#include "platform/net_address.hpp"

#include <cstdint>
#include <initializer_list>

namespace tarvion::net {

namespace {

// Whether an IPv4 address lies in a range that is not globally reachable: the
// special-purpose registry's non-global entries, multicast and the limited broadcast.
bool is_local_v4(const boost::asio::ip::address_v4& v4) {
  const std::uint32_t a = v4.to_uint();
  const auto in = [a](std::uint32_t net, unsigned bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
  return in(0x00000000, 8)      // 0.0.0.0/8, "this network" (0.0.0.0 reaches the local host)
         || in(0x0A000000, 8)   // 10.0.0.0/8, private
         || in(0x64400000, 10)  // 100.64.0.0/10, shared address space
         || in(0x7F000000, 8)   // 127.0.0.0/8, loopback
         || in(0xA9FE0000, 16)  // 169.254.0.0/16, link-local
         || in(0xAC100000, 12)  // 172.16.0.0/12, private
         || in(0xC0000000, 24)  // 192.0.0.0/24, protocol assignments
         || in(0xC0000200, 24)  // 192.0.2.0/24, documentation
         || in(0xC0586300, 24)  // 192.88.99.0/24, former 6to4 relay anycast
         || in(0xC0A80000, 16)  // 192.168.0.0/16, private
         || in(0xC6120000, 15)  // 198.18.0.0/15, benchmarking
         || in(0xC6336400, 24)  // 198.51.100.0/24, documentation
         || in(0xCB007100, 24)  // 203.0.113.0/24, documentation
         || in(0xE0000000, 4)   // 224.0.0.0/4, multicast
         || in(0xF0000000, 4);  // 240.0.0.0/4, reserved, with 255.255.255.255 broadcast
}

using V6Bytes = boost::asio::ip::address_v6::bytes_type;

// Whether the first `bits` bits of an IPv6 address equal those of `prefix`.
bool in_v6(const V6Bytes& a, const V6Bytes& prefix, unsigned bits) {
  for (unsigned i = 0; i < bits / 8; ++i) {
    if (a[i] != prefix[i]) return false;
  }
  if (bits % 8 == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xFF << (8 - bits % 8));
  return (a[bits / 8] & mask) == (prefix[bits / 8] & mask);
}

V6Bytes v6(std::initializer_list<std::uint16_t> groups) {
  V6Bytes out{};
  std::size_t i = 0;
  for (const std::uint16_t g : groups) {
    out[i++] = static_cast<std::uint8_t>(g >> 8);
    out[i++] = static_cast<std::uint8_t>(g & 0xFF);
  }
  return out;
}

boost::asio::ip::address_v4 v4_at(const V6Bytes& a, std::size_t offset) {
  return boost::asio::ip::address_v4({a[offset], a[offset + 1], a[offset + 2], a[offset + 3]});
}

struct V6Range {
  V6Bytes prefix;
  unsigned bits;
};

// IPv6 ranges of the special-purpose registry that are not globally reachable, and
// the reachable ones inside them.
bool is_local_v6(const V6Bytes& a) {
  static const V6Range kGlobalExceptions[] = {
      {v6({0x2001, 0x1, 0, 0, 0, 0, 0, 0x1}), 128},  // 2001:1::1, port control anycast
      {v6({0x2001, 0x1, 0, 0, 0, 0, 0, 0x2}), 128},  // 2001:1::2, TURN anycast
      {v6({0x2001, 0x1, 0, 0, 0, 0, 0, 0x3}), 128},  // 2001:1::3, DNS-SD anycast
      {v6({0x2001, 0x3}), 32},                       // 2001:3::/32, AMT
      {v6({0x2001, 0x4, 0x112}), 48},                // 2001:4:112::/48, AS112
      {v6({0x2001, 0x20}), 28},                      // 2001:20::/28, ORCHIDv2
      {v6({0x2001, 0x30}), 28},                      // 2001:30::/28, drone remote ID
  };
  static const V6Range kLocal[] = {
      {v6({0x64, 0xff9b, 0x1}), 48},  // 64:ff9b:1::/48, local-use translation
      {v6({0x100}), 64},              // 100::/64, discard-only
      {v6({0x100, 0, 0, 0x1}), 64},   // 100:0:0:1::/64, dummy prefix
      {v6({0x2001}), 23},             // 2001::/23, protocol assignments (Teredo among them)
      {v6({0x2001, 0xdb8}), 32},      // 2001:db8::/32, documentation
      {v6({0x3fff}), 20},             // 3fff::/20, documentation
      {v6({0x5f00}), 16},             // 5f00::/16, segment routing
      {v6({0xfc00}), 7},              // fc00::/7, unique local
      {v6({0xfe80}), 10},             // fe80::/10, link-local
      {v6({0xfec0}), 10},             // fec0::/10, former site-local
      {v6({0xff00}), 8},              // ff00::/8, multicast
  };
  for (const V6Range& range : kGlobalExceptions) {
    if (in_v6(a, range.prefix, range.bits)) return false;
  }
  for (const V6Range& range : kLocal) {
    if (in_v6(a, range.prefix, range.bits)) return true;
  }
  return false;
}

}  // namespace

bool is_globally_reachable(const boost::asio::ip::address& address) {
  if (address.is_v4()) return !is_local_v4(address.to_v4());
  const V6Bytes a = address.to_v6().to_bytes();
  // IPv4 addresses carried in IPv6 are judged as IPv4: mapped (::ffff:0:0/96),
  // compatible (::/96, with :: and ::1), NAT64 (64:ff9b::/96) and 6to4 (2002::/16).
  if (in_v6(a, v6({0, 0, 0, 0, 0, 0xffff}), 96) || in_v6(a, V6Bytes{}, 96) || in_v6(a, v6({0x64, 0xff9b}), 96)) {
    return !is_local_v4(v4_at(a, 12));
  }
  if (in_v6(a, v6({0x2002}), 16)) return !is_local_v4(v4_at(a, 2));
  return !is_local_v6(a);
}

}  // namespace tarvion::net
