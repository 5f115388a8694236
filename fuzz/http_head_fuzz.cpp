// libFuzzer target for inbound HTTP request heads and route matching: the bytes are fed
// to the server's request parser (with the body limit the connection loop sets), and a
// parsed head is matched against a route table with literal and catch-all routes.
// Properties: nothing crashes; a matched handler route's pattern really covers the path.
#include "platform/server.hpp"
#include "platform/url.hpp"

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/parser.hpp>

#include <cstdlib>

namespace {

namespace web = tarvion::web;

void check(bool ok) {
  if (!ok) std::abort();
}

const web::detail::RouteTable& table() {
  static const web::detail::RouteTable routes = [] {
    web::detail::RouteTable t;
    t.add("/", web::beast_http::verb::get, 0, {});
    t.add("/api/about", web::beast_http::verb::get, 1, {});
    t.add("/api/about", web::beast_http::verb::post, 2, {});
    t.add("/api/*rest", std::nullopt, 3, {});
    t.add("/api/sites/*name", web::beast_http::verb::delete_, 4, {});
    t.add("/execution", web::beast_http::verb::post, 5, {});
    return t;
  }();
  return routes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)tarvion::url::split_target(text);

  web::beast_http::request_parser<web::beast_http::string_body> parser;
  parser.header_limit(64 * 1024);
  parser.body_limit(web::kDefaultBodyLimit);
  boost::system::error_code ec;
  std::size_t used = 0;
  while (used < size && !ec && !parser.is_done()) {
    const std::size_t n = parser.put(boost::asio::buffer(data + used, size - used), ec);
    if (n == 0) break;
    used += n;
  }
  if (!parser.is_header_done()) return 0;
  const auto& header = parser.get();
  const auto match = table().match(header.target(), header.method());
  if (match.kind == web::detail::RouteTable::Match::Kind::handler) {
    const auto path = tarvion::url::split_target(header.target()).path;
    check(path.has_value());
    if (match.handler == 3) check(path->starts_with("/api/") && path->size() > 5);
    if (match.handler == 1 || match.handler == 2) check(*path == "/api/about");
  }
  return 0;
}
