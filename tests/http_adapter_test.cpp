// The adapter between the server toolkit's messages and the clients': a served request
// forwarded upstream, an upstream answer given back (whole, and streamed over a real
// loopback transfer through the pooled client).
#include "platform/http_adapter.hpp"

#include "platform/http_pool.hpp"
#include "platform/runtime.hpp"
#include "platform/server.hpp"
#include "web/proxy_headers.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <optional>
#include <string>
#include <vector>

using tarvion::Result;
using tarvion::Task;
namespace http = tarvion::http;
namespace web = tarvion::web;
namespace rt = tarvion::rt;
namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

namespace {

web::Request served_request(std::string_view method, const http::Headers& fields, std::string body) {
  web::Request request;
  request.method_string(method);
  request.target("/a/b?c=d");
  request.version(11);
  for (const auto& [name, value] : fields) request.insert(name, value);
  request.body() = std::move(body);
  return request;
}

http::Headers fields_of(const bhttp::fields& fields) {
  http::Headers out;
  for (const auto& field : fields) out.emplace_back(std::string(field.name_string()), std::string(field.value()));
  return out;
}

TEST(HttpAdapter, ForwardedRequestsKeepMethodFieldsInOrderAndBodyLessTheDroppedNames) {
  const http::Headers browser = {{"Host", "site.eth"},
                                 {"Connection", "keep-alive"},
                                 {"Accept", "text/html"},
                                 {"TE", "trailers"},
                                 {"X-Dup", "a"},
                                 {"x-dup", "b"},
                                 {"Transfer-Encoding", "chunked"},
                                 {"Cookie", "k=v; k2=v2"},
                                 {"Proxy-Authorization", "Basic eA=="},
                                 {"Upgrade", "websocket"}};
  const http::Headers kept = {{"Accept", "text/html"}, {"X-Dup", "a"}, {"x-dup", "b"}, {"Cookie", "k=v; k2=v2"}};
  struct Case {
    std::string_view method;
    web::DroppedField dropped;
    http::Headers want;
  };
  const std::vector<Case> cases = {
      {"GET", web::is_not_forwarded, kept},
      {"PROPFIND", web::is_not_forwarded, kept},
      // A method Beast does not know is passed as it was sent.
      {"BREW", web::is_not_forwarded, kept},
      {"POST", nullptr, browser},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method));
    web::Request request = served_request(c.method, browser, "the body");
    http::Request out = web::forwarded_request(request, std::move(request.body()), "http://127.0.0.1:1/x?y", c.dropped);
    EXPECT_EQ(out.method, c.method);
    EXPECT_EQ(out.url, "http://127.0.0.1:1/x?y");
    EXPECT_EQ(out.headers, c.want);
    EXPECT_EQ(out.body, "the body");
    EXPECT_TRUE(out.multipart.empty());
    EXPECT_FALSE(out.max_body_bytes);
    EXPECT_TRUE(http::check_request_fields(out));
    EXPECT_EQ(web::client_fields(request, c.dropped), c.want);
  }
}

TEST(HttpAdapter, GivenBackAnswersKeepStatusFieldsInOrderAndBodyLessTheDroppedNames) {
  const http::Headers upstream = {
      {"Content-Type", "text/html"}, {"Content-Length", "4"}, {"Connection", "close"},
      {"Keep-Alive", "timeout=5"},   {"Set-Cookie", "a=1"},   {"set-cookie", "b=2"},
      {"Location", "/elsewhere"},    {"Host", "127.0.0.1"},   {"Transfer-Encoding", "chunked"}};
  const http::Headers kept = {{"Content-Type", "text/html"},
                              {"Set-Cookie", "a=1"},
                              {"set-cookie", "b=2"},
                              {"Location", "/elsewhere"},
                              {"Host", "127.0.0.1"}};
  struct Case {
    unsigned status;
    web::DroppedField dropped;
    http::Headers want;
  };
  const std::vector<Case> cases = {
      {200, web::is_not_passed_back, kept},
      {302, web::is_not_passed_back, kept},
      // A status Beast has no name for keeps its code.
      {599, web::is_not_passed_back, kept},
      {404, nullptr, upstream},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    http::Response answer{c.status, upstream, "body", "http://127.0.0.1:1/"};
    web::Response back = web::given_back(std::move(answer), c.dropped);
    EXPECT_EQ(back.result_int(), c.status);
    EXPECT_EQ(back.version(), 11u);
    EXPECT_EQ(fields_of(back), c.want);
    EXPECT_EQ(back.body(), "body");
    EXPECT_FALSE(back.source);
  }
}

