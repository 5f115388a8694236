// libFuzzer target for the web3 gateway's path parser (request paths and queries come
// from any page). The input is the text after "/web3/", then optionally a newline and
// the query. Properties: nothing crashes; a redirect starts "/web3/", differs from the
// request path and, for a request target a server would accept (visible ASCII), is
// visible ASCII itself; every decoded text the parser hands on is valid UTF-8. The
// authority is taken from the path as written, so it is UTF-8 only when the path is.
#include "platform/text.hpp"
#include "web/web3.hpp"

#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool utf8(std::string_view s) { return tarvion::text::to_utf8_lossy(s) == s; }

bool visible_ascii(std::string_view s) {
  for (char c : s) {
    if (c <= 0x20 || c >= 0x7F) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace web3 = tarvion::web::web3;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto newline = input.find('\n');
  const std::string path = "/web3/" + std::string(input.substr(0, newline));
  std::optional<std::string> query;
  if (newline != std::string_view::npos) query = std::string(input.substr(newline + 1));
  const bool wire_form = visible_ascii(path) && (!query || visible_ascii(*query));

  const auto outcome = web3::parse_gateway_path(path, query);
  if (const auto* redirect = std::get_if<web3::Redirect>(&outcome)) {
    check(redirect->location.starts_with("/web3/"));
    check(redirect->location != path);
    if (wire_form) check(visible_ascii(redirect->location));
  } else if (const auto* invalid = std::get_if<web3::Invalid>(&outcome)) {
    check(!invalid->message.empty() && utf8(invalid->message));
  } else {
    const auto& parsed = std::get<web3::ParsedRequest>(outcome);
    check(parsed.path.starts_with("/"));
    if (utf8(path)) check(utf8(parsed.authority.target));
    for (const auto& segment : parsed.segments) check(!segment.empty() && utf8(segment));
    check(parsed.query == query);
  }
  for (const auto& [key, value] : web3::decode_query_params(query)) check(utf8(key) && utf8(value));
  return 0;
}
