// libFuzzer target for the URL and form parsers (header values and query strings come
// from any page). Properties: nothing crashes; a parsed URL's serialization parses again
// to the same serialization; the host parser's output is a fixed point.
#include "platform/url.hpp"

#include <cstdlib>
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
  (void)url::parse_form_urlencoded(input);
  return 0;
}
