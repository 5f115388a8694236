#pragma once
// Address classes for outbound requests that must reach only public hosts.

#include <boost/asio/ip/address.hpp>

namespace tarvion::net {

/// Whether an address is globally reachable: in none of the ranges the IANA IPv4 and
/// IPv6 special-purpose registries mark as not globally reachable (this network,
/// private, shared, loopback, link-local, documentation, benchmarking, reserved,
/// unique local, discard-only, ...), nor multicast or broadcast. An IPv4 address carried
/// in IPv6 (IPv4-mapped, IPv4-compatible, NAT64 64:ff9b::/96, 6to4 2002::/16) is judged
/// as that IPv4 address.
bool is_globally_reachable(const boost::asio::ip::address& address);

}  // namespace tarvion::net