/// Gives `text` in one piece, then its end.
class OnePiece final : public web::BodySource {
 public:
  explicit OnePiece(std::string text) : text_(std::move(text)) {}
  Task<Result<std::size_t>> read_some(asio::mutable_buffer into) override { co_return *read_ready(into); }
  std::optional<std::size_t> read_ready(asio::mutable_buffer into) override {
    const std::size_t n = std::min(into.size(), text_.size() - taken_);
    std::memcpy(into.data(), text_.data() + taken_, n);
    taken_ += n;
    return n;
  }

 private:
  std::string text_;
  std::size_t taken_ = 0;
};

TEST(HttpAdapter, GivenBackStreamedAnswersPassTheUpstreamBodyAndItsLength) {
  rt::Runtime runtime(2);
  runtime.start();
  web::Router<> router;
  router.get("/length", [](const web::NoState&, web::Request) -> Task<web::Response> {
    web::Response response = web::make_response(bhttp::status::created, "hello");
    response.set("X-Kept", "1");
    response.set(bhttp::field::connection, "keep-alive");
    co_return response;
  });
  router.get("/chunked", [](const web::NoState&, web::Request) -> Task<web::Response> {
    web::Response response = web::make_response(bhttp::status::ok);
    response.set("X-Kept", "1");
    response.source = std::make_shared<OnePiece>("streamed");
    co_return response;
  });
  auto listener = web::Listener::bind(runtime.executor(), {asio::ip::make_address("127.0.0.1"), 0},
                                      web::make_service(std::make_shared<const web::Router<>>(std::move(router))));
  ASSERT_TRUE(listener);
  rt::spawn_detached(runtime.executor(),
                     [](std::shared_ptr<web::Listener> l) -> Task<void> { (void)co_await l->serve(); }(*listener));
  auto client = std::make_shared<http::PooledClient>(runtime.executor());

  struct Case {
    std::string path;
    unsigned status;
    std::optional<std::uint64_t> length;
    std::string body;
  };
  for (const auto& c : std::vector<Case>{{"/length", 201, 5, "hello"}, {"/chunked", 200, std::nullopt, "streamed"}}) {
    SCOPED_TRACE(c.path);
    const std::string url = fmt::format("http://127.0.0.1:{}{}", (*listener)->port(), c.path);
    auto outcome = asio::co_spawn(
                       runtime.executor(),
                       [&]() -> Task<std::optional<std::string>> {
                         // Named: g++ 12 may destroy a co_await expression's temporaries twice.
                         http::Request request{"GET", url};
                         auto upstream = co_await client->open(std::move(request));
                         if (!upstream) co_return std::nullopt;
                         const auto* body = upstream->body.get();
                         web::Response back = web::given_back(std::move(*upstream), web::is_not_passed_back);
                         EXPECT_EQ(back.result_int(), c.status);
                         EXPECT_EQ(back.source.get(), body);
                         EXPECT_EQ(back.source_length, c.length);
                         EXPECT_EQ(back.count(bhttp::field::content_length), 0u);
                         EXPECT_EQ(back.count(bhttp::field::transfer_encoding), 0u);
                         EXPECT_EQ(back.count(bhttp::field::connection), 0u);
                         EXPECT_EQ(back["X-Kept"], "1");
                         EXPECT_TRUE(back.body().empty());
                         auto rest = co_await static_cast<http::ResponseBody&>(*back.source).read_all(std::nullopt);
                         if (!rest) co_return std::nullopt;
                         co_return *rest;
                       }(),
                       asio::use_future)
                       .get();
    EXPECT_EQ(outcome, c.body);
  }
  ASSERT_TRUE((*listener)->stop());
}

}  // namespace
