/*
 * Both filters scan one fixed list, so a name added there affects requests and answers alike.
 */
#include "web/proxy_headers.hpp"

#include "platform/text.hpp"

#include <array>

namespace tarvion::web {

namespace {

constexpr std::array<std::string_view, 9> kNotForwarded = {
    "host",     "connection",        "keep-alive", "proxy-authenticate", "proxy-authorization", "te",
    "trailers", "transfer-encoding", "upgrade"};

}  // namespace

bool is_not_forwarded(std::string_view name) {
  for (auto h : kNotForwarded) {
    if (text::iequals_ascii(name, h)) return true;
  }
  return false;
}

bool is_not_passed_back(std::string_view name) {
  // Has to come first: the shared list contains host, which would otherwise be held back from
  // answers too.
  if (text::iequals_ascii(name, "host")) return false;
  return is_not_forwarded(name) || text::iequals_ascii(name, "content-length");
}

}  // namespace tarvion::web
