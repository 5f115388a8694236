// libFuzzer target for the URL and form parsers (header values and query strings come
// from any page). Properties: nothing crashes; a parsed URL's serialization parses again
// to the same serialization; the host parser's output is a fixed point; the strict RFC 3986
// reader's parts put together give the input back.
#include "platform/url.hpp"

#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  namespace url = tarvion::url;
  if (auto parsed = url::parse(input)) {
    const auto href = parsed->href();
    auto again = url::parse(href);
    check(again.has_value() && again->href() == href);
  }
  if (auto host = url::parse_host(input)) {
    auto again = url::parse_host(*host);
    check(again.has_value() && *again == *host);
  }
  if (auto uri = url::parse_uri(input)) {
    std::string joined = std::string(uri->scheme) + ':';
    if (uri->host_kind != url::Uri::HostKind::none) {
      joined += "//";
      if (uri->userinfo) joined += std::string(*uri->userinfo) + '@';
      joined += uri->host_and_port;
    }
    joined += uri->path;
    if (uri->query) joined += '?' + std::string(*uri->query);
    if (uri->fragment) joined += '#' + std::string(*uri->fragment);
    check(joined == input);
  }
  (void)url::split_reference(input);
  (void)url::split_target(input);
  (void)url::parse_form_urlencoded(input);
  return 0;
}
